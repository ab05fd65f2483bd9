#pragma once
// Maps a tick's logical time to the frame of the audio server that its events are written at.
// JACK-free: the server is read through FrameSource, so tests drive it with a fake clock.
//
// One base per tick. The first send of a tick decides its base frame; every later send of the
// same tick gets the same one, so a tick's notes share a frame and a delay alone sets the
// distance between its events, to the frame.
//
// Tracking. Frames are counted from an anchor at the nominal rate, so ticks on a regular grid
// land on a regular grid of frames. The server's own estimate of the frame at a time swings by
// a few milliseconds after a disturbance, and its clock drifts against the system clock. The
// clock follows it by slewing: while the filtered distance to the server's estimate is past a
// dead band that its swings stay in, each tick moves the count one frame towards it. So a drift
// is absorbed a frame at a time and no interval is off nominal by more than one frame (with a
// note on every step at 120 BPM that follows 166 ppm; a sound card's crystal drifts tens). A
// phase jump is taken in one step only where something explains it: at a discontinuity the
// server reports (an xrun: the audio glitches there anyway, and one wrong interval beats several
// spread out), at the first tick of a run (before its first note), or when a drift that outran
// the slewing carried the estimate past kJumpMs (the filtered distance was already half-way
// there). Any other reading far off is not believed: PipeWire's libjack can hand back a frame
// 2^31 off, and a jump no xrun explains cannot be right. The offset a change of the graph's
// period leaves (within the lookahead's reach) is slewed out like a drift, never jumped. A jump back that would land a tick before the middle of the gap to
// the tick before (frames lost at a fast tempo) is slewed out instead, so ticks never change
// order. A drift that runs ahead of the slewing makes ticks late, and so raises the latency.
//
// Adaptive lookahead. The output callback writes an event only in the cycle that holds its
// frame, and that cycle begins up to a period before it; the rest of the tick's sends, the hand-
// over and the server's wake-up must come before that. A tick whose base would leave less than
// `minAhead` (that period) plus `handOver` frames before the server reaches it raises the latency
// by that lateness plus a headroom: this tick and every later one keep the grid, shifted once.
// The latency grows up to a cap; a tick too late even then is moved alone, to the first frame it
// can still make, and counted: with no headroom added it stays before the next tick however
// short the steps. A new run starts again from the
// base latency, but never before the last tick decided: bases only move forward, so a run
// started while the last one's ticks still wait at a raised latency raises its own above them
// instead of playing among them. Latency that the graph no longer needs (its period shrank, or
// a run had to start above the last one's ticks) is given back a frame per tick, so no tick is
// early by more than a frame.
#include <cstdint>
#include <optional>
#include <vector>

#include "runloop/logical_clock.h"

namespace velmora::midilayer {

using Frame = std::uint32_t;  // the server's frame counter: 32 bits, wraps after a day at 48 kHz

// Wrap-aware a - b.
inline std::int32_t frameDiff(Frame a, Frame b) { return static_cast<std::int32_t>(a - b); }

// What the clock reads of the audio server.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The server's estimate of the frame at a system time.
    virtual Frame frameAt(runloop::Clock::time_point t) = 0;
    // The frame the server has reached now.
    virtual Frame frameNow() = 0;
    // Discontinuities (xruns) the server has reported so far.
    virtual std::uint64_t discontinuities() = 0;
};

class FrameClock {
public:
    struct Config {
        double rate = 48000;           // nominal frames per second
        std::int64_t baseLatency = 0;  // frames from a tick's due time to its base: a period + margin
        std::int64_t headroom = 0;     // frames added to a lateness when raising the latency
        std::int64_t cap = 0;          // the most the latency grows to, in frames
        std::int64_t handOver = 0;     // frames the rest of a tick, its hand-over and the server's wake-up take
    };

    struct Tick {
        Frame base = 0;
        bool moved = false;     // too late even at the cap: written later than its grid point
        std::uint32_t serial = 0;  // counts the ticks decided, from 1
    };

    struct Stats {
        std::uint64_t ticks = 0;
        std::uint64_t ticksMoved = 0;
        std::uint64_t latencyRaises = 0;
        std::uint64_t slews = 0;        // times the clock began to slew
        std::uint64_t slewedTicks = 0;  // ticks moved a frame by slewing
        std::uint64_t reanchors = 0;    // phase jumps within a run
        std::uint64_t xruns = 0;        // discontinuities the server reported
        std::int64_t latency = 0;       // frames, now
        double correctionPpm = 0;       // frames slewed per frame elapsed, in ppm: the drift followed
    };

