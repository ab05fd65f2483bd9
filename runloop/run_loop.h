#pragma once
// The main run loop as the timers see it: a clock and alarms that call back on the loop.
//
// Two loops exist: the Qt main event loop (the default) and a virtual loop whose time a test
// advances by hand. Timer::scheduled/scheduleCall use whichever is installed as the main loop.
// Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "runloop/logical_clock.h"

namespace velmora::runloop {

class Timer;

// A one-shot wake-up on a loop, re-armable. Destroying it disarms it.
class Alarm {
public:
    virtual ~Alarm() = default;
    // Calls the alarm's action once, on the loop, when the loop's time reaches `due`
    // (at once if it already has). Re-arming replaces the previous due time.
    virtual void setAt(Clock::time_point due) = 0;
    virtual void cancel() = 0;
};

class RunLoop {
public:
    RunLoop();
    virtual ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    virtual Clock::time_point now() const = 0;
    virtual std::unique_ptr<Alarm> createAlarm(std::function<void()> action) = 0;

    // Like a platform run loop, the loop keeps every scheduled timer alive until it is
    // invalidated or done, whether or not anyone else still holds it.
    void retain(std::shared_ptr<Timer> timer);
    std::shared_ptr<Timer> release(const Timer* timer);
    std::size_t retainedCount() const { return retained_.size(); }

    // Expires when the loop goes away, so that a timer that outlives a (test) loop stays harmless.
    std::weak_ptr<RunLoop*> token() const { return token_; }

private:
    std::shared_ptr<RunLoop*> token_;
    std::unordered_map<const Timer*, std::shared_ptr<Timer>> retained_;
};

// The loop that timers schedule on: the installed one, else the Qt main loop.
RunLoop& mainRunLoop();
// nullptr goes back to the Qt main loop.
void setMainRunLoop(RunLoop* loop);

// The Qt main event loop. Needs a QCoreApplication (or QApplication) to fire.
RunLoop& qtRunLoop();

// A loop whose time moves only when the test says so. Due alarms run in due-time order (ties in
// the order they were armed), each with now() at its due time.
class VirtualRunLoop final : public RunLoop {
public:
    VirtualRunLoop();
    ~VirtualRunLoop() override;

    Clock::time_point now() const override { return now_; }
    std::unique_ptr<Alarm> createAlarm(std::function<void()> action) override;

    // Runs everything due up to now + d / up to t, then leaves now() at the end of the span.
    void advanceBy(Clock::duration d);
    void advanceBy(double seconds);
    void advanceTo(Clock::time_point t);
    // The loop was busy: time moves on and nothing runs. The next advance finds the work late.
    void stall(Clock::duration d);

    std::size_t armedAlarms() const { return queue_.size(); }

private:
    friend class VirtualAlarm;
    using Key = std::pair<Clock::time_point, std::uint64_t>;
    Clock::time_point now_;
    std::uint64_t nextSeq_ = 0;
    std::set<std::pair<Key, class VirtualAlarm*>> queue_;
};

// Installs a loop as the main loop for a scope, then puts back the previous one.
class ScopedMainRunLoop {
public:
    explicit ScopedMainRunLoop(RunLoop& loop);
    ~ScopedMainRunLoop();
    ScopedMainRunLoop(const ScopedMainRunLoop&) = delete;
    ScopedMainRunLoop& operator=(const ScopedMainRunLoop&) = delete;

private:
    RunLoop* previous_;
};

}  // namespace velmora::runloop
