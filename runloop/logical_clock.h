#pragma once
// The time the event being handled was due. A step-clock tick that the main loop runs a few
// milliseconds late still reports the time it was meant for, so everything sent during that tick
// can be stamped on the grid instead of at the moment the loop got round to it. Qt-free.
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::runloop {

using Clock = std::chrono::steady_clock;

// How late a tick may run and still be played on its own grid point. The timer makes up
// missed ticks within it; the MIDI layer lets its lookahead grow up to it. Past it (a machine
// back from suspend) ticks are skipped, so nothing plays in a burst.
inline constexpr std::chrono::milliseconds kMaxLookahead{250};

// Inside a LogicalTimeScope: its due time. Otherwise: Clock::now().
Clock::time_point logicalNow();

// Which run of ticks the event belongs to: each scheduled repeating timer is a run of its own,
// so a new Start is a new run. 0 outside a timer's tick.
std::uint64_t logicalRun();

// Grid points the timers skipped so far (stalls past kMaxLookahead). Main thread only.
std::uint64_t skippedTicks();
void countSkippedTicks(std::uint64_t n);

// Called when the outermost LogicalTimeScope ends, that is when a firing returns: the MIDI layer
// hands a tick's events over there, all at once. Main thread only; a hook removes itself before
// what it calls goes away, and adds or removes no hook while it runs.
using ScopeEndHook = void (*)(void* context);
void addScopeEndHook(ScopeEndHook hook, void* context);
void removeScopeEndHook(ScopeEndHook hook, void* context);
bool inLogicalTimeScope();

// Set by the timer facility around each firing. Scopes nest; main thread only.
class LogicalTimeScope {
public:
    explicit LogicalTimeScope(Clock::time_point due, std::uint64_t run = 0);
    ~LogicalTimeScope();
    LogicalTimeScope(const LogicalTimeScope&) = delete;
    LogicalTimeScope& operator=(const LogicalTimeScope&) = delete;

private:
    std::optional<Clock::time_point> previous_;
    std::uint64_t previousRun_;
};

}  // namespace velmora::runloop
