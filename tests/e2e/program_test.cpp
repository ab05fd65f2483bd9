// A musician's first session: choose the recorder with MIDI, add a snare on step 1, play a
// little over two bars, stop. Everything is checked at the recorder, to the frame, against what
// the program reports it did to its timing (raises of its latency, ticks written late) and what
// the recorder saw of the server (xruns, missed cycles). Runs on jackd and on PipeWire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "tests/e2e/program_harness.h"
#include "tests/e2e/step_grid.h"

using namespace velmora::e2e;
using velmora::testsupport::JackWithRecorder;
using velmora::testsupport::logged;
using velmora::testsupport::witnessed;
using velmora::testsupport::Recorded;
using velmora::testsupport::RecordingClient;

namespace {

#ifdef VELMORA_E2E_SANITIZED
constexpr bool kToTheFrame = false;  // a sanitizer build is too slow to keep time to the frame
#else
constexpr bool kToTheFrame = true;
#endif

constexpr std::int64_t kStep = 6000;      // frames per sixteenth at 120 BPM and 48 kHz
constexpr std::int64_t kRelease = 12000;  // 250 ms

// Notes struck on a step (1..16) by the starting pattern with snare on step 1, in voice order.
std::vector<int> expectedNotes(int step) {
    std::vector<int> notes;
    if (step == 1 || step == 9) notes.push_back(36);
    if (step == 1 || step == 5 || step == 13) notes.push_back(38);
    if (step % 2 == 1) notes.push_back(42);
    return notes;
}

std::string notesText(const std::vector<int>& notes) {
    std::string s = "{";
    for (int n : notes) s += " " + std::to_string(n);
    return s + " }";
}

// Whether `part` is `whole` with some notes left out.
bool isPart(const std::vector<int>& part, const std::vector<int>& whole) {
    auto w = whole.begin();
    for (int n : part) {
        w = std::find(w, whole.end(), n);
        if (w == whole.end()) return false;
        ++w;
    }
    return true;
}

std::string bytes(const Recorded& e) {
    std::string s;
    for (auto b : e.bytes) s += std::to_string(b) + " ";
    return s;
}

}  // namespace

