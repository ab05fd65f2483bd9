#pragma once
// Small helpers shared by the benchmarks.
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <vector>

namespace velmora::bench {

// The value at fraction p (0..1) of the sorted values; 0 for none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Keeps the main loop busy for 5 ms in every 40 ms (a repaint, say), when switched on.
struct MainLoopLoad {
    QTimer timer;
    explicit MainLoopLoad(bool on) {
        if (!on) return;
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (std::chrono::steady_clock::now() < until) {
            }
        });
        timer.start(std::chrono::milliseconds(40));
    }
};

}  // namespace velmora::bench
