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
                                  const std::function<bool(std::int64_t)>& sounds,
                                  const std::function<bool(jack_nframes_t)>& unsure) {
    std::vector<StepPlace> places;
    const auto& ticks = grid.ticks;
    if (ticks.empty()) return places;
    const auto diff = [](jack_nframes_t a, jack_nframes_t b) {
        return static_cast<std::int64_t>(static_cast<std::int32_t>(a - b));
    };
    // The grid: a frame and its step; and how far this numbering is from the one read from the log.
    jack_nframes_t anchorFrame = ticks[0].frame;
    std::int64_t anchorStep = 0, renumbered = 0;
    const auto dueAt = [&](std::int64_t k) {
        return anchorFrame + static_cast<jack_nframes_t>((k - anchorStep) * stepFrames);
    };
    const auto nearest = [&](std::size_t t) {
        return anchorStep + std::llround(static_cast<double>(diff(ticks[t].frame, anchorFrame)) / stepFrames);
    };
    // At or before the tick: where it was due if it came late.
    const auto before = [&](std::size_t t) {
        const auto d = diff(ticks[t].frame, anchorFrame);
        return anchorStep + (d >= 0 ? d / stepFrames : -((-d + stepFrames - 1) / stepFrames));
    };
    // A frame for each tick sent since the anchor, heard or not.
    const auto onGridAt = [&](std::size_t t, std::int64_t k) {
        std::int64_t sent = 0;
        for (auto s = anchorStep + 1; s <= k; ++s) sent += sounds(s % 16) ? 1 : 0;
        return std::abs(diff(ticks[t].frame, dueAt(k))) <= std::max<std::int64_t>(sent, 1);
    };
    const auto onGrid = [&](std::size_t t) { return onGridAt(t, nearest(t)); };
    // The first tick late: the grid of the next two, where the recorder was unsure of it.
    if (ticks.size() >= 3) {
        const auto d = diff(ticks[1].frame, ticks[0].frame);
        anchorStep = (d + stepFrames - 1) / stepFrames;
        anchorFrame = ticks[1].frame;
        const auto due = dueAt(0);
        const bool late = onGrid(2) && diff(ticks[0].frame, due) > 1 && unsure(due);
        anchorFrame = late ? due : ticks[0].frame;
        anchorStep = 0;
    }
    std::int64_t last = -1;
    for (std::size_t t = 0; t < ticks.size(); ++t) {
        StepPlace place;
        place.tick = t;
        place.step = nearest(t);
        if (place.step <= last || !onGridAt(t, place.step)) {
            // Late by itself when one of the next two ticks is back on this grid, or it is the last
            // and nearer its step than the next (a jump back at the last tick is a shift).
            place.step = std::max(before(t), last + 1);
            bool back = t + 1 == ticks.size() && place.step == nearest(t);
            for (std::size_t j = t + 1; j < ticks.size() && j <= t + 2 && !back; ++j) back = onGrid(j);
            place.kind = back && diff(ticks[t].frame, dueAt(place.step)) > 0 ? StepPlace::Kind::alone
                                                                             : StepPlace::Kind::shift;
            // A shift keeps the steps read through the log's shifts.
            if (place.kind == StepPlace::Kind::shift) place.step = std::max(ticks[t].step + renumbered, last + 1);
        }
        for (auto k = last + 1; k < place.step; ++k)
            places.push_back({k, dueAt(k), std::nullopt, 0, StepPlace::Kind::onGrid});
        place.due = dueAt(place.step);
        place.off = diff(ticks[t].frame, place.due);
        if (place.kind != StepPlace::Kind::alone) {
            anchorFrame = ticks[t].frame;
            anchorStep = place.step;
            renumbered = place.step - ticks[t].step;
        }
        last = place.step;
        places.push_back(place);
    }
    return places;
}

}  // namespace velmora::e2e
