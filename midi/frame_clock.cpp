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
    Tick tick{static_cast<Frame>(mapped + stats_.latency), false, static_cast<std::uint32_t>(stats_.ticks)};
    const std::int64_t late =
        static_cast<std::int64_t>(frameDiff(source.frameNow(), tick.base)) + minAhead;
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
    }
    if (raised > 0) {
        ++stats_.latencyRaises;
        note(Event::Kind::raise, tick.base, raised);
    }
    if (tick.moved) {
        const std::int64_t movedBy = frameDiff(tick.base, static_cast<Frame>(mapped + stats_.latency));
        note(Event::Kind::move, tick.base, movedBy);
    }
    if (jump_) note(Event::Kind::reanchor, tick.base, jump_->frames, jump_->xrun);
    return tick;
}

void FrameClock::reconfigure(const Config& config) {
    if (config.rate != config_.rate) {
        stats_.latency = std::llround(static_cast<double>(stats_.latency) * config.rate / config_.rate);
        anchored_ = false;
        slewing_ = false;
    }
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
    const bool far = std::abs(error) > kJumpMs * config_.rate / 1000.0;

    // A jump back by more than half the distance to the tick before would put this tick among
    // notes already queued: at a fast tempo, time would run backwards. Such a loss is steered
    // out instead (it only delays the notes meanwhile), unless it is past the lookahead cap.
    const bool mayJump = error >= 0 || -error <= gap / 2 || -error > static_cast<double>(config_.cap);
    // At a discontinuity even a small loss is taken: several below the dead band would add up
    // and be steered out as if they were a drift.
    const double stepBound = reported ? kReportedJumpMs * config_.rate / 1000.0 : deadBand;
    if ((reported || runStart) && std::abs(error) > stepBound && (mayJump || runStart)) {
        anchor(due, expected + error);
        if (!runStart) jumped(error, true);
        return;
    }
    if (far && mayJump) {
        // One reading far off is a hiccup of the estimate (a cycle woken very late); a second
        // one in a row is the server's count having moved.
        if (farBefore_) {
            anchor(due, expected + error);
            jumped(error, false);
        } else {
            farBefore_ = true;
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
