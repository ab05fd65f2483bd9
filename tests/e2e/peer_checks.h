#pragma once
// Judges what a JACK peer heard, from the recorder's events and its own log of trouble only:
// the figures a benchmark prints and a test asserts on. Nothing here reads the program's word
// about itself except to number steps (StepGrid).
//
// Per key the peer hears notes in FIFO pairs. A note is exactly `release` frames long, or it
// ended with its note-off just before its key struck again in the same frame (the layer keeps
// that order when the clock moved). An order fault is a note-on heard while a note of its key
// that was due to end by then still sounds (an on and the due off in one frame, on first,
// counts), or a note-off with nothing sounding.
//
// What the recorder lost in cycles it missed is unknown, not wrong: a note whose due off lies in a
// gap, or whose life (on, due off] meets one (its off may have been moved to a strike of its key
// there), and that was not released where due, leaves the pairing as a lost off; a note-off that
// ends no heard note, up to a note's length after a gap (its note struck there), is a lost on. A
// note-off is paired with the note it ends exactly wherever that note was heard, so one lost
// event never shifts the pairing of the notes after it. An event the gap's owner wrote late, at
// the gap's end, is excused in length by at most the gap. Everything away from gaps is judged as
// strictly as ever.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/step_grid.h"
#include "tests/support/jack_test_support.h"

namespace velmora::e2e {

// The recorder's own log: cycles it was not run for and xruns the server reported to it.
struct Witness {
    std::vector<testsupport::RecordingClient::Gap> gaps;
    std::vector<jack_nframes_t> xruns;
    jack_nframes_t slack = 0;  // frames an xrun's reading may be off (a period)
    jack_nframes_t rate = 48000;

    static Witness of(const testsupport::RecordingClient& recorder);
    // PipeWire's libjack may run a cycle the recorder missed late, under the next cycle's frame
    // time, and the next cycle under that time again: the log shows a gap, then a step back.
    // What the recorder stamped from the gap to the step back may be a period off or missing, so
    // those frames count as missed as well (RecordingClient::unsureStretches).
    static Witness normalized(Witness witness);
    // The longest gap it saw overlapping from..to (frames, inclusive); 0 for none.
    std::int64_t gapWithin(jack_nframes_t from, jack_nframes_t to) const;
    // Whether a gap's missed frames meet from..to (inclusive).
    bool missed(jack_nframes_t from, jack_nframes_t to) const;
    // A gap within from..to, or an xrun within from - lead..to: what an xrun does to the grid
    // shows up to `lead` frames after it.
    bool sawTrouble(jack_nframes_t from, jack_nframes_t to, std::int64_t lead = 0) const;
    std::string describe() const;
};

struct NoteFigures {
    std::size_t notes = 0;          // note-offs paired with a note-on
    std::size_t exact = 0;          // `release` frames long
    std::size_t endedFirst = 0;     // shorter, ended just before its key struck again
    std::size_t wrong = 0;          // any other length, not excused
    std::size_t wrongExcused = 0;   // off by no more than a gap the recorder saw
    std::size_t orderFaults = 0;
    std::size_t leftOn = 0;         // never released, not excused
    std::size_t lostOffs = 0;       // never released where the recorder missed cycles
    std::size_t lostOns = 0;        // note-offs with nothing sounding where it missed cycles
    std::size_t notNotes = 0;       // any other message, All Notes Off included
    std::vector<std::string> faults;  // the first few, described

    bool clean() const { return wrong == 0 && orderFaults == 0 && leftOn == 0 && notNotes == 0; }
    std::string line() const;
};

NoteFigures judgeNotes(const std::vector<testsupport::Recorded>& events, std::int64_t release,
                       const Witness& witness);

// The note-ons each step of a bar sounds (index 0 is step 1); a run starts at step 1.
using BarPattern = std::array<std::vector<int>, 16>;

struct GridFigures {
    std::size_t ticks = 0, intervals = 0;
    std::size_t offGrid = 0;        // intervals off a whole number of steps by more than a frame
    std::size_t witnessed = 0;      // of them, where the recorder saw a missed cycle or an xrun
    std::size_t growthRaise = 0;    // the one raise allowed per period growth
    std::size_t unexplained = 0;    // the rest
    std::size_t unexplainedRaised = 0;  // of those, where the layer logged a raise
    std::int64_t largest = 0;       // frames off, of the unexplained
    std::size_t early = 0;          // ticks before the grid of the ticks before them, not excused
    std::size_t earlyWitnessed = 0; // where the recorder saw a missed cycle or an xrun
    std::size_t lostTicks = 0, lostOns = 0;  // against the pattern, over the steps heard
    std::vector<std::string> faults;

    std::string line() const;
};

// An interval off the grid is excused where the recorder missed a cycle within it, or where an
// xrun it saw may have caused it: the layer jumps at the first tick it decides after hearing of
// the xrun, and decides ticks up to its latency (plus a step) ahead. The recorder cannot read
// that latency, so it takes an upper bound from what the layer starts at (a period + 10 ms)
// plus one raise's headroom (5 ms) plus every raise the grid shows so far: latency only grows
// by raises. `growths`: for each period growth, a frame at or before it.
GridFigures judgeGrid(const StepGrid& grid, std::int64_t stepFrames, const BarPattern& pattern,
                      const Witness& witness, const std::vector<jack_nframes_t>& growths = {});

}  // namespace velmora::e2e
