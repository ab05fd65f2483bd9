// Timer semantics on the virtual loop: the same grid and ownership logic the real loop uses.
#include <gtest/gtest.h>

#include <vector>

#include "runloop/run_loop.h"
#include "runloop/timer.h"

namespace velmora::runloop {
namespace {

using namespace std::chrono_literals;

struct Counter {
    int calls = 0;
    std::vector<Clock::time_point> dues;  // logicalNow() seen by each call
    std::vector<Clock::time_point> ranAt;  // loop time at each call
    RunLoop* loop = nullptr;
    std::function<void()> inside;
    void tick() {
        ++calls;
        dues.push_back(logicalNow());
        ranAt.push_back(loop->now());
        if (inside) inside();
    }
};

class VirtualTimerTest : public ::testing::Test {
protected:
    VirtualRunLoop loop;
    ScopedMainRunLoop installed{loop};
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    Clock::time_point start = loop.now();

    void SetUp() override { counter->loop = &loop; }

    std::shared_ptr<Timer> every(double seconds, bool repeats = true) {
        return Timer::scheduled(seconds, counter, &Counter::tick, repeats);
    }
};

TEST_F(VirtualTimerTest, FirstFiringComesOneIntervalAfterScheduling) {
    auto timer = every(0.125);
    loop.advanceBy(125ms - 1ns);
    EXPECT_EQ(counter->calls, 0);
    loop.advanceBy(1ns);
    ASSERT_EQ(counter->calls, 1);
    EXPECT_EQ(counter->dues[0], start + 125ms);
    EXPECT_TRUE(timer->isValid());
    timer->invalidate();
}

TEST_F(VirtualTimerTest, RepeatingTimerKeepsPhaseOnItsGrid) {
    // 0.166 s is not a whole number of clock ticks' worth of rounding trouble: tick k must still
    // be due at exactly start + k * interval, not at an accumulated sum.
    auto timer = every(0.166);
    loop.advanceBy(1000 * 166ms);
    ASSERT_EQ(counter->calls, 1000);
    for (int k = 1; k <= 1000; ++k) {
        EXPECT_EQ(counter->dues[k - 1], start + k * 166ms) << "tick " << k;
        EXPECT_EQ(counter->ranAt[k - 1], counter->dues[k - 1]);
    }
    timer->invalidate();
}

// The loop stalls from 200 ms on (after ticks 1 and 2 of a 100 ms timer) for `stall`, either
// busy between ticks or inside the call of tick 2. Within the lookahead every missed tick still
// fires, at once and with its own due time; past it, one firing carries the latest grid point
// passed. Either way the timer then goes on on the same grid.
struct StallCase {
    const char* name;
    std::chrono::milliseconds stall;
    bool insideTheCall;
    std::vector<int> dues;  // ms, of every firing up to 1000 ms
    std::vector<int> ranAt;
    std::uint64_t skipped;  // grid points passed over
};

TEST_F(VirtualTimerTest, StallsMakeUpMissedTicksWithinTheLookaheadAndSkipPastIt) {
    const std::vector<StallCase> cases = {
        {"short stall", 120ms, false, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000},
         {100, 200, 320, 400, 500, 600, 700, 800, 900, 1000}, 0},
        {"stall of the whole lookahead", 250ms, false, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000},
         {100, 200, 450, 450, 500, 600, 700, 800, 900, 1000}, 0},
        {"stall past the lookahead", 380ms, false, {100, 200, 500, 600, 700, 800, 900, 1000},
         {100, 200, 580, 600, 700, 800, 900, 1000}, 2},
        {"slow call", 230ms, true, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000},
         {100, 200, 430, 430, 500, 600, 700, 800, 900, 1000}, 0},
        {"very slow call", 400ms, true, {100, 200, 600, 700, 800, 900, 1000},
         {100, 200, 600, 700, 800, 900, 1000}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualRunLoop own;
        ScopedMainRunLoop here{own};
        auto seen = std::make_shared<Counter>();
        seen->loop = &own;
        const auto origin = own.now();
        if (c.insideTheCall)
            seen->inside = [&] {
                if (seen->calls == 2) own.stall(c.stall);
            };
        const auto skippedBefore = skippedTicks();
        auto timer = Timer::scheduled(0.1, seen, &Counter::tick, true);
        own.advanceBy(200ms);
        if (!c.insideTheCall) own.stall(c.stall);
        own.advanceTo(origin + 1000ms);
        std::vector<int> dues, ranAt;
        for (auto t : seen->dues) dues.push_back(int((t - origin) / 1ms));
        for (auto t : seen->ranAt) ranAt.push_back(int((t - origin) / 1ms));
        EXPECT_EQ(dues, c.dues);
        EXPECT_EQ(ranAt, c.ranAt);
        EXPECT_EQ(skippedTicks() - skippedBefore, c.skipped);
        timer->invalidate();
    }
}

