/*
 * Drives the real window through repeated stalls and restarts of the clock while a JACK peer
 * records, then judges the recording for order and loss. playRestarts gives successive runs
 * alternating hats, so a hat's note-on tells the parity of its run; splitRuns and checkEveryTick
 * both read the finished session and depend on that alternation. splitRuns looks for notes of an
 * old run heard after a new one began, while checkEveryTick follows the sixteen-step accents to
 * count missing ticks. The text helpers on RestartSession put the recorder's and the MIDI layer's
 * logs beside a fault.
 */
#include "tests/e2e/restart_session.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <thread>

#include "engine/engine.h"
#include "tests/e2e/program_harness.h"
#include "toolkit/host.h"
#include "view/content_view.h"

namespace velmora::e2e {

namespace {

constexpr std::size_t kHiHat = 2, kOpenHat = 3;  // grid rows

}  // namespace

// Plays run 0, then one more run per round, blocking the main thread for `hold` before each
// restart. A setup failure returns at once with `problem` set and no events.
RestartSession playRestarts(int rounds, std::chrono::milliseconds hold) {
    RestartSession session;
    testsupport::JackWithRecorder jack;
    if (!jack.ready()) return session.problem = jack.problem(), session;
    testsupport::RecordingClient& recorder = *jack.recorder;
    session.rate = recorder.sampleRate();
    session.stepFrames = session.rate / 1000;  // a step is 1 ms at 15000 and at 14999 BPM
    session.release = session.rate / 4;

    ContentView view;
    toolkit::Host host([view] { return view.body(); }, "velmora");
    host.show();
    QWidget* window = host.window();
    if (!QTest::qWaitForWindowExposed(window)) return session.problem = "no window", session;
    auto* play = window->findChild<QPushButton*>("PLAY");
    auto* stop = window->findChild<QPushButton*>("STOP");
    auto* bpm = window->findChild<QLineEdit*>("BPM");
    if (!play || !stop || !bpm) return session.problem = "no transport controls", session;
    // Chosen before the first tempo is typed, because that starts the clock and run 0 should reach
    // the recorder from its first tick.
    output() = out().get(midilayer::portIdFor(recorder.fullName("in")));
    if (!output()) return session.problem = "the recorder is not in the output map", session;

    // Clicks a cell round off -> on -> chance -> off until it holds `value`.
    auto setCell = [&](std::size_t row, int step, std::int64_t value) {
        const auto& cell = ContentView::cell(row, step);
        auto* button = window->findChild<QPushButton*>(QString::fromUtf8(cell.name.data(), cell.name.size()));
        // An unset cell counts as off. Any value is at most two clicks away, so the bound only
        // matters for a cell that does not respond.
        for (int i = 0; i < 3 && (view.*(cell.value)).get().value_or(0) != value; ++i)
            QTest::mouseClick(button, Qt::LeftButton);
    };
    // Even runs get the hi-hat and odd runs the open hat, on all sixteen steps, so that ticks
    // without an accent are heard too.
    auto hatsFor = [&](int run) {
        for (int step = 1; step <= 16; ++step) {
            setCell(run % 2 ? kHiHat : kOpenHat, step, 0);
            setCell(run % 2 ? kOpenHat : kHiHat, step, 1);
        }
    };
    auto typeTempo = [&](const char* text) {
        bpm->setFocus();
        bpm->selectAll();
        QTest::keyClicks(bpm, text);
        QTest::keyClick(bpm, Qt::Key_Return);
    };

    hatsFor(0);
    typeTempo("15000");  // a new tempo starts the clock
    QTest::qWait(300);
    for (int round = 1; round <= rounds; ++round) {
        // The hold, then the late ticks catch up and raise the lookahead.
        QTimer::singleShot(0, [hold] { std::this_thread::sleep_for(hold); });
        // The sleep runs inside this wait, once the event loop turns: a hold of 100 ms makes a
        // wait of 120, leaving about 20 ms to catch up.
        QTest::qWait(static_cast<int>(hold.count()) + 20);
        const auto timing = midi()->timing();
        session.raisedRounds += timing.clock.latency > timing.baseLatency;
        // The hats change before the restart, so the new run carries its own marker from its first
        // tick.
        hatsFor(round);
        if (round % 2) {
            // Rounds 1 and 5 type 14999, rounds 3 and 7 type 15000, so the tempo typed differs
            // from the one in force.
            typeTempo(round % 4 == 1 ? "14999" : "15000");
        } else {
            QTest::mouseClick(stop, Qt::LeftButton);
            host.evaluateNow();  // shows PLAY, as the event loop would before a user's next click
            QTest::mouseClick(play, Qt::LeftButton);
        }
        ++session.restarts;
        QTest::qWait(300);
        recorder.events();  // keeps the recorder's ring drained
    }
    if (stop->isVisible()) QTest::mouseClick(stop, Qt::LeftButton);
    QCoreApplication::processEvents();
    waitForSilence(recorder);
    // Read before midi() is reset below, since the timing comes from that object.
    session.report = midi()->timing();
    // Closing the access sends what it sends at close; the peer hears that too.
    output().reset();
    midi().reset();
    session.events = waitForSilence(recorder, 300ms, 3s);
    session.witness = Witness::of(recorder);
    return session;
}

// Files note-ons under runs by the parity of their hat. Accents carry no marker and go to the run
// current when they are heard.
Runs splitRuns(const RestartSession& session) {
    Runs runs;
    int run = -1;
    jack_nframes_t began = 0;
    // No run is ever more than the lookahead cap ahead of the clock.
    const auto cap = static_cast<std::int32_t>(session.rate / 4);
    for (const auto& e : session.events) {
        if (e.bytes.size() != 3 || e.bytes[0] != 0x90 || e.bytes[2] == 0) continue;
        const int hat = e.bytes[1] == session.runMarker[0] ? 0 : e.bytes[1] == session.runMarker[1] ? 1 : -1;
        if (hat >= 0 && hat != (run < 0 ? hat : run % 2)) {
            // The other hat this soon after a run began belongs to the run before. At 48 kHz the
            // cap is 12000 frames: 5000 frames in, it is counted as behind; 13000 frames in, it
            // opens the next run. The signed difference survives a wrap of the frame counter.
            if (static_cast<std::int32_t>(e.frame - began) < cap) {
                if (runs.behind++ == 0)
                    runs.firstBehind = "a note-on of run " + std::to_string(run - 1) + " at frame " +
                                       std::to_string(e.frame) + ", after run " + std::to_string(run) +
                                       " began at frame " + std::to_string(began);
                runs.ons.back().push_back(e);
                continue;
            }
        }
        if (run < 0 || (hat >= 0 && hat != run % 2)) {
            ++run;
            began = e.frame;
            runs.ons.emplace_back();
        }
        runs.ons.back().push_back(e);
    }
    return runs;
}

// Keeps a running step number and moves it forward to fit what is heard. A lost tick without an
// accent shows only at a later accent: with step 1 lost, the snare of step 4 arrives when step 3
// is expected, and one tick is counted missing.
HeardTicks checkEveryTick(const RestartSession& session) {
    constexpr int kBass = 36, kSnare = 38;
    const auto accentAt = [](std::int64_t step) {
        const auto s = step % 16;
        return s == 0 || s == 8 ? kBass : s == 4 || s == 12 ? kSnare : 0;
    };
    HeardTicks heard;
    const auto fault = [&](const std::string& text) {
        if (heard.faults.size() < 8) heard.faults.push_back(text);
    };
    const Witness& witness = session.witness;
    int hat = -1;              // the run's hat
    std::int64_t step = 0;     // the step the next tick should be, from 0 at a run's start
    jack_nframes_t since = 0;  // the last accent heard (or the run's first tick)
    // A tick: its accent (0 for none) and its hat (-1 where none was heard).
    const auto tick = [&](int accent, int tickHat, jack_nframes_t frame) {
        ++heard.ticks;
        if (tickHat >= 0 && tickHat != hat) {
            hat = tickHat;
            step = 0;
            since = frame;
        }
        std::int64_t skipped = 0;
        while (accentAt(step + skipped) != accent) ++skipped;  // every accent, and none, has a step
        // The tick itself then counts as lost, and the advance below adds nothing more for it: a
        // snare alone at step 4 gives skipped 1 and next step 5.
        if (tickHat < 0) ++skipped;      // its hat never came: a note of the tick lost
        if (skipped > 0) {
            // Due from the accent before to this tick; at a run's start, the steps before it.
            const jack_nframes_t earliest = frame - static_cast<jack_nframes_t>(skipped * session.stepFrames);
            // Takes the earlier of the two frames, as the loss may lie anywhere since the last
            // accent.
            const jack_nframes_t from = static_cast<std::int32_t>(since - earliest) < 0 ? since : earliest;
            const jack_nframes_t slack = witness.slack + 2;
            if (witness.missed(from - slack, frame + slack)) {
                heard.lostWitnessed += static_cast<std::size_t>(skipped);
            } else {
                heard.lost += static_cast<std::size_t>(skipped);
                fault(std::to_string(skipped) + " tick(s) never heard between frame " + std::to_string(since) +
                      " and the tick at frame " + std::to_string(frame) + " (step " +
                      std::to_string(step % 16 + 1) + " expected, heard " +
                      (accent ? std::to_string(accent) + " and " : std::string()) +
                      (tickHat >= 0 ? std::to_string(tickHat) : std::string("no hat")) + ")\n    " +
                      session.near(frame));
            }
        }
        // Moves past the missing ticks and, if its hat was heard, past this one.
        step += skipped + (tickHat >= 0 ? 1 : 0);
        if (accent) since = frame;
    };
    int pending = 0;  // an accent heard, its hat not yet
    jack_nframes_t pendingAt = 0;
    for (const auto& e : session.events) {
        if (e.bytes.size() != 3 || e.bytes[0] != 0x90 || e.bytes[2] == 0) continue;
        const int note = e.bytes[1];
        if (note == session.runMarker[0] || note == session.runMarker[1]) {
            tick(pending, note, e.frame);
            pending = 0;
        } else if (note == kBass || note == kSnare) {
            // A second accent before any hat means the first one's hat was lost. Frames are not
            // compared: an accent pairs with the next hat, and a hat lost that way shows at a
            // later accent.
            if (pending) tick(pending, -1, pendingAt);
            pending = note;
            pendingAt = e.frame;
        } else {
            ++heard.strays;
            fault("note " + std::to_string(note) + " at frame " + std::to_string(e.frame) + " is in no step\n    " +
                  session.near(e.frame));
        }
    }
    if (pending) tick(pending, -1, pendingAt);
    return heard;
}

// Lists the xruns and gaps that overlap `span` frames either side of `frame`; signed differences
// keep the test right across a counter wrap.
std::string RestartSession::near(jack_nframes_t frame, jack_nframes_t span) const {
    const auto meets = [&](jack_nframes_t from, jack_nframes_t to) {
        return static_cast<std::int32_t>(to - (frame - span)) >= 0 && static_cast<std::int32_t>((frame + span) - from) >= 0;
    };
    std::string text = "recorder (period " + std::to_string(witness.slack) + "): xruns at";
    for (auto x : witness.xruns)
        if (meets(x, x)) text += " " + std::to_string(x);
    text += "; unsure of";
    for (const auto& g : witness.gaps)
        if (meets(g.from, g.to))
            text += " " + std::to_string(g.from) + ".." + std::to_string(g.to) + (g.newPeriod ? " (new period)" : "");
    text += " (within " + std::to_string(span) + " frames of " + std::to_string(frame) + ")\n    ";
    return text + testsupport::logged(report, frame, span);
}

std::string RestartSession::explained(const std::vector<std::string>& faults) const {
    std::string text;
    for (const auto& f : faults) {
        const auto frame = testsupport::frameNamed(f);
        // A fault whose text yields no frame gets the whole of both logs instead.
        text += "\n  " + f + "\n    " +
                (frame ? near(*frame) : "recorder saw:" + witness.describe() + "\n    " + testsupport::logged(report));
    }
    return text;
}

}  // namespace velmora::e2e
