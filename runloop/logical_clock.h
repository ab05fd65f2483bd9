#pragma once
// The time the event being handled was due. A step-clock tick that the main loop runs a few
// milliseconds late still reports the time it was meant for, so everything sent during that tick
// can be stamped on the grid instead of at the moment the loop got round to it. Qt-free.
#include <chrono>
#include <optional>

namespace velmora::runloop {

using Clock = std::chrono::steady_clock;

// Inside a LogicalTimeScope: its due time. Otherwise: Clock::now().
Clock::time_point logicalNow();

// Set by the timer facility around each firing. Scopes nest; main thread only.
class LogicalTimeScope {
public:
    explicit LogicalTimeScope(Clock::time_point due);
    ~LogicalTimeScope();
    LogicalTimeScope(const LogicalTimeScope&) = delete;
    LogicalTimeScope& operator=(const LogicalTimeScope&) = delete;

private:
    std::optional<Clock::time_point> previous_;
};

}  // namespace velmora::runloop
