#include "midi/frame_clock.h"

#include <algorithm>
#include <cmath>

namespace velmora::midilayer {

namespace {

double secondsBetween(runloop::Clock::time_point from, runloop::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

Frame wrapped(double frame) { return static_cast<Frame>(static_cast<std::int64_t>(std::llround(frame))); }

}  // namespace

FrameClock::FrameClock(const Config& config) : config_(config) { stats_.latency = config.baseLatency; }

FrameClock::Tick FrameClock::baseFor(runloop::Clock::time_point due, std::uint64_t run,
                                     FrameSource& source, std::int64_t minAhead) {
    if (haveTick_ && due == tickDue_ && run == tickRun_) return tick_;
    tick_ = decide(due, run, source, minAhead);
    haveTick_ = true;
    tickDue_ = due;
    tickRun_ = run;
    return tick_;
}

FrameClock::Tick FrameClock::decide(runloop::Clock::time_point due, std::uint64_t run,
                                    FrameSource& source, std::int64_t minAhead) {
    ++stats_.ticks;
    const bool runStart = run != 0 && run != lastRun_;
    if (runStart) {
        lastRun_ = run;
        stats_.latency = config_.baseLatency;
        lowering_ = 0;
    }
    if (graphChanged_) {
        graphChanged_ = false;
        explainedUntil_ = due + std::chrono::duration_cast<runloop::Clock::duration>(
                                    std::chrono::duration<double>(kExplainedSeconds));
    }
    const std::uint64_t discontinuities = source.discontinuities();
    const bool reported = discontinuities != discontinuitiesSeen_;
    stats_.xruns += discontinuities - discontinuitiesSeen_;
    discontinuitiesSeen_ = discontinuities;

    jump_.reset();
    slewed_ = false;
    const double gap = haveTick_ ? secondsBetween(tickDue_, due) * config_.rate : HUGE_VAL;
    track(due, source.frameAt(due), reported, runStart, gap);
    if (slewed_) ++stats_.slewedTicks;

    // A larger period since the last tick: the run's latency grows to the new base.
    std::int64_t raised = 0;
    if (stats_.latency < config_.baseLatency) {
        raised = config_.baseLatency - stats_.latency;
        stats_.latency = config_.baseLatency;
    }

    const Frame mapped = wrapped(predicted(due));
    // A frame given back on a tick that did not slew: no interval is off by more than one.
    if (lowering_ > 0 && !slewed_ && stats_.latency > config_.baseLatency) {
        --stats_.latency;
        --lowering_;
    }
    Tick tick{static_cast<Frame>(mapped + stats_.latency), false, static_cast<std::uint32_t>(stats_.ticks)};
    const std::int64_t late =
        static_cast<std::int64_t>(frameDiff(source.frameNow(), tick.base)) + minAhead + config_.handOver;
    if (late > 0) {
        const std::int64_t needed = stats_.latency + late + config_.headroom;
        if (needed <= config_.cap) {
            stats_.latency = needed;
            raised += late + config_.headroom;
            tick.base = static_cast<Frame>(mapped + needed);
        } else {
            // Past the cap the grid is given up for this tick alone, not for the run. Up to the
            // cap, the run's grid shifts as for any raise.
            const std::int64_t toCap = std::max<std::int64_t>(config_.cap - stats_.latency, 0);
            stats_.latency += toCap;
            raised += toCap;
            tick.base = static_cast<Frame>(mapped + stats_.latency);
            const std::int64_t stillLate = late - toCap;
            if (stillLate > 0) {
                tick.base = static_cast<Frame>(tick.base + stillLate);
                tick.moved = true;
                ++stats_.ticksMoved;
            }
        }
        lowering_ = 0;  // the run needs what it has
    }
    raised += raiseAboveLastBase(tick);
    if (raised > 0) {
        ++stats_.latencyRaises;
        note(Event::Kind::raise, tick.base, raised);
    }
    if (tick.moved) {
        const std::int64_t movedBy = frameDiff(tick.base, static_cast<Frame>(mapped + stats_.latency));
        note(Event::Kind::move, tick.base, movedBy);
    }
    if (jump_) note(Event::Kind::reanchor, tick.base, jump_->frames, jump_->xrun);
    haveLastBase_ = true;
    lastBase_ = tick.base;
    return tick;
}

std::int64_t FrameClock::raiseAboveLastBase(Tick& tick) {
    // The last run's ticks may still wait at a latency raised after a stall: a new run at the
    // base latency would play among them. It starts just after them instead, and gives the
    // extra latency back a frame per tick.
    if (!haveLastBase_ || frameDiff(tick.base, lastBase_) >= 0) return 0;
    const std::int64_t short_ = frameDiff(lastBase_, tick.base);
    tick.base = lastBase_;
    if (tick.moved) return 0;
    const std::int64_t toCap = std::max<std::int64_t>(config_.cap - stats_.latency, 0);
    const std::int64_t raised = std::min(short_, toCap);
    stats_.latency += raised;
    if (raised < short_) {
        tick.moved = true;
        ++stats_.ticksMoved;
    }
    const std::int64_t above = stats_.latency - config_.baseLatency;
    if (above > 0 && lowering_ == 0) note(Event::Kind::lower, tick.base, above);
    lowering_ = std::max<std::int64_t>(above, 0);
    return raised;
}

void FrameClock::reconfigure(const Config& config) {
    if (config.rate != config_.rate) {
        stats_.latency = std::llround(static_cast<double>(stats_.latency) * config.rate / config_.rate);
        anchored_ = false;
        slewing_ = false;
        lowering_ = 0;
    } else if (config.baseLatency < config_.baseLatency) {
        // The graph needs less now: give back what the period took, never below the new base.
        const std::int64_t before = lowering_;
        lowering_ = std::clamp<std::int64_t>(lowering_ + config_.baseLatency - config.baseLatency, 0,
                                             std::max<std::int64_t>(stats_.latency - config.baseLatency, 0));
        if (lowering_ > before && haveLastBase_) note(Event::Kind::lower, lastBase_, lowering_);
    }
    graphChanged_ = true;
    config_ = config;
}

void FrameClock::jumped(double frames, bool xrun) {
    ++stats_.reanchors;
    jump_ = Jump{std::llround(frames), xrun};
}

double FrameClock::predicted(runloop::Clock::time_point t) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - anchorTime_).count();
    return anchorFrame_ + static_cast<double>(ns) * (config_.rate / 1e9);
}

