#include "runloop/timer.h"

#include <algorithm>

#include "runloop/run_loop.h"

namespace velmora::runloop {

namespace {
constexpr std::chrono::nanoseconds minimumInterval{100'000};
std::uint64_t lastRun = 0;  // main thread only
}

struct Timer::Impl {
    std::weak_ptr<RunLoop*> loop;
    std::unique_ptr<Alarm> alarm;
    Clock::time_point start{};
    Clock::duration interval{};
    std::int64_t next = 1;  // index of the next tick on the grid start + k * interval
    std::uint64_t run = 0;
    std::shared_ptr<void> target;
    std::shared_ptr<std::function<void()>> call;
    bool repeats = false;
    bool valid = false;

    Clock::time_point dueOf(std::int64_t k) const { return start + k * interval; }
};

Timer::Timer() : impl_(std::make_unique<Impl>()) {}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::scheduleCall(double intervalSeconds, std::shared_ptr<void> target,
                                           std::function<void()> call, bool repeats) {
    RunLoop& loop = mainRunLoop();
    auto timer = std::make_shared<Timer>();
    Impl& d = *timer->impl_;

    Clock::duration interval = minimumInterval;
    if (intervalSeconds > 0.0)  // also false for NaN
        interval = std::max<Clock::duration>(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(intervalSeconds)),
            minimumInterval);
    d.loop = loop.token();
    d.start = loop.now();
    d.interval = interval;
    d.target = std::move(target);
    d.call = std::make_shared<std::function<void()>>(std::move(call));
    d.repeats = repeats;
    d.run = ++lastRun;
    d.valid = true;
    Timer* raw = timer.get();
    d.alarm = loop.createAlarm([raw] { raw->fire(); });
    loop.retain(timer);
    d.alarm->setAt(d.dueOf(1));
    return timer;
}

void Timer::fire() {
    auto self = shared_from_this();
    Impl& d = *impl_;
    auto loopToken = d.loop.lock();
    if (!d.valid || !loopToken) return;
    RunLoop& loop = **loopToken;

    // A missed tick within the lookahead still fires, with its own due time, and the alarm is
    // re-armed for the next one, which is then due at once: the MIDI layer stamps each on its
    // grid point. Past the lookahead they could no longer sound in time: fire once for the latest
    // grid point passed instead of making them up in a burst.
    const Clock::time_point now = loop.now();
    std::int64_t k = d.next;
    if (now - d.dueOf(k) > kMaxLookahead) {
        k = std::max<std::int64_t>(k, (now - d.start) / d.interval);
        countSkippedTicks(static_cast<std::uint64_t>(k - d.next));
    }
    const Clock::time_point due = d.dueOf(k);
    d.next = k + 1;

    // Keep target and call alive for the span of the call, whatever the call does to this timer.
    auto target = d.target;
    auto call = d.call;
    std::shared_ptr<Timer> heldByLoop;
    if (!d.repeats) {
        d.valid = false;
        d.target.reset();
        d.call.reset();
        heldByLoop = loop.release(this);
    }
    {
        LogicalTimeScope scope(due, d.run);
        (*call)();
    }
    if (d.valid) d.alarm->setAt(d.dueOf(d.next));
}

void Timer::invalidate() {
    Impl& d = *impl_;
    if (!d.valid) return;
    d.valid = false;
    if (d.alarm) d.alarm->cancel();
    // Released at the end of this call, target last; the loop's hold may be the last one on us.
    auto target = std::move(d.target);
    auto call = std::move(d.call);
    std::shared_ptr<Timer> heldByLoop;
    if (auto loopToken = d.loop.lock()) heldByLoop = (*loopToken)->release(this);
}

bool Timer::isValid() const { return impl_->valid; }

}  // namespace velmora::runloop
