#pragma once
// Between the logical clock (steady_clock) and JACK's own clock (jack_get_time()).
#include <jack/jack.h>

#include <cstdint>

#include "runloop/logical_clock.h"

namespace velmora::midilayer {

std::int64_t steadyMicros(runloop::Clock::time_point t);

// jack_get_time() minus steady_clock, in microseconds, measured now: 0 when they are the same
// clock.
std::int64_t jackClockOffsetMicros();

// The JACK time of a steady_clock time point.
jack_time_t jackTimeFor(runloop::Clock::time_point t);

}  // namespace velmora::midilayer
