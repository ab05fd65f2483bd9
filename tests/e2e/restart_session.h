#pragma once
// Restarts right after the main thread was held up, played in this process with the real
// window (offscreen), engine and JACK backend, a private graph and the recorder as witness.
//
// The clock runs at 15000 BPM (a step a millisecond) with the launch pattern plus every cell of
// one hat voice: the closed hi-hat in even runs, the open one in odd runs, so the peer can tell
// the runs apart. Each round holds the main thread up (a timer slot that sleeps), lets the late
// ticks catch up (they raise the lookahead), switches the hat voice and restarts: by a tempo
// typed into the BPM field with Return (15000 and 14999 in turn, the same step), or by STOP
// then PLAY. A hold past the timers' lookahead cap (250 ms) skips the missed ticks instead of
// raising the lookahead, and the timer may already run a few ms behind: 240 ms raises it. Needs a QApplication, and is for once per process (the engine's MIDI access is).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "midi/timing_report.h"
#include "tests/e2e/peer_checks.h"

namespace velmora::e2e {

struct RestartSession {
    std::string problem;  // set when it could not be played
    unsigned rate = 0;
    std::int64_t stepFrames = 0;
    std::int64_t release = 0;
    int restarts = 0;
    int raisedRounds = 0;  // restarts made while the layer's lookahead stood raised (its word)
    std::vector<testsupport::Recorded> events;  // closing the MIDI access included
    Witness witness;
    midilayer::TimingReport report;  // the layer's word, for figures only
    int runMarker[2] = {42, 46};     // the hat note of even and odd runs

    // What the recorder saw (its unsure stretches and xruns) and the layer logged within `span`
    // frames of `frame`, for a failure message.
    std::string near(jack_nframes_t frame, jack_nframes_t span = 12000) const;
    // Each fault on a line, with near() the first frame it names (all of both where none).
    std::string explained(const std::vector<std::string>& faults) const;
};

RestartSession playRestarts(int rounds, std::chrono::milliseconds hold);

// The note-ons of each run, told apart by their hat: a run begins at the first note-on of its
// hat. A note-on of an earlier run's hat heard after that is a tick of the earlier run landing
// behind the new run's first: `behind` counts them, `firstBehind` says where.
struct Runs {
    std::vector<std::vector<testsupport::Recorded>> ons;
    std::size_t behind = 0;
    std::string firstBehind;
};
Runs splitRuns(const RestartSession& session);

// Every tick the pattern asks for, heard: from the recorder alone. Each step strikes the run's
// hat last, after the bass (steps 1 and 9) or the snare (5 and 13), so the note-ons cut into
// ticks at each hat, a new hat begins a run at step 1, and the accents say where in the bar a
// tick is. A tick missing shows at the next accent heard; it is excused only where the recorder
// was unsure of a cycle (within a period, as RecordingClient::unsureNear) where it was due: from
// the accent before (or as many steps before the tick that showed it) to that tick. What went
// out in a cycle the recorder was not run for never reached it.
struct HeardTicks {
    std::size_t ticks = 0;          // heard
    std::size_t lost = 0;           // asked for and never heard, not excused
    std::size_t lostWitnessed = 0;  // where the recorder missed a cycle
    std::size_t strays = 0;         // note-ons the pattern never asks for
    std::vector<std::string> faults;  // the first few, described
};
HeardTicks checkEveryTick(const RestartSession& session);

}  // namespace velmora::e2e
