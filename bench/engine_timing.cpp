// The engine driven without a window at 120 BPM into a recording JACK peer on a private server:
// how far each note-on lands from the ideal sixteenth-note grid, how the grid drifts, how far
// each note-off trails its note-on, and how many events were late or dropped. Once with an idle
// main loop, once with the loop busy 5 ms in every 40 ms. Prints figures; asserts nothing.
// Usage: engine_timing [seconds per run, default 60]
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_stats.h"
#include "engine/engine.h"
#include "runloop/logical_clock.h"
#include "tests/support/jack_test_support.h"

using namespace std::chrono_literals;
using velmora::runloop::Clock;
using velmora::testsupport::Recorded;

using velmora::bench::MainLoopLoad;
using velmora::bench::percentile;

namespace {

void play(Clock::duration span, bool busy) {
    MainLoopLoad load(busy);
    QTimer stop;
    stop.setSingleShot(true);
    stop.setTimerType(Qt::PreciseTimer);
    QObject::connect(&stop, &QTimer::timeout, [] { QCoreApplication::quit(); });
    velmora::transport("Start", 120);
    stop.start(std::chrono::duration_cast<std::chrono::milliseconds>(span));
    QCoreApplication::exec();
    velmora::transport("Stop", 120);
}

void report(const char* name, const std::vector<Recorded>& events, double rate, std::uint64_t late,
            std::uint64_t dropped) {
    std::vector<double> on, off;
    for (const Recorded& e : events) {
        if (e.bytes.size() != 3 || e.bytes[1] != 36) continue;
        if (e.bytes[0] == 0x90) on.push_back(e.frame);
        if (e.bytes[0] == 0x80) off.push_back(e.frame);
    }
    const double step = 0.125 * rate;  // frames per sixteenth at 120 BPM
    // The ideal grid is anchored where most onsets sit (the median offset), so one late onset,
    // such as the very first send that opens the connection, shows as an outlier instead of
    // shifting every other onset.
    std::vector<double> offsets;
    for (std::size_t k = 0; k < on.size(); ++k) offsets.push_back(on[k] - double(k) * step);
    const double anchor = percentile(offsets, 0.5);
    std::vector<double> absDev;
    for (double o : offsets) absDev.push_back(std::fabs(o - anchor));
    // Drift: the median slope between onsets half a run apart, robust to single outliers.
    std::vector<double> slopes;
    const std::size_t lag = on.size() / 2;
    for (std::size_t k = 0; lag > 0 && k + lag < on.size(); ++k)
        slopes.push_back((offsets[k + lag] - offsets[k]) / double(lag));
    const double slope = percentile(slopes, 0.5);
    // Jitter: what is left once that drift is taken out (peer clock against system clock).
    std::vector<double> jitter;
    for (std::size_t k = 0; k < offsets.size(); ++k) jitter.push_back(offsets[k] - slope * double(k));
    const double centre = percentile(jitter, 0.5);
    for (double& j : jitter) j = std::fabs(j - centre);
    std::vector<double> delay;
    for (std::size_t i = 0; i < std::min(on.size(), off.size()); ++i) delay.push_back(off[i] - on[i]);

    const double us = 1e6 / rate;
    std::printf("%s\n", name);
    std::printf("  note-ons %zu, note-offs %zu (ideal grid %.0f frames per step)\n", on.size(), off.size(), step);
    std::printf("  onset deviation |frames|: p50 %.0f p99 %.0f max %.0f   |us|: p50 %.1f p99 %.1f max %.1f\n",
                percentile(absDev, 0.5), percentile(absDev, 0.99), percentile(absDev, 1.0),
                percentile(absDev, 0.5) * us, percentile(absDev, 0.99) * us, percentile(absDev, 1.0) * us);
    std::printf("  drift %.2f ppm; jitter around the drift line |frames|: p50 %.0f p99 %.0f max %.0f\n",
                slope / step * 1e6, percentile(jitter, 0.5), percentile(jitter, 0.99), percentile(jitter, 1.0));
    if (!delay.empty())
        std::printf("  note-off delay frames: min %.0f max %.0f (exact: %.0f)\n",
                    *std::min_element(delay.begin(), delay.end()),
                    *std::max_element(delay.begin(), delay.end()), std::round(0.25 * rate));
    std::printf("  late events %llu, dropped events %llu\n", static_cast<unsigned long long>(late),
                static_cast<unsigned long long>(dropped));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    velmora::testsupport::JackWithRecorder jack;
    if (!jack.ready()) {
        std::fprintf(stderr, "engine_timing: %s\n", jack.problem().c_str());
        return 1;
    }
    int status = 0;
    {
        velmora::testsupport::RecordingClient& peer = *jack.recorder;
        QCoreApplication app(argc, argv);
        // The bass on every step: one note-on per tick.
        for (auto& [key, value] : velmora::pattern()) value = "0";
        for (int step = 1; step <= 16; ++step) velmora::pattern()["b" + std::to_string(step)] = "1";
        velmora::output() = velmora::out().get(velmora::midilayer::portIdFor(peer.fullName("in")));
        if (!velmora::output()) {
            std::fprintf(stderr, "engine_timing: the peer is not in the output map\n");
            status = 1;
        } else {
            const double rate = peer.sampleRate();
            std::printf("engine at 120 BPM for %.1f s per run, JACK dummy driver %.0f Hz\n", seconds, rate);
            for (bool busy : {false, true}) {
                const std::size_t before = peer.events().size();
                const auto late0 = velmora::midi()->lateEvents();
                const auto dropped0 = velmora::midi()->droppedEvents();
                play(span, busy);
                // Let the last note-offs arrive (a bounded wait, not a measurement).
                std::size_t expected = 0;
                auto all = peer.waitFor([&](const std::vector<Recorded>& ev) {
                    expected = 0;
                    for (std::size_t i = before; i < ev.size(); ++i) expected += ev[i].bytes[0] == 0x90 ? 1 : -1;
                    return ev.size() > before && expected == 0;
                }, 5s);
                std::vector<Recorded> run(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
                report(busy ? "busy main loop (5 ms in every 40 ms)" : "idle main loop", run, rate,
                       velmora::midi()->lateEvents() - late0, velmora::midi()->droppedEvents() - dropped0);
            }
        }
        // Close the client (delivering what is pending) while the server is still there.
        velmora::output().reset();
        velmora::midi().reset();
    }
    return status;
}
