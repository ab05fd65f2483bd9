#pragma once
// Reads the steps back from what a JACK peer recorded, using what the program says it did to
// its timing (the report it writes to VELMORA_TIMING_LOG at exit). A tick's note-ons share one
// frame; between two ticks the distance is a whole number of steps plus whatever grid shift the
// program logged at the later tick (a latency raise, a jump at an xrun, a tick moved alone).
// An interval with no logged shift is on the grid when it is a whole number of steps, to the
// frame; while the program slewed to follow the server's clock, give or take one frame.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "midi/timing_report.h"
#include "tests/support/jack_test_support.h"

namespace velmora::e2e {

struct PeerTick {
    jack_nframes_t frame = 0;
    std::int64_t step = 0;     // steps since the first tick
    std::vector<int> notes;    // note numbers of its note-ons, in arrival order
};

struct StepInterval {
    std::size_t to = 0;           // index of the later tick
    std::int64_t frames = 0;      // distance between the two ticks
    std::int64_t steps = 0;       // whole steps it spans
    std::int64_t shift = 0;       // grid shift the program logged at the later tick
    std::int64_t offGrid = 0;     // frames - shift - steps * step
    // What the log says of it; moved also covers a tick written late and the one after either.
    bool raise = false, xrun = false, jump = false, moved = false;
    std::int64_t raised = 0;      // the part of `shift` that raises of the latency make
};

struct StepGrid {
    std::vector<PeerTick> ticks;
    std::vector<StepInterval> intervals;
    std::size_t splitTicks = 0;  // note-ons of one tick on another frame than its first, not logged late
    // Every such note-on, logged late or not: its tick's index and its frame.
    std::vector<std::pair<std::size_t, jack_nframes_t>> apart;
};

// `ons`: the note-ons as recorded, in order. `stepFrames`: frames per step.
StepGrid readSteps(const std::vector<testsupport::Recorded>& ons, std::int64_t stepFrames,
                   const std::optional<midilayer::TimingReport>& report);

// Where a step was due, read from the heard ticks around it: the last tick on the grid before it
// plus whole steps. A tick heard after that grid is late by itself, at the grid point before it,
// when one of the next two ticks is back on the grid, or none follows and it is nearer that
// point than the next; else the grid moved there (steps counted through the shifts the log
// names) and it anchors the grid from then on. On the grid means within a frame for each tick
// sent since the anchor, heard or not (the layer slews a frame a tick). A run's first tick is
// late by itself where the next two agree on a grid it is after and `unsure` says the witness
// may have lost or stamped wrong what was due there.
struct StepPlace {
    enum class Kind { onGrid, alone, shift };
    std::int64_t step = 0;
    jack_nframes_t due = 0;
    std::optional<std::size_t> tick;  // index in StepGrid::ticks, when one was heard
    std::int64_t off = 0;             // heard minus due
    Kind kind = Kind::onGrid;
};

// One per step from the first tick's to the last's, numbered from the first tick. `sounds`:
// whether the pattern sends a tick at a step of the bar (0..15).
std::vector<StepPlace> placeSteps(const StepGrid& grid, std::int64_t stepFrames,
                                  const std::function<bool(std::int64_t)>& sounds,
                                  const std::function<bool(jack_nframes_t)>& unsure);

}  // namespace velmora::e2e
