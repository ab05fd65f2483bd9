#include "runloop/logical_clock.h"

namespace velmora::runloop {

namespace {
// Main thread only; thread_local keeps another thread from ever seeing a tick's due time.
thread_local std::optional<Clock::time_point> current;
thread_local std::uint64_t currentRun = 0;
std::uint64_t skipped = 0;
}  // namespace

std::uint64_t skippedTicks() { return skipped; }

void countSkippedTicks(std::uint64_t n) { skipped += n; }

Clock::time_point logicalNow() { return current ? *current : Clock::now(); }

std::uint64_t logicalRun() { return currentRun; }

LogicalTimeScope::LogicalTimeScope(Clock::time_point due, std::uint64_t run)
    : previous_(current), previousRun_(currentRun) {
    current = due;
    currentRun = run;
}

LogicalTimeScope::~LogicalTimeScope() {
    current = previous_;
    currentRun = previousRun_;
}

}  // namespace velmora::runloop