TEST(Program, PlaysTheEditedPatternToTheChosenPortAndStopsClean) {
    JackWithRecorder jack;
    ASSERT_TRUE(jack.ready()) << jack.problem();
    RecordingClient& recorder = *jack.recorder;
    ProgramRig rig;
    ASSERT_TRUE(rig.start()) << rig.failure;
    rig.screenshot("before.png");

    ASSERT_TRUE(rig.chooseDestination(recorder.clientName()));
    ASSERT_TRUE(rig.click("snare1"));
    ASSERT_TRUE(rig.click("PLAY"));

    // A little over two bars: 35 steps from the first onset.
    recorder.waitFor(
        [](const auto& events) {
            const auto ons = noteOns(events);
            return ons.size() > 1 &&
                   static_cast<std::int64_t>(ons.back().frame - ons.front().frame) >= 34 * kStep;
        },
        20s);
    rig.screenshot("playing.png");
    ASSERT_TRUE(rig.click("STOP"));
    const auto events = waitForSilence(recorder);
    rig.screenshot("after.png");
    EXPECT_EQ(rig.cellColour("snare1"), "red");
    EXPECT_EQ(rig.cellColour("snare2"), "white");

    const auto later = recorder.waitFor([n = events.size()](const auto& e) { return e.size() > n; }, 1500ms);

    // The program's own account of its timing, written as it exits.
    EXPECT_TRUE(rig.window->name().has_value());
    EXPECT_EQ(rig.app->signalAndWait(SIGTERM), 0);
    EXPECT_EQ(rig.app->errText(), "");
    const auto report = rig.timingReport();
    ASSERT_TRUE(report.has_value()) << "no timing report";

    const auto ons = noteOns(events);
    ASSERT_GE(ons.size(), 3u) << witnessed(recorder) << "\n" << logged(*report);
    // Beside every fault in what was heard: what the recorder saw of the server near it, and
    // what the layer logged, so a reader tells the witness's loss from the program's.
    const auto near = [&](jack_nframes_t frame) {
        return "\n  " + witnessed(recorder, frame) + "\n  " + logged(*report, frame);
    };
    // Stopped: nothing more arrives.
    if (later.size() > events.size()) {
        const auto frame = later[events.size()].frame;
        ADD_FAILURE() << "events after STOP, the first at frame " << frame << near(frame);
    }

    // Every step's notes in one frame, in voice order, as the pattern says. Steps are exactly
    // 6000 frames apart, the first one included (opening the port raises the latency before
    // anything sounds), give or take a frame a tick where the program slews to follow the
    // server's clock. The grid may move: at a jump of the program's clock where the recorder saw
    // the server miss, within the lookahead before the tick; and once, later, by exactly the
    // raise the program logged (the lookahead raised after its thread was held up on a busy
    // machine). A step lost or heard late, alone, is excused only where the recorder's own log
    // shows it was not run for the cycle holding the step's due frame (read from the heard grid
    // around it): PipeWire drops what was written for a client in a cycle it skipped, and when
    // it skips both, the program writes what is due at the next. What the program logged never
    // excuses a step, and a note the step should not hold is never excused.
    const auto grid = readSteps(ons, kStep, report);
    const std::int64_t lastStep = grid.ticks.back().step;
    EXPECT_GE(lastStep, 32) << "fewer than two bars recorded" << near(grid.ticks.back().frame);
    // A main loop stalled past the lookahead (a sanitizer build on a loaded machine) skips grid
    // points, and the pattern goes on from the next step at a later one: then steps and columns
    // no longer line up, and only the notes themselves are checked.
    const bool byStep = report->skippedTicks == 0;
    if (!byStep) std::cout << report->skippedTicks << " grid points skipped: pattern per step not checked\n";
    std::size_t excusedSteps = 0;
    bool shifted = false;
    const auto sounds = [](std::int64_t k) { return !expectedNotes(int(k) + 1).empty(); };
    const auto unsure = [&](jack_nframes_t due) { return recorder.unsureNear(due); };
    for (const auto& place : placeSteps(grid, kStep, sounds, unsure)) {
        const auto expected = expectedNotes(int(place.step % 16) + 1);
        const std::vector<int> heard = place.tick ? grid.ticks[*place.tick].notes : std::vector<int>{};
        const jack_nframes_t at = place.tick ? grid.ticks[*place.tick].frame : place.due;
        const std::string where = "step " + std::to_string(place.step % 16 + 1) + " of bar " +
                                  std::to_string(place.step / 16 + 1) + ", due at frame " + std::to_string(place.due);
        // Heard in voice order, less what was lost: lost; anything else: wrong.
        const bool lost = byStep && heard != expected && isPart(heard, expected);
        if (byStep && heard != expected && !lost)
            ADD_FAILURE() << where << ": heard " << notesText(heard) << " vs " << notesText(expected) << near(at);
        const auto part =
            std::find_if(grid.apart.begin(), grid.apart.end(), [&](const auto& a) { return place.tick == a.first; });
        const bool apart = kToTheFrame && part != grid.apart.end();
        const bool late = kToTheFrame && place.kind == StepPlace::Kind::alone;
        if (lost || late || apart) {
            const std::string what =
                where + (lost ? ": heard " + notesText(heard) + " of " + notesText(expected) : "") +
                (late ? ": heard " + std::to_string(place.off) + " frames late" : "") +
                (apart ? ": part heard apart, at frame " + std::to_string(part->second) : "");
            const bool last = place.tick && *place.tick + 1 == grid.ticks.size();
            if (unsure(place.due)) {
                ++excusedSteps;
                std::cout << "excused, the recorder was not run for its cycle: " << what << "; "
                          << witnessed(recorder, place.due, 4096) << "\n";
            } else if (late && !lost && !apart && last && !shifted) {
                // The run's last tick after the grid: it may be the one shift as well.
                shifted = true;
                const auto raised = grid.intervals[*place.tick - 1].raised;
                EXPECT_LE(std::abs(place.off - raised), 1)
                    << what << ", the program logged a raise of " << raised << near(at);
            } else {
                ADD_FAILURE() << what << near(at);
            }
        }
        if (!kToTheFrame || place.kind != StepPlace::Kind::shift) continue;
        const auto& iv = grid.intervals[*place.tick - 1];
        // A jump at an xrun counts only where the recorder saw the server miss, within the
        // lookahead before the tick.
        const auto from = grid.ticks[*place.tick - 1].frame;
        if ((iv.xrun || iv.jump) && recorder.sawMissBetween(from - static_cast<jack_nframes_t>(kRelease), at))
            continue;
        if (place.off > 0 && !shifted) {
            shifted = true;
            EXPECT_LE(std::abs(place.off - iv.raised), 1) << where << ": the grid moved by " << place.off
                                                          << " frames, the program logged a raise of " << iv.raised
                                                          << near(at);
            continue;
        }
        ADD_FAILURE() << where << ": the grid moved by " << place.off << " frames"
                      << (shifted ? ", after the one shift a run may hear" : "") << near(at);
    }
    if (excusedSteps > 0) std::cout << excusedSteps << " steps excused where the recorder was not run\n";
    if (report->clock.xruns + report->clock.latencyRaises + report->clock.reanchors > 1)
        std::cout << "timing: " << report->clock.latencyRaises << " latency raises, " << report->clock.xruns
                  << " xruns, " << report->clock.reanchors << " jumps, " << report->clock.slewedTicks
                  << " slewed ticks\n";

    // Per key the recorder hears on, off, on, off, velocity 127, each note exactly 250 ms long
    // unless it ended where its key struck again (the hi-hat's notes meet at 120 BPM).
    for (const auto& e : events) {
        ASSERT_EQ(e.bytes.size(), 3u) << bytes(e) << near(e.frame);
        EXPECT_TRUE(e.bytes[0] == 0x90 || e.bytes[0] == 0x80) << bytes(e) << near(e.frame);
        EXPECT_EQ(e.bytes[2], 0x7F) << bytes(e) << near(e.frame);
    }
    for (const auto& fault : velmora::testsupport::keyTurnFaults(events, kToTheFrame ? kRelease : 0, &recorder))
        ADD_FAILURE() << fault << near(velmora::testsupport::frameNamed(fault).value_or(0));
    EXPECT_EQ(recorder.overruns(), 0u);
    EXPECT_EQ(report->droppedEvents, 0u) << logged(*report);
}