TEST_F(VirtualTimerTest, EachRepeatingTimerIsARunOfItsOwn) {
    std::vector<std::uint64_t> runs;
    auto record = std::make_shared<std::function<void()>>([&] { runs.push_back(logicalRun()); });
    auto a = Timer::scheduleCall(0.1, record, [&] { (*record)(); }, true);
    loop.advanceBy(200ms);
    a->invalidate();
    auto b = Timer::scheduleCall(0.1, record, [&] { (*record)(); }, true);
    loop.advanceBy(100ms);
    b->invalidate();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_NE(runs[0], 0u);
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_NE(runs[2], runs[0]);
    EXPECT_EQ(logicalRun(), 0u);
}

TEST_F(VirtualTimerTest, OneShotFiresOnceAndLetsGoOfItsTarget) {
    std::weak_ptr<Counter> watch = counter;
    auto timer = every(1000.0, false);
    counter.reset();  // only the timer holds the target now
    ASSERT_FALSE(watch.expired());
    loop.advanceBy(1000s);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(timer->isValid());
    loop.advanceBy(5000s);
    EXPECT_EQ(loop.armedAlarms(), 0u);
}

TEST_F(VirtualTimerTest, OneShotCallSeesItsTargetAliveAndRuns) {
    int seen = 0;
    counter->inside = [&] { seen = counter->calls; };
    auto timer = every(1000.0, false);
    loop.advanceBy(3000s);
    EXPECT_EQ(seen, 1);
}

TEST_F(VirtualTimerTest, InvalidateStopsFiringAndLetsGoOfTarget) {
    std::weak_ptr<Counter> watch = counter;
    auto timer = every(0.125);
    loop.advanceBy(250ms);
    ASSERT_EQ(counter->calls, 2);
    counter.reset();
    timer->invalidate();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(timer->isValid());
    loop.advanceBy(10s);
    EXPECT_EQ(loop.armedAlarms(), 0u);
}

TEST_F(VirtualTimerTest, InvalidateFromInsideItsOwnCallKeepsTargetForTheCall) {
    std::weak_ptr<Counter> watch = counter;
    std::shared_ptr<Timer> timer = every(0.1);
    bool aliveAfterInvalidate = false;
    Counter* target = counter.get();
    target->inside = [&, target] {
        if (target->calls == 3) {
            timer->invalidate();
            timer.reset();  // the timer is now held only by the firing in progress
            aliveAfterInvalidate = !watch.expired() && target->calls == 3;
        }
    };
    counter.reset();  // only the timer holds the target
    loop.advanceBy(1s);
    EXPECT_TRUE(aliveAfterInvalidate);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(loop.retainedCount(), 0u);
    EXPECT_EQ(loop.armedAlarms(), 0u);
}

TEST_F(VirtualTimerTest, IdleAndFinishedTimersInvalidateHarmlessly) {
    auto idle = std::make_shared<Timer>();
    EXPECT_FALSE(idle->isValid());
    idle->invalidate();
    idle->invalidate();
    auto once = every(0.01, false);
    loop.advanceBy(20ms);
    once->invalidate();
    EXPECT_EQ(counter->calls, 1);
}

TEST_F(VirtualTimerTest, LoopKeepsAScheduledTimerWhoseHandleWasDropped) {
    every(0.05, false);
    every(0.1);
    EXPECT_EQ(loop.retainedCount(), 2u);
    loop.advanceBy(300ms);
    EXPECT_EQ(counter->calls, 1 + 3);
    EXPECT_EQ(loop.retainedCount(), 1u);  // the one-shot is done, the repeating one goes on
}

TEST_F(VirtualTimerTest, TimersFireInDueOrder) {
    std::vector<int> order;
    auto a = Timer::scheduleCall(0.3, nullptr, [&] { order.push_back(3); }, false);
    auto b = Timer::scheduleCall(0.1, nullptr, [&] { order.push_back(1); }, false);
    auto c = Timer::scheduleCall(0.2, nullptr, [&] { order.push_back(2); }, true);
    loop.advanceBy(450ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 2}));
    c->invalidate();
}

TEST_F(VirtualTimerTest, IntervalThatIsNotPositiveStillAdvances) {
    for (double seconds : {0.0, -1.0}) {
        counter->calls = 0;
        auto timer = every(seconds);
        loop.advanceBy(1ms);  // must return; 0.1 ms steps give 10 ticks
        EXPECT_EQ(counter->calls, 10) << seconds;
        timer->invalidate();
    }
}

TEST(VirtualRunLoop, TimerThatOutlivesItsLoopStaysHarmless) {
    std::shared_ptr<Timer> timer;
    auto target = std::make_shared<int>(0);
    std::weak_ptr<int> watch = target;
    {
        VirtualRunLoop loop;
        ScopedMainRunLoop installed{loop};
        timer = Timer::scheduleCall(0.1, target, [] {}, true);
        target.reset();
    }
    timer->invalidate();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmora::runloop
