#include "tests/e2e/step_grid.h"

#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>

#include "midi/frame_clock.h"

namespace velmora::e2e {

StepGrid readSteps(const std::vector<testsupport::Recorded>& ons, std::int64_t stepFrames,
                   const std::optional<midilayer::TimingReport>& report) {
    // Logged events by the frame of the tick they happened at.
    std::multimap<jack_nframes_t, midilayer::FrameClock::Event> logged;
    if (report)
        for (const auto& e : report->events) logged.emplace(e.frame, e);

    StepGrid grid;
    bool movedBefore = false;
    for (const auto& on : ons) {
        if (!grid.ticks.empty()) {
            PeerTick& last = grid.ticks.back();
            const auto frames = static_cast<std::int64_t>(static_cast<std::int32_t>(on.frame - last.frame));
            if (frames == 0) {
                last.notes.push_back(on.bytes[1]);
                continue;
            }
            StepInterval iv;
            iv.to = grid.ticks.size();
            iv.frames = frames;
            const auto [from, to] = logged.equal_range(on.frame);
            for (auto it = from; it != to; ++it) {
                const auto& e = it->second;
                using Kind = midilayer::FrameClock::Event::Kind;
                if (e.kind == Kind::raise) iv.raise = true;
                if (e.kind == Kind::reanchor) (e.xrun ? iv.xrun : iv.jump) = true;
                if (e.kind == Kind::move || e.kind == Kind::late) iv.moved = true;
                iv.shift += e.amount;
            }
            // The tick after a moved one comes back to the grid: that interval is short by the move.
            if (movedBefore) iv.moved = true;
            movedBefore = false;
            for (auto it = from; it != to; ++it) {
                const auto kind = it->second.kind;
                if (kind == midilayer::FrameClock::Event::Kind::move || kind == midilayer::FrameClock::Event::Kind::late)
                    movedBefore = true;
            }
            iv.steps = std::llround(static_cast<double>(frames - iv.shift) / static_cast<double>(stepFrames));
            if (iv.steps == 0) {
                // Less than half a step after the tick before: the same tick, come apart. When
                // the program logged the later part as written late, it knows; else it is a split.
                if (!iv.explained()) ++grid.splitTicks;
                last.notes.push_back(on.bytes[1]);
                continue;
            }
            iv.offGrid = frames - iv.shift - iv.steps * stepFrames;
            grid.intervals.push_back(iv);
            grid.ticks.push_back({on.frame, last.step + iv.steps, {on.bytes[1]}});
            continue;
        }
        grid.ticks.push_back({on.frame, 0, {on.bytes[1]}});
    }
    return grid;
}

std::vector<std::int64_t> noteOffDistances(const std::vector<testsupport::Recorded>& events) {
    std::map<int, std::deque<jack_nframes_t>> sounding;
    std::vector<std::int64_t> out;
    for (const auto& e : events) {
        if (e.bytes.size() != 3) continue;
        auto& q = sounding[e.bytes[1]];
        if (e.bytes[0] == 0x90) q.push_back(e.frame);
        if (e.bytes[0] == 0x80 && !q.empty()) {
            out.push_back(static_cast<std::int32_t>(e.frame - q.front()));
            q.pop_front();
        }
    }
    return out;
}

}  // namespace velmora::e2e
