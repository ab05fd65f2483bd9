#include "midi/jack_clock.h"

#include <algorithm>
#include <chrono>

namespace velmora::midilayer {

std::int64_t steadyMicros(runloop::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::int64_t jackClockOffsetMicros() {
    // jack_get_time() reads CLOCK_MONOTONIC_RAW in current jack2, steady_clock reads
    // CLOCK_MONOTONIC: they differ by an offset that drifts while NTP slews the clock, so it is
    // measured afresh for every conversion. The narrowest of a few brackets keeps a preemption
    // between the readings from skewing it.
    std::int64_t best = 0;
    std::int64_t width = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
        const auto before = steadyMicros(runloop::Clock::now());
        const auto jack = static_cast<std::int64_t>(jack_get_time());
        const auto after = steadyMicros(runloop::Clock::now());
        if (after - before < width) {
            width = after - before;
            best = (jack >= before && jack <= after + 1) ? 0 : jack - (before + after) / 2;
        }
    }
    return best;
}

jack_time_t jackTimeFor(runloop::Clock::time_point t) {
    return static_cast<jack_time_t>(std::max<std::int64_t>(steadyMicros(t) + jackClockOffsetMicros(), 0));
}

}  // namespace velmora::midilayer
