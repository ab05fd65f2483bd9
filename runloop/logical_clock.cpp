#include "runloop/logical_clock.h"

namespace velmora::runloop {

namespace {
// Main thread only; thread_local keeps another thread from ever seeing a tick's due time.
thread_local std::optional<Clock::time_point> current;
}  // namespace

Clock::time_point logicalNow() { return current ? *current : Clock::now(); }

LogicalTimeScope::LogicalTimeScope(Clock::time_point due) : previous_(current) { current = due; }

LogicalTimeScope::~LogicalTimeScope() { current = previous_; }

}  // namespace velmora::runloop
