// Restarts right after a held-up main thread (see tests/e2e/restart_session.h), with the
// figures program_timing prints, judged from the recorder: per run the ticks against the grid,
// and over the session every note, plus note-ons of a run heard behind the next run's first.
// Asserts nothing.
// Usage: restart_timing [rounds, default 6] [hold ms, default 240] [--label TEXT]
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "tests/e2e/restart_session.h"

using namespace velmora::e2e;

// Plays a session of restarts in an offscreen Qt application, then judges it three ways: each
// run's note-ons against the step grid and an expected bar, the notes of the whole session, and
// the pattern's steps as heard. Figures of the runs are folded into one sum and fault texts into
// one string before the report is printed. The exit code is 1 only when the session reports a
// problem; it does not reflect the timing figures.
int main(int argc, char** argv) {
    int rounds = 6, holdMs = 240, given = 0;
    std::string label = "restarts";
    // The first argument outside the label pair sets rounds and each later one sets holdMs, so the
    // pair may stand between them: 3 --label x 500 gives rounds 3 and holdMs 500.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--label" && i + 1 < argc) label = argv[++i];
        else (given++ == 0 ? rounds : holdMs) = std::atoi(argv[i]);
    }
    // Qt picks its platform plugin while the QApplication is constructed, so this has to come
    // before the next line.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const auto session = playRestarts(rounds, std::chrono::milliseconds(holdMs));
    if (!session.problem.empty()) return std::fprintf(stderr, "restart_timing: %s\n", session.problem.c_str()), 1;

    const auto runs = splitRuns(session);
    GridFigures sum;
    std::string faults;
    for (std::size_t r = 0; r < runs.ons.size(); ++r) {
        // Built anew for each run because the marker note changes. The 36 and 38 repeat the bass
        // and snare steps that the engine's initialPattern and voices set up, so a change there
        // has to be made here too.
        BarPattern bar;
        for (int s = 1; s <= 16; ++s) {
            auto& notes = bar[static_cast<std::size_t>(s - 1)];
            if (s == 1 || s == 9) notes.push_back(36);
            if (s == 5 || s == 13) notes.push_back(38);
            // The marker follows the parity of the run's index: runs 0 and 2 expect runMarker[0],
            // run 1 expects runMarker[1].
            notes.push_back(session.runMarker[r % 2]);
        }
        const auto grid = readSteps(runs.ons[r], session.stepFrames, session.report);
        const auto f = judgeGrid(grid, session.stepFrames, bar, session.witness);
        sum.ticks += f.ticks, sum.intervals += f.intervals, sum.offGrid += f.offGrid, sum.witnessed += f.witnessed;
        sum.unexplained += f.unexplained, sum.unexplainedRaised += f.unexplainedRaised;
        sum.largest = std::max(sum.largest, f.largest);
        sum.early += f.early, sum.earlyWitnessed += f.earlyWitnessed;
        sum.lostTicks += f.lostTicks, sum.lostOns += f.lostOns;
        // The length is tested before appending, so the text can pass 600 by one entry; later run
        // faults are then left out, while the figures in sum stay complete.
        for (const auto& text : f.faults)
            if (faults.size() < 600) faults += " [run " + std::to_string(r) + ": " + text + "]";
    }
    const auto notes = judgeNotes(session.events, session.release, session.witness);
    // Lost ticks from the pattern's steps as heard, not from frames: a stall past the timers' cap
    // skips grid points, not steps, and "peer ticks" counts those as lost.
    const auto heard = checkEveryTick(session);
    // No length limit applies here, so the faults of the session-wide checks are added even when
    // the runs have filled the text.
    for (const auto& text : heard.faults) faults += " [" + text + "]";
    for (const auto& text : notes.faults) faults += " [" + text + "]";
    const auto& c = session.report.clock;

    std::printf("%s: %s (dummy driver) %u Hz, 15000/14999 BPM (step %lld frames, note %lld), launch pattern plus "
                "a hat on every step, %d restarts (tempo typed and STOP + PLAY in turn) each right after the main "
                "thread was held up %d ms (lookahead raised at %d of them, the layer says), in-process offscreen "
                "window\n",
                label.c_str(), velmora::testsupport::graphName(velmora::testsupport::graphUnderTest()), session.rate,
                static_cast<long long>(session.stepFrames), static_cast<long long>(session.release), session.restarts,
                holdMs, session.raisedRounds);
    std::printf("  runs heard %zu; note-ons of a run heard behind the next run's first %zu%s%s\n", runs.ons.size(),
                runs.behind, runs.behind ? ": the first " : "", runs.firstBehind.c_str());
    std::printf("  peer ticks: %s\n", sum.line().c_str());
    std::printf("  peer notes: %s\n", notes.line().c_str());
    std::printf("  every tick: heard %zu, lost %zu (+%zu where the recorder missed), strays %zu\n", heard.ticks,
                heard.lost, heard.lostWitnessed, heard.strays);
    std::printf("  recorder saw:%s\n", session.witness.describe().c_str());
    if (!faults.empty()) std::printf("  first faults:%s\n", faults.c_str());
    std::printf("  layer: latency %lld frames at the end, base %lld; raises %llu, re-anchors %llu, moved %llu, late "
                "%llu, dropped %llu, skipped grid points %llu, ticks %llu\n",
                static_cast<long long>(c.latency), static_cast<long long>(session.report.baseLatency),
                static_cast<unsigned long long>(c.latencyRaises), static_cast<unsigned long long>(c.reanchors),
                static_cast<unsigned long long>(c.ticksMoved),
                static_cast<unsigned long long>(session.report.lateEvents),
                static_cast<unsigned long long>(session.report.droppedEvents),
                static_cast<unsigned long long>(session.report.skippedTicks),
                static_cast<unsigned long long>(c.ticks));
    // The label is padded to 16 columns so that lines of several sessions align. The lost figure
    // adds ticks, note-offs and note-ons: 2, 1 and 0 print as 3.
    std::printf("summary %-16s off-grid unexplained %zu (seen %zu), early %zu, behind the next run %zu | notes exact "
                "%zu, ended-first %zu, other %zu (+%zu seen) | order %zu, left on %zu, not notes %zu | lost %zu | "
                "latency end/base %lld/%lld\n",
                label.c_str(), sum.unexplained, sum.witnessed, sum.early, runs.behind, notes.exact, notes.endedFirst,
                notes.wrong, notes.wrongExcused, notes.orderFaults, notes.leftOn, notes.notNotes,
                heard.lost + notes.lostOffs + notes.lostOns, static_cast<long long>(c.latency),
                static_cast<long long>(session.report.baseLatency));
    return 0;
}
