// The real Qt main loop: timers fire for real. Counts firings only, never durations.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include "runloop/run_loop.h"
#include "runloop/timer.h"

namespace velmora::runloop {
namespace {

using namespace std::chrono_literals;

struct Ticks {
    std::vector<Clock::time_point> dues;
    std::function<void()> inside;
    void tick() {
        dues.push_back(logicalNow());
        if (inside) inside();
    }
};

// Runs the Qt loop until `done` or a generous guard elapses (the guard is not a measurement).
template <class Pred>
bool spinUntil(Pred done) {
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(20s);
    while (!done() && guard.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

TEST(QtTimer, RepeatingTimerFiresForRealOnItsGrid) {
    int argc = 1;
    char name[] = "qt_timer_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    auto ticks = std::make_shared<Ticks>();
    std::weak_ptr<Ticks> watch = ticks;
    auto timer = Timer::scheduled(0.01, ticks, &Ticks::tick, true);
    ASSERT_TRUE(spinUntil([&] { return ticks->dues.size() >= 5; }));
    timer->invalidate();
    for (std::size_t k = 1; k < ticks->dues.size(); ++k)  // logical times sit on the grid
        EXPECT_EQ((ticks->dues[k] - ticks->dues[0]) % 10ms, 0ns);
    ticks.reset();
    EXPECT_TRUE(watch.expired());

    // A one-shot timer nobody else holds fires once and drops itself from inside its firing.
    int once = 0;
    Timer::scheduleCall(0.001, nullptr, [&] { ++once; }, false);
    ASSERT_TRUE(spinUntil([&] { return once == 1; }));

    // Invalidating and dropping a repeating timer inside its own call.
    auto again = std::make_shared<Ticks>();
    auto repeating = Timer::scheduled(0.001, again, &Ticks::tick, true);
    again->inside = [&] { repeating->invalidate(); repeating.reset(); };
    ASSERT_TRUE(spinUntil([&] { return !repeating; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(again->dues.size(), 1u);
    EXPECT_EQ(once, 1);
}

}  // namespace
}  // namespace velmora::runloop
