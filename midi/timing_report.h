#pragma once
// How the MIDI layer kept time over a session: the frame clock's counters and what happened at
// which tick, plus events that went out late or were dropped. The program writes it at exit to
// the file named by VELMORA_TIMING_LOG (when set), so that tests and benchmarks running it in a
// process of their own can tell a wrong interval the layer knows about from one it does not.
//
// The file is plain text, one record a line:
//   counters ticks=N moved=N raises=N slews=N slewed=N reanchors=N xruns=N latency=N base=N late=N dropped=N skipped=N ppm=X callback_max_us=N callback_cpu_max_us=N cycle_start_late_max_us=N
//   raise|move|reanchor|late|lower frame=F amount=N xrun=0|1
#include <cstdint>
#include <string>
#include <vector>

#include "midi/frame_clock.h"

namespace velmora::midilayer {

struct TimingReport {
    FrameClock::Stats clock;
    std::int64_t baseLatency = 0;  // frames
    std::uint64_t lateEvents = 0;
    std::uint64_t droppedEvents = 0;
    std::uint64_t skippedTicks = 0;  // grid points the timers skipped after stalls past the lookahead
    std::int64_t callbackMaxUs = 0;     // the output callback's longest run
    std::int64_t callbackCpuMaxUs = 0;  // the most CPU time it used in one run
    std::int64_t cycleStartLateMaxUs = 0;  // the most the server put a cycle's start after its callback ran
    std::vector<FrameClock::Event> events;

    bool write(const std::string& path) const;
};

// The environment variable that names the file.
inline constexpr const char* kTimingLogVariable = "VELMORA_TIMING_LOG";

}  // namespace velmora::midilayer
