#include "tests/e2e/step_grid.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <functional>

#include "midi/frame_clock.h"

namespace velmora::e2e {

StepGrid readSteps(const std::vector<testsupport::Recorded>& ons, std::int64_t stepFrames,
                   const std::optional<midilayer::TimingReport>& report) {
    // Logged events by the frame of the tick they happened at.
    std::multimap<jack_nframes_t, midilayer::FrameClock::Event> logged;
    if (report)
        for (const auto& e : report->events) logged.emplace(e.frame, e);

    StepGrid grid;
    // A tick moved alone or written late sits `comeBack` frames past its grid point; the next
    // tick is back on the grid, so its interval is that much shorter.
    std::int64_t comeBack = 0;
    for (const auto& on : ons) {
        StepInterval iv;
        std::int64_t alone = 0;
        const auto [from, to] = logged.equal_range(on.frame);
        for (auto it = from; it != to; ++it) {
            const auto& e = it->second;
            using Kind = midilayer::FrameClock::Event::Kind;
            if (e.kind == Kind::raise) {
                iv.raise = true;
                iv.raised += e.amount;
            }
            if (e.kind == Kind::reanchor) (e.xrun ? iv.xrun : iv.jump) = true;
            if (e.kind == Kind::move || e.kind == Kind::late) {
                iv.moved = true;
                alone += e.amount;
            }
            // A lower's amount is what is to be given back over the ticks to come, a frame each.
            if (e.kind != Kind::lower) iv.shift += e.amount;
        }
        if (grid.ticks.empty()) {
            grid.ticks.push_back({on.frame, 0, {on.bytes[1]}});
            comeBack = alone;
            continue;
        }
        PeerTick& last = grid.ticks.back();
        const auto frames = static_cast<std::int64_t>(static_cast<std::int32_t>(on.frame - last.frame));
        if (frames == 0) {
            last.notes.push_back(on.bytes[1]);
            continue;
        }
        iv.to = grid.ticks.size();
        iv.frames = frames;
        if (comeBack != 0) {
            iv.moved = true;
            iv.shift -= comeBack;
        }
        iv.steps = std::llround(static_cast<double>(frames - iv.shift) / static_cast<double>(stepFrames));
        if (iv.steps == 0) {
            // Less than half a step after the tick before: the same tick, come apart. When the
            // program logged the later part as written late, it knows; else it is a split. The
            // tick itself stays where its first part is.
            if (alone == 0) ++grid.splitTicks;
            grid.apart.emplace_back(grid.ticks.size() - 1, on.frame);
            last.notes.push_back(on.bytes[1]);
            continue;
        }
        iv.offGrid = frames - iv.shift - iv.steps * stepFrames;
        grid.intervals.push_back(iv);
        grid.ticks.push_back({on.frame, last.step + iv.steps, {on.bytes[1]}});
        comeBack = alone;
    }
    return grid;
}

std::vector<StepPlace> placeSteps(const StepGrid& grid, std::int64_t stepFrames,
                                  const std::function<bool(std::int64_t)>& sounds) {
    std::vector<StepPlace> places;
    const auto& ticks = grid.ticks;
    if (ticks.empty()) return places;
    const auto diff = [](jack_nframes_t a, jack_nframes_t b) { return static_cast<std::int64_t>(static_cast<std::int32_t>(a - b)); };
    // The grid: a frame and its step.
    jack_nframes_t anchorFrame = ticks[0].frame;
    std::int64_t anchorStep = ticks[0].step;
    const auto offGrid = [&](std::size_t t) {
        return diff(ticks[t].frame, anchorFrame + static_cast<jack_nframes_t>((ticks[t].step - anchorStep) * stepFrames));
    };
    // A frame for each tick sent since the anchor, heard or not.
    const auto onGrid = [&](std::size_t t) {
        std::int64_t sent = 0;
        for (auto k = anchorStep + 1; k <= ticks[t].step; ++k) sent += sounds(k % 16) ? 1 : 0;
        return std::abs(offGrid(t)) <= std::max<std::int64_t>(sent, 1);
    };
    std::size_t t = 0;
    for (std::int64_t k = ticks[0].step; k <= ticks.back().step; ++k) {
        StepPlace place;
        place.step = k;
        place.due = anchorFrame + static_cast<jack_nframes_t>((k - anchorStep) * stepFrames);
        if (t < ticks.size() && ticks[t].step == k) {
            place.tick = t;
            place.off = offGrid(t);
            if (onGrid(t)) {
                anchorFrame = ticks[t].frame;
                anchorStep = k;
            } else {
                // Late by itself when one of the next two ticks comes back to this grid with none
                // on another between, or when it is the last.
                bool back = t + 1 == ticks.size() && place.off > 0;
                for (std::size_t j = t + 1; place.off > 0 && j < ticks.size() && j <= t + 2 && !back; ++j) {
                    if (onGrid(j)) back = true;
                    else if (offGrid(j) <= 0) break;
                }
                place.kind = back ? StepPlace::Kind::alone : StepPlace::Kind::shift;
                if (!back) {
                    anchorFrame = ticks[t].frame;
                    anchorStep = k;
                }
            }
            ++t;
        }
        places.push_back(place);
    }
    return places;
}

}  // namespace velmora::e2e
