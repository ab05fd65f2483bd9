// Cost of one evaluation of the main view's body, and of one whole evaluation that brings the
// 128 cells (and the transport bar) in line with it. Prints figures; asserts nothing.
//
//   view_bench [iterations]     (default 2000)
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "toolkit/host.h"
#include "view/content_view.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double p50, p99, max;
};

Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    return {at(0.5), at(0.99), us.back()};
}

double since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    int qargc = 1;
    QApplication app(qargc, argv);

    using velmora::toolkit::Color;
    const velmora::ContentView view;
    velmora::toolkit::Host host([view] { return view.body(); }, "velmora");
    host.show();
    QCoreApplication::processEvents();
    const auto madeFirst = host.widgetsCreated();

    std::vector<double> bodyOnly, whole;
    bodyOnly.reserve(static_cast<std::size_t>(iterations));
    whole.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        auto t = Clock::now();
        const auto tree = view.body();
        bodyOnly.push_back(since(t));

        // One cell changes colour, as after a click: the whole body is evaluated and every
        // widget is compared with its description.
        const auto& cell = velmora::ContentView::cell(static_cast<std::size_t>(i % 8), i % 16 + 1);
        const auto& colour = view.*(cell.color);
        colour.set(colour.get() == Color::red ? Color::yellow : Color::red);
        t = Clock::now();
        host.evaluateNow();
        whole.push_back(since(t));
        QCoreApplication::processEvents();  // lets the repaint happen outside the measured span
    }

    const Figures b = figures(bodyOnly), w = figures(whole);
    std::printf("view_bench: %d evaluations of the main view (128 cells)\n", iterations);
    std::printf("  body only:                 p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", b.p50, b.p99, b.max);
    std::printf("  body + widgets brought in line: p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", w.p50, w.p99, w.max);
    std::printf("  widgets made by the first evaluation: %llu\n", static_cast<unsigned long long>(madeFirst));
    std::printf("  widgets made by the %d later evaluations: %llu\n", iterations,
                static_cast<unsigned long long>(host.widgetsCreated() - madeFirst));
    return 0;
}
