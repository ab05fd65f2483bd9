// How late the main-loop timer fires, and whether it keeps its phase, with the loop busy 5 ms in
// every 40 ms. Prints figures for our re-armed timer and, for contrast, Qt's own repeating timer.
// Usage: timer_bench [seconds per run, default 10]
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_stats.h"
#include "runloop/run_loop.h"
#include "runloop/timer.h"

using namespace std::chrono_literals;
using velmora::runloop::Clock;

using velmora::bench::MainLoopLoad;
using velmora::bench::percentile;

namespace {

constexpr auto interval = 125ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Lateness of each firing against the ideal grid start + k * interval, k = 1, 2, ...
void report(const char* name, Clock::time_point start, const std::vector<Clock::time_point>& fired) {
    std::vector<double> late;
    std::vector<double> t, y;
    for (std::size_t i = 0; i < fired.size(); ++i) {
        // The grid point at or before the firing (a timer that skips after a stall skips points).
        auto k = (fired[i] - start) / interval;
        auto lateness = fired[i] - (start + k * interval);
        late.push_back(ms(lateness));
        t.push_back(ms(fired[i] - start) / 1000.0);
        y.push_back(ms(fired[i] - start - (i + 1) * interval));  // phase against tick count
    }
    // Least-squares slope of phase against time: drift.
    double n = double(t.size()), st = 0, sy = 0, stt = 0, sty = 0;
    for (std::size_t i = 0; i < t.size(); ++i) st += t[i], sy += y[i], stt += t[i] * t[i], sty += t[i] * y[i];
    const double slope = n > 1 ? (n * sty - st * sy) / (n * stt - st * st) : 0;  // ms per s
    std::printf("%-28s firings %4zu  lateness ms p50 %.3f p99 %.3f max %.3f  phase drift %.1f ppm"
                "  (phase at end %.3f ms)\n",
                name, fired.size(), percentile(late, 0.5), percentile(late, 0.99),
                late.empty() ? 0.0 : *std::max_element(late.begin(), late.end()), slope * 1000.0,
                y.empty() ? 0.0 : y.back());
}

void runFor(Clock::duration span) {
    QTimer stop;
    stop.setSingleShot(true);
    stop.setTimerType(Qt::PreciseTimer);
    QObject::connect(&stop, &QTimer::timeout, [] { QCoreApplication::quit(); });
    stop.start(std::chrono::duration_cast<std::chrono::milliseconds>(span));
    QCoreApplication::exec();
}

void ours(Clock::duration span, bool busy) {
    MainLoopLoad load(busy);
    std::vector<Clock::time_point> fired;
    fired.reserve(1024);
    const auto start = Clock::now();
    auto timer = velmora::runloop::Timer::scheduleCall(
        std::chrono::duration<double>(interval).count(), nullptr, [&] { fired.push_back(Clock::now()); }, true);
    runFor(span);
    timer->invalidate();
    report(busy ? "re-armed timer, busy loop" : "re-armed timer, idle loop", start, fired);
}

void qtRepeating(Clock::duration span, bool busy) {
    MainLoopLoad load(busy);
    std::vector<Clock::time_point> fired;
    fired.reserve(1024);
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] { fired.push_back(Clock::now()); });
    const auto start = Clock::now();
    timer.start(interval);
    runFor(span);
    report(busy ? "Qt repeating, busy loop" : "Qt repeating, idle loop", start, fired);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::printf("timer at %lld ms for %.1f s per run\n", static_cast<long long>(interval.count()), seconds);
    ours(span, false);
    ours(span, true);
    qtRepeating(span, false);
    qtRepeating(span, true);
    return 0;
}