void FrameClock::anchor(runloop::Clock::time_point t, double frame) {
    anchorTime_ = t;
    anchorFrame_ = frame;
    anchored_ = true;
    filtered_ = 0;
    farBefore_ = false;
    followingChange_ = false;
    lastObserved_ = t;
}

void FrameClock::track(runloop::Clock::time_point due, Frame observed, bool reported, bool runStart,
                       double gap) {
    if (!anchored_) {
        anchor(due, static_cast<double>(observed));
        firstAnchor_ = due;
        return;
    }
    const double expected = predicted(due);
    // The server's estimate, unwrapped next to ours.
    const double error = static_cast<double>(frameDiff(observed, wrapped(expected))) +
                         (std::llround(expected) - expected);
    const double deadBand = kDeadBandMs * config_.rate / 1000.0;
    const double jumpBound = kJumpMs * config_.rate / 1000.0;
    const bool far = std::abs(error) > jumpBound;
    // A reading further off than the lookahead reaches is believed only at a reported
    // discontinuity: anything else that far cannot be the server's clock.
    const bool withinReach = std::abs(error) <= static_cast<double>(config_.cap);
    const bool graphChange = due <= explainedUntil_;

    // A jump back by more than half the distance to the tick before would put this tick among
    // notes already queued: at a fast tempo, time would run backwards. Such a loss is steered
    // out instead (it only delays the notes meanwhile), unless it is past the lookahead cap.
    const bool mayJump = error >= 0 || -error <= gap / 2 || -error > static_cast<double>(config_.cap);
    // At a discontinuity even a small loss is taken: several below the dead band would add up
    // and be steered out as if they were a drift.
    const double stepBound = reported ? kReportedJumpMs * config_.rate / 1000.0 : deadBand;
    if (std::abs(error) > stepBound && ((reported && mayJump) || (runStart && withinReach))) {
        anchor(due, expected + error);
        if (!runStart) jumped(error, true);
        return;
    }
    // After a change of the period the server's count stands off from the grid: jackd restarts
    // its driver (the count falls behind by as long as the restart took, seen 20 to 110 ms with
    // a peer slow to take the new period) and its estimate settles over a second or more under
    // load; PipeWire's readings move by the difference of the periods. The peer hears frames, so
    // the grid is kept and the offset is slewed out like a drift, never taken in one step: a jump
    // taken once the readings settle lands in the middle of steady audio.
    if (graphChange) followingChange_ = true;
    const bool slewOnly = followingChange_ && withinReach;
    if (far && (mayJump || !withinReach) && !slewOnly) {
        // One reading far off is a hiccup of the estimate (a cycle woken very late); a second
        // one in a row, close to the first, is the server's count having moved, if a drift
        // already half-way there explains it.
        const bool explained = withinReach && std::abs(filtered_) > jumpBound / 2;
        if (farBefore_ && explained && std::abs(error - farError_) <= deadBand) {
            anchor(due, expected + error);
            jumped(error, false);
        } else {
            farBefore_ = true;
            farError_ = error;
        }
        return;
    }
    farBefore_ = false;

    const double dt = secondsBetween(lastObserved_, due);
    if (dt <= 0) return;
    lastObserved_ = due;
    filtered_ += (error - filtered_) * std::min(1.0, dt / kFilterSeconds);
    const double outside = std::copysign(std::max(0.0, std::abs(filtered_) - deadBand), filtered_);
    if (outside == 0) {
        slewing_ = false;
        if (!graphChange) followingChange_ = false;
        return;
    }
    // One frame per tick towards the server: no interval is off nominal by more than a frame.
    if (!slewing_) ++stats_.slews;
    slewing_ = true;
    const double step = outside > 0 ? 1.0 : -1.0;
    anchorFrame_ += step;
    filtered_ -= step;
    slewed_ = true;
    steered_ += step;
    const double elapsed = secondsBetween(firstAnchor_, due) * config_.rate;
    if (elapsed > 0) stats_.correctionPpm = steered_ / elapsed * 1e6;
}

void FrameClock::note(Event::Kind kind, Frame frame, std::int64_t amount, bool xrun) {
    if (events_.size() < kMaxEvents) events_.push_back({kind, frame, amount, xrun});
}

}  // namespace velmora::midilayer
