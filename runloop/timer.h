#pragma once
// Timers on the main run loop that call an operation of a target object.
//
// A scheduled timer holds its target (shared ownership) until it is invalidated or, one-shot,
// has fired. A repeating timer keeps phase: tick k is due at start + k * interval. A tick the
// loop wakes late for still fires, with its own due time, and so does every later one already
// due, one after another: a stall loses no step. Only a stall past kMaxLookahead skips: the
// timer then fires once, for the latest grid point passed, and goes on on the same grid.
// While a tick runs, runloop::logicalNow() is that tick's due time and runloop::logicalRun()
// names the timer.
#include <chrono>
#include <functional>
#include <memory>

#include "runloop/logical_clock.h"

namespace velmora::runloop {

class RunLoop;  // see run_loop.h: the Qt main loop, or a virtual loop in tests

class Timer : public std::enable_shared_from_this<Timer> {
public:
    // Plain construction: an idle timer that was never scheduled.
    Timer();
    ~Timer();

    // Schedules on the current main run loop; first firing one interval from now. An interval
    // that is not positive is taken as 0.1 ms.
    template <class T>
    static std::shared_ptr<Timer> scheduled(double intervalSeconds, std::shared_ptr<T> target,
                                            void (T::*operation)(), bool repeats) {
        T* raw = target.get();
        return scheduleCall(intervalSeconds, std::shared_ptr<void>(std::move(target)),
                            [raw, operation] { (raw->*operation)(); }, repeats);
    }

    static std::shared_ptr<Timer> scheduleCall(double intervalSeconds, std::shared_ptr<void> target,
                                               std::function<void()> call, bool repeats);

    // Never fires again and lets go of its target. Harmless when idle or done.
    void invalidate();
    bool isValid() const;

private:
    void fire();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::runloop
