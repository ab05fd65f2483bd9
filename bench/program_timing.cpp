// Timing at a JACK peer of the whole program, window shown on Xvfb, while a user clicks a cell
// every 200 ms during playback. Prints onset deviation from the step grid and note-off delay in
// frames at 48 kHz; asserts nothing.
// Usage: program_timing [seconds of playback, default 10]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "bench/bench_stats.h"
#include "tests/e2e/program_harness.h"

using namespace velmora::e2e;
using velmora::testsupport::JackWithRecorder;
using velmora::testsupport::PrivateJackServer;
using velmora::testsupport::Recorded;
using velmora::testsupport::RecordingClient;

using velmora::bench::percentile;

namespace {

constexpr double kStep = 6000;  // frames per sixteenth at 120 BPM, 48 kHz

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    JackWithRecorder setup;
    if (!setup.ready()) return std::fprintf(stderr, "setup: %s\n", setup.problem().c_str()), 1;
    const PrivateJackServer& jack = setup.server;
    RecordingClient& recorder = *setup.recorder;
    ProgramRig rig;
    if (!rig.start()) return std::fprintf(stderr, "setup: %s\n", rig.failure.c_str()), 1;
    if (!rig.chooseDestination(recorder.clientName())) return std::fprintf(stderr, "no port line\n"), 1;

    rig.click("PLAY");
    const auto start = std::chrono::steady_clock::now();
    int clicks = 0;
    // Cycle through the CRASH and RIDE cells: each click adds, changes or removes a note.
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        const int n = clicks++;
        rig.click((n % 2 ? "ride" : "cymbal") + std::to_string(n / 2 % 16 + 1));
        std::this_thread::sleep_until(start + (clicks * 200ms));
        recorder.events();
    }
    rig.click("STOP");
    const auto events = waitForSilence(recorder);

    // Onsets: the first note-on of each step, steps counted from the first onset.
    std::map<long long, jack_nframes_t> steps;
    std::vector<Recorded> ons;
    for (const auto& e : events)
        if (e.bytes.size() == 3 && e.bytes[0] == 0x90) ons.push_back(e);
    if (ons.size() < 4) return std::fprintf(stderr, "too few notes\n"), 1;
    for (const auto& on : ons) {
        const auto k = std::llround(static_cast<double>(static_cast<std::int64_t>(on.frame - ons[0].frame)) / kStep);
        steps.emplace(k, on.frame);
    }
    if (steps.size() < 3) return std::fprintf(stderr, "too few steps\n"), 1;
    // The first step opens the port and may come late as a whole: it is reported apart, and
    // the grid is fitted through the steps after it. Grid through those steps by least squares
    // (phase and rate), and the fixed grid of exactly 6000 frames through their median phase.
    std::vector<double> k, d;
    for (const auto& [step, frame] : steps) {
        k.push_back(static_cast<double>(step));
        d.push_back(static_cast<double>(static_cast<std::int64_t>(frame - ons[0].frame)) - step * kStep);
    }
    const double firstStep = d.front();
    k.erase(k.begin());
    d.erase(d.begin());
    const double median = percentile(d, 0.5);
    std::vector<double> fixedDev;
    for (double x : d) fixedDev.push_back(std::abs(x - median));
    double mk = 0, md = 0;
    for (std::size_t i = 0; i < k.size(); ++i) mk += k[i], md += d[i];
    mk /= k.size(), md /= d.size();
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < k.size(); ++i) sxy += (k[i] - mk) * (d[i] - md), sxx += (k[i] - mk) * (k[i] - mk);
    const double slope = sxx > 0 ? sxy / sxx : 0;
    std::vector<double> lineDev;
    for (std::size_t i = 0; i < k.size(); ++i) lineDev.push_back(std::abs(d[i] - (md + slope * (k[i] - mk))));
    // Same-step notes that did not share the step's first frame.
    std::size_t split = 0;
    for (const auto& on : ons) {
        const auto step = std::llround(static_cast<double>(static_cast<std::int64_t>(on.frame - ons[0].frame)) / kStep);
        if (steps[step] != on.frame) ++split;
    }
    // Note-off delay against the note-on it releases.
    std::map<int, std::vector<jack_nframes_t>> sounding;
    std::vector<double> offDelay;
    for (const auto& e : events) {
        if (e.bytes.size() != 3) continue;
        auto& q = sounding[e.bytes[1]];
        if (e.bytes[0] == 0x90) q.push_back(e.frame);
        if (e.bytes[0] == 0x80 && !q.empty()) {
            offDelay.push_back(static_cast<double>(static_cast<std::int64_t>(e.frame - q.front())));
            q.erase(q.begin());
        }
    }
    std::size_t unreleased = 0;
    for (const auto& [note, q] : sounding) unreleased += q.size();

    std::printf("whole program at 120 BPM for %.1f s, window on Xvfb, %d cell clicks (one per 200 ms), "
                "JACK dummy %u Hz\n",
                seconds, clicks, jack.rate());
    std::printf("  note-ons %zu in %zu steps, note-offs %zu, never released %zu, notes split from their step %zu\n",
                ons.size(), steps.size(), offDelay.size(), unreleased, split);
    std::printf("  first step (opens the port): %.0f frames late against the grid of the others\n",
                firstStep - median);
    std::printf("  onset deviation from the 6000-frame grid, later steps |frames|: p50 %.0f p99 %.0f max %.0f\n",
                percentile(fixedDev, 0.5), percentile(fixedDev, 0.99), percentile(fixedDev, 1.0));
    std::printf("  drift %.1f ppm; deviation from the fitted line |frames|: p50 %.0f p99 %.0f max %.0f\n",
                slope / kStep * 1e6, percentile(lineDev, 0.5), percentile(lineDev, 0.99), percentile(lineDev, 1.0));
    std::printf("  note-off delay frames: min %.0f p50 %.0f max %.0f (exact: 12000)\n", percentile(offDelay, 0),
                percentile(offDelay, 0.5), percentile(offDelay, 1.0));
    return 0;
}
