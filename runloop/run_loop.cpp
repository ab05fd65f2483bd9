/*
 * Holds the main-loop switch, the timers a loop keeps alive, and a loop whose clock moves by hand.
 * Arming a virtual alarm puts it in a set ordered by due time, then sequence number; advancing
 * takes entries from the front, moves the clock and runs their actions. Alarms check the loop's
 * token before touching that set.
 */
#include "runloop/run_loop.h"

#include "runloop/timer.h"

namespace velmora::runloop {

namespace {
RunLoop* installed = nullptr;
}  // namespace

RunLoop::RunLoop() : token_(std::make_shared<RunLoop*>(this)) {}

RunLoop::~RunLoop() {
    // Expire the token first: timers released below must not call back into a dying loop.
    token_.reset();
    // The member is emptied before its timers die. A virtual loop's queue is already destroyed at
    // this point; the expired token keeps the alarms' cancel() off it.
    auto timers = std::move(retained_);
    timers.clear();
}

void RunLoop::retain(std::shared_ptr<Timer> timer) {
    const Timer* key = timer.get();
    retained_[key] = std::move(timer);
}

// Hands the loop's reference to the caller, so a timer can leave the map during its own call and
// outlive that call.
std::shared_ptr<Timer> RunLoop::release(const Timer* timer) {
    auto it = retained_.find(timer);
    if (it == retained_.end()) return nullptr;
    auto held = std::move(it->second);
    retained_.erase(it);
    return held;
}

RunLoop& mainRunLoop() { return installed ? *installed : qtRunLoop(); }

void setMainRunLoop(RunLoop* loop) { installed = loop; }

ScopedMainRunLoop::ScopedMainRunLoop(RunLoop& loop) : previous_(installed) { installed = &loop; }

ScopedMainRunLoop::~ScopedMainRunLoop() { installed = previous_; }

// ---- virtual loop ----

class VirtualAlarm final : public Alarm {
public:
    VirtualAlarm(std::weak_ptr<RunLoop*> token, VirtualRunLoop* loop, std::function<void()> action)
        : token_(std::move(token)),
          loop_(loop),
          action_(std::make_shared<std::function<void()>>(std::move(action))) {}
    ~VirtualAlarm() override { cancel(); }

    void setAt(Clock::time_point due) override {
        if (token_.expired()) return;
        cancel();
        key_ = {due, loop_->nextSeq_++};
        loop_->queue_.insert({key_, this});
        armed_ = true;
    }

    void cancel() override {
        if (!armed_ || token_.expired()) return;
        loop_->queue_.erase({key_, this});
        armed_ = false;
    }

    void fire() {
        armed_ = false;
        // The action may re-arm, cancel or even destroy this alarm: it runs from a copy of its
        // handle and nothing of the alarm is touched afterwards.
        auto action = action_;
        (*action)();
    }

private:
    std::weak_ptr<RunLoop*> token_;
    VirtualRunLoop* loop_;
    std::shared_ptr<std::function<void()>> action_;
    VirtualRunLoop::Key key_{};
    bool armed_ = false;
};

VirtualRunLoop::VirtualRunLoop() : now_(Clock::now()) {}

VirtualRunLoop::~VirtualRunLoop() = default;

std::unique_ptr<Alarm> VirtualRunLoop::createAlarm(std::function<void()> action) {
    return std::make_unique<VirtualAlarm>(token(), this, std::move(action));
}

void VirtualRunLoop::advanceBy(Clock::duration d) { advanceTo(now_ + d); }

void VirtualRunLoop::advanceBy(double seconds) {
    advanceBy(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

void VirtualRunLoop::advanceTo(Clock::time_point t) {
    while (!queue_.empty() && queue_.begin()->first.first <= t) {
        auto [key, alarm] = *queue_.begin();
        // Taken out before it fires, since the action may arm this alarm again or destroy it.
        queue_.erase(queue_.begin());
        // After a stall the clock may be past the due time and must not go back: from 0, with an
        // alarm due at 10 ms, stall(30 ms) then advancing 5 ms runs it at 30 and ends at 35.
        if (key.first > now_) now_ = key.first;
        alarm->fire();
    }
    if (t > now_) now_ = t;
}

void VirtualRunLoop::stall(Clock::duration d) { now_ += d; }

}  // namespace velmora::runloop