    // What happened at a tick, for the timing log.
    struct Event {
        // late: written after its frame by the output callback (the main thread was held up
        // between deciding the tick and handing its events over); logged by the backend.
        // lower: the latency starts going back to the base, a frame per tick (amount: frames in all).
        enum class Kind { raise, move, reanchor, late, lower };
        Kind kind;
        Frame frame;          // the tick's base frame
        std::int64_t amount;  // raise: frames added; reanchor: frames jumped; move, late: frames late
        bool xrun;            // reanchor: at a reported discontinuity
    };

    // Dead band and jump bounds; see the header comment.
    static constexpr double kDeadBandMs = 3.0;
    static constexpr double kJumpMs = 20.0;
    static constexpr double kReportedJumpMs = 0.5;  // smallest jump taken at a reported xrun
    static constexpr double kFilterSeconds = 1.0;
    static constexpr double kExplainedSeconds = 1.0;  // a graph change's offset shows this long after it
    static constexpr std::size_t kMaxEvents = 100000;

    explicit FrameClock(const Config& config);

    // The base frame of the tick due at `due` in run `run`, decided at its first call and
    // the same for every later call with the same due time and run. `minAhead`: frames before
    // the base that the cycle holding it may begin (a period); the tick is written in time only
    // if that cycle begins at least `handOver` frames after the server's now.
    Tick baseFor(runloop::Clock::time_point due, std::uint64_t run, FrameSource& source,
                 std::int64_t minAhead);

    // The server's period or rate changed: `config` holds from the next tick on. A base latency
    // larger than the run's latency raises it there, once; a smaller one is given back a frame
    // per tick. A new rate re-anchors the count at the next tick, and the latency keeps its
    // length in time.
    void reconfigure(const Config& config);
    const Config& config() const { return config_; }

    const Stats& stats() const { return stats_; }
    const std::vector<Event>& events() const { return events_; }

private:
    Tick decide(runloop::Clock::time_point due, std::uint64_t run, FrameSource& source,
                std::int64_t minAhead);
    void track(runloop::Clock::time_point due, Frame observed, bool reported, bool runStart, double gap);
    std::int64_t raiseAboveLastBase(Tick& tick);
    void lowerTowardsBase(Frame at);
    double predicted(runloop::Clock::time_point t) const;
    void anchor(runloop::Clock::time_point t, double frame);
    void jumped(double frames, bool xrun);
    void note(Event::Kind kind, Frame frame, std::int64_t amount, bool xrun = false);

    Config config_;
    Stats stats_;
    std::vector<Event> events_;

    // The tick decided last.
    bool haveTick_ = false;
    runloop::Clock::time_point tickDue_{};
    std::uint64_t tickRun_ = 0;
    Tick tick_{};

    // Tracking: frame(t) = anchorFrame_ + (t - anchorTime_) * rate, in
    // frames counted without wrapping.
    bool anchored_ = false;
    runloop::Clock::time_point anchorTime_{};
    double anchorFrame_ = 0;
    runloop::Clock::time_point firstAnchor_{};
    double steered_ = 0;  // frames slewed in all
    bool slewed_ = false;  // by the tick being decided
    double filtered_ = 0;  // distance to the server's estimate, low-passed, frames
    bool slewing_ = false;
    bool farBefore_ = false;
    double farError_ = 0;  // the far reading before this one
    bool graphChanged_ = false;  // since the last tick
    bool followingChange_ = false;  // slewing out the offset a graph change left
    runloop::Clock::time_point explainedUntil_{};
    bool haveLastBase_ = false;
    Frame lastBase_ = 0;  // the latest base decided, any run
    std::int64_t lowering_ = 0;  // latency still to give back, a frame per tick
    struct Jump {
        std::int64_t frames;
        bool xrun;
    };
    std::optional<Jump> jump_;  // taken by the tick being decided
    runloop::Clock::time_point lastObserved_{};
    std::uint64_t lastRun_ = 0;
    std::uint64_t discontinuitiesSeen_ = 0;
};

}  // namespace velmora::midilayer
