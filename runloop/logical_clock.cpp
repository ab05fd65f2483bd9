#include "runloop/logical_clock.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmora::runloop {

namespace {
// Main thread only; thread_local keeps another thread from ever seeing a tick's due time.
thread_local std::optional<Clock::time_point> current;
thread_local std::uint64_t currentRun = 0;
std::uint64_t skipped = 0;
int depth = 0;

// Never destroyed: a backend closed during static destruction still removes its hook.
std::vector<std::pair<ScopeEndHook, void*>>& hooks() {
    static auto* list = new std::vector<std::pair<ScopeEndHook, void*>>();
    return *list;
}
}  // namespace

void addScopeEndHook(ScopeEndHook hook, void* context) { hooks().emplace_back(hook, context); }

void removeScopeEndHook(ScopeEndHook hook, void* context) {
    auto& list = hooks();
    list.erase(std::remove(list.begin(), list.end(), std::make_pair(hook, context)), list.end());
}

bool inLogicalTimeScope() { return depth > 0; }

std::uint64_t skippedTicks() { return skipped; }

void countSkippedTicks(std::uint64_t n) { skipped += n; }

Clock::time_point logicalNow() { return current ? *current : Clock::now(); }

std::uint64_t logicalRun() { return currentRun; }

LogicalTimeScope::LogicalTimeScope(Clock::time_point due, std::uint64_t run)
    : previous_(current), previousRun_(currentRun) {
    current = due;
    currentRun = run;
    ++depth;
}

LogicalTimeScope::~LogicalTimeScope() {
    current = previous_;
    currentRun = previousRun_;
    if (--depth > 0) return;
    // By index, without a copy at every tick: a hook hands events over and never adds or
    // removes hooks.
    const auto& list = hooks();
    for (std::size_t i = 0; i < list.size(); ++i) list[i].first(list[i].second);
}

}  // namespace velmora::runloop
