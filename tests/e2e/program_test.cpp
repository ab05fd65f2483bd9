// A musician's first session: choose the recorder with MIDI, add a snare on step 1, play a
// little over two bars, stop. Everything is checked at the recorder, to the frame, against what
// the program reports it did to its timing (raises of its latency, ticks written late) and what
// the recorder saw of the server (xruns, missed cycles). Runs on jackd and on PipeWire.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "tests/e2e/program_harness.h"
#include "tests/e2e/step_grid.h"

using namespace velmora::e2e;
using velmora::testsupport::JackWithRecorder;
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

    // Stopped: nothing more arrives.
    const auto later = recorder.waitFor([n = events.size()](const auto& e) { return e.size() > n; }, 1500ms);
    EXPECT_EQ(later.size(), events.size()) << "events after STOP";

    // The program's own account of its timing, written as it exits.
    EXPECT_TRUE(rig.window->name().has_value());
    EXPECT_EQ(rig.app->signalAndWait(SIGTERM), 0);
    EXPECT_EQ(rig.app->errText(), "");
    const auto report = rig.timingReport();
    ASSERT_TRUE(report.has_value()) << "no timing report";

    const auto ons = noteOns(events);
    ASSERT_GE(ons.size(), 3u);
    // Step 1: bass, snare, hi-hat in one frame and in that order.
    for (std::size_t i = 0; i < 3; ++i) {
        if (kToTheFrame) {
            EXPECT_EQ(ons[i].frame, ons[0].frame);
        }
        EXPECT_EQ(ons[i].bytes, (std::vector<std::uint8_t>{0x90, std::uint8_t(expectedNotes(1)[i]), 0x7F}));
    }
    for (const auto& on : ons) EXPECT_EQ(on.bytes[2], 0x7F);

    // Every step's notes in one frame, in voice order, as the pattern says. Steps are exactly
    // 6000 frames apart, the first one included (opening the port raises the latency before
    // anything sounds), but for a jump of the program's clock where the recorder saw the server
    // miss, and one later shift of the grid a run may hear: the lookahead raised once after the
    // program's thread was held up on a busy machine. What the program logged never excuses a
    // step: the shift must be later, the only one, and exactly the raise the program logged. A
    // tick it says it moved or wrote late is off the grid as heard. A step may be off by one
    // frame, where the program slews to follow the server's clock: allowed on every step, so
    // that the program's own report of slewing widens nothing.
    const auto grid = readSteps(ons, kStep, report);
    if (kToTheFrame) {
        EXPECT_EQ(grid.splitTicks, 0u);
    }
    bool shifted = false;
    for (const auto& iv : grid.intervals) {
        if (!kToTheFrame) continue;
        const auto from = grid.ticks[iv.to - 1].frame, to = grid.ticks[iv.to].frame;
        // A jump at an xrun counts only where the recorder saw the server miss, within the
        // lookahead before the step.
        const bool witnessed = recorder.sawMissBetween(from - static_cast<jack_nframes_t>(kRelease), to);
        if ((iv.xrun || iv.jump) && witnessed) continue;
        constexpr std::int64_t allowed = 1;
        const std::int64_t off = iv.frames - iv.steps * kStep;
        const std::string where = "steps " + std::to_string(grid.ticks[iv.to - 1].step + 1) + ".." +
                                  std::to_string(grid.ticks[iv.to].step + 1) + ": " + std::to_string(iv.frames) + " frames";
        if (std::abs(off) <= allowed) continue;
        if (off > 0 && !shifted) {
            shifted = true;
            EXPECT_LE(std::abs(off - iv.raised), allowed) << where << ", the program logged a raise of " << iv.raised;
            continue;
        }
        ADD_FAILURE() << where << (shifted ? ", after the one shift a run may hear" : "");
    }
    const std::int64_t lastStep = grid.ticks.back().step;
    EXPECT_GE(lastStep, 32) << "fewer than two bars recorded";
    // A main loop stalled past the lookahead (a sanitizer build on a loaded machine) skips grid
    // points, and the pattern goes on from the next step at a later one: then steps and columns
    // no longer line up, and only the notes themselves are checked.
    if (report->skippedTicks > 0) {
        std::cout << report->skippedTicks << " grid points skipped: pattern per step not checked\n";
    } else {
        std::size_t t = 0;
        for (std::int64_t k = 0; k <= lastStep; ++k) {
            std::vector<int> notes;
            if (t < grid.ticks.size() && grid.ticks[t].step == k) notes = grid.ticks[t++].notes;
            EXPECT_EQ(notes, expectedNotes(int(k % 16) + 1)) << "step " << k % 16 + 1 << " of bar " << k / 16 + 1;
        }
    }
    if (report->clock.xruns + report->clock.latencyRaises + report->clock.reanchors > 1)
        std::cout << "timing: " << report->clock.latencyRaises << " latency raises, " << report->clock.xruns
                  << " xruns, " << report->clock.reanchors << " jumps, " << report->clock.slewedTicks
                  << " slewed ticks\n";

    // Per key the recorder hears on, off, on, off, velocity 127, each note exactly 250 ms long
    // unless it ended where its key struck again (the hi-hat's notes meet at 120 BPM).
    for (const auto& e : events) {
        ASSERT_EQ(e.bytes.size(), 3u) << bytes(e);
        EXPECT_TRUE(e.bytes[0] == 0x90 || e.bytes[0] == 0x80) << bytes(e);
        EXPECT_EQ(e.bytes[2], 0x7F) << bytes(e);
    }
    EXPECT_EQ(velmora::testsupport::keyTurnFaults(events, kToTheFrame ? kRelease : 0, &recorder), std::vector<std::string>{});
    EXPECT_EQ(recorder.overruns(), 0u);
    EXPECT_EQ(report->droppedEvents, 0u);
}
