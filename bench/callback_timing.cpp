// The output callback's longest run in the worst case the program meets: the engine at
// 15000 BPM (a step every millisecond) with every cell on, its main loop stalled once for
// 240 ms, after which the timer makes up every missed step at once and the callback takes
// them all in one cycle. Prints the longest run against the period; asserts nothing.
// Usage: callback_timing [seconds, default 3]
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/voices.h"
#include "midi/timing_report.h"
#include "tests/support/jack_test_support.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    velmora::testsupport::JackWithRecorder jack;
    if (!jack.ready()) {
        std::fprintf(stderr, "callback_timing: %s\n", jack.problem().c_str());
        return 1;
    }
    QCoreApplication app(argc, argv);
    for (const auto& voice : velmora::voices)
        for (int step = 1; step <= velmora::stepsPerBar; ++step)
            velmora::pattern()[std::string(voice.prefix) + std::to_string(step)] = "1";
    velmora::output() = velmora::out().get(velmora::midilayer::portIdFor(jack.recorder->fullName("in")));
    if (!velmora::output()) {
        std::fprintf(stderr, "callback_timing: the peer is not in the output map\n");
        return 1;
    }
    QTimer stall;
    stall.setSingleShot(true);
    QObject::connect(&stall, &QTimer::timeout, [] { std::this_thread::sleep_for(240ms); });
    QTimer stop;
    stop.setSingleShot(true);
    QObject::connect(&stop, &QTimer::timeout, [] { QCoreApplication::quit(); });
    velmora::transport("Start", 15000);
    stall.start(1000ms);
    stop.start(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    QCoreApplication::exec();
    velmora::transport("Stop", 15000);

    const auto timing = velmora::midi()->timing();
    const double periodUs = 1e6 * 256 / jack.rate;
    std::printf("15000 BPM, every cell on, one 240 ms stall, %.1f s, JACK dummy driver %u Hz, 256 frames\n",
                seconds, jack.rate);
    std::printf("  callback's longest run: %lld us wall, %lld us on the CPU (%.1f%% and %.1f%% of a %.0f us period;"
                " target under 10%%)\n",
                static_cast<long long>(timing.callbackMaxUs), static_cast<long long>(timing.callbackCpuMaxUs),
                100.0 * timing.callbackMaxUs / periodUs, 100.0 * timing.callbackCpuMaxUs / periodUs, periodUs);
    std::printf("  ticks %llu, latency raises %llu, moved ticks %llu, grid points skipped %llu\n",
                static_cast<unsigned long long>(timing.clock.ticks),
                static_cast<unsigned long long>(timing.clock.latencyRaises),
                static_cast<unsigned long long>(timing.clock.ticksMoved),
                static_cast<unsigned long long>(timing.skippedTicks));
    std::printf("  late events %llu, dropped events %llu\n", static_cast<unsigned long long>(timing.lateEvents),
                static_cast<unsigned long long>(timing.droppedEvents));
    velmora::output().reset();
    velmora::midi().reset();
    return 0;
}
