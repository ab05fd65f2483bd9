// Judging what a peer heard, on hand-made recordings: a key's notes paired through gaps the
// recorder missed without one lost event shifting the rest, and xrun excuses on the grid.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/peer_checks.h"

namespace velmora::e2e {
namespace {

constexpr std::int64_t kRelease = 12000;
using Gap = testsupport::RecordingClient::Gap;

testsupport::Recorded on(jack_nframes_t frame) { return {"in", frame, {0x90, 42, 0x7F}}; }
testsupport::Recorded off(jack_nframes_t frame) { return {"in", frame, {0x80, 42, 0}}; }

Witness sawGaps(std::vector<Gap> gaps) { return {std::move(gaps), {}, 256, 48000}; }

// A hat every 48 frames for `count` steps, each note kRelease long, as the layer sends them
// (in a shared frame the release first), less what falls in the gap.
std::vector<testsupport::Recorded> denseKey(int count, const Gap& gap) {
    std::vector<testsupport::Recorded> all;
    for (int k = 0; k < count; ++k) {
        all.push_back(on(static_cast<jack_nframes_t>(k * 48)));
        all.push_back(off(static_cast<jack_nframes_t>(k * 48 + kRelease)));
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.bytes[0] == 0x80 && b.bytes[0] != 0x80;
    });
    std::erase_if(all, [&](const auto& e) { return e.frame >= gap.from && e.frame < gap.to; });
    return all;
}

// A key struck every 384 frames for `count` notes, in the order the recorder heard them, where
// it missed the cycle [1024, 2048) and then heard that cycle late, stamped a period on.
std::vector<testsupport::Recorded> steppedBack(int count) {
    std::vector<testsupport::Recorded> all;
    for (int k = 0; k < count; ++k) {
        all.push_back(on(static_cast<jack_nframes_t>(k * 384)));
        all.push_back(off(static_cast<jack_nframes_t>(k * 384 + kRelease)));
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
    for (auto& e : all)
        if (e.frame >= 1024 && e.frame < 2048) e.frame += 1024;
    return all;
}

struct NoteCase {
    const char* name;
    std::vector<testsupport::Recorded> events;
    std::vector<Gap> gaps;
    // exact, ended first, wrong, wrong within a gap, order faults, left on, lost offs, lost ons
    std::array<std::size_t, 8> expected;
};

TEST(JudgeNotes, PairsEachKeyThroughGapsTheRecorderMissedAndStaysStrictAwayFromThem) {
    const Gap dense{12480, 14528, false};  // 43 offs and 43 ons of the dense key
    const std::vector<NoteCase> cases = {
        {"clean, overlapping", {on(0), on(48), off(12000), off(12048)}, {}, {2, 0, 0, 0, 0, 0, 0, 0}},
        {"ended note-off first where its key struck again", {on(0), off(6000), on(6000), off(18000)}, {},
         {1, 1, 0, 0, 0, 0, 0, 0}},
        {"two notes struck in one frame, the older ended where its key struck again",
         {on(0), on(0), off(6000), on(6000), off(12000), off(18000)}, {}, {2, 1, 0, 0, 0, 0, 0, 0}},
        {"cut with no strike", {on(0), off(5000)}, {}, {0, 0, 1, 0, 0, 0, 0, 0}},
        {"on, then the due off, in one frame: the new note is not cut to nothing",
         {on(0), on(12000), off(12000), off(24000)}, {}, {2, 0, 0, 0, 1, 0, 0, 0}},
        {"offs lost in a gap", {on(0), on(48), on(96), off(12096), on(13000), off(25000)}, {{11950, 12060, false}},
         {2, 0, 0, 0, 0, 0, 2, 0}},
        {"a dense key through a gap: ons and offs lost, the rest exact", denseKey(400, dense), {dense},
         {314, 0, 0, 0, 0, 0, 43, 43}},
        {"a missed cycle heard late a period on, then a step back", steppedBack(100),
         Witness::normalized({{{1024, 2048, false}, {3072, 2048, false}}, {}, 256, 48000}).gaps,
         {97, 0, 0, 0, 0, 0, 3, 3}},
        {"a tick lost between a missed cycle and the step back five cycles later (quantum 64)",
         {on(846), off(24846), on(24846), off(36846)},
         Witness::normalized({{{12672, 12736, false}, {13056, 12992, false}}, {}, 64, 48000}).gaps,
         {1, 0, 0, 0, 0, 0, 1, 1}},
        {"struck again inside a gap, the off moved there",
         {on(0), on(3000), off(15000), off(18000)}, {{5900, 6100, false}}, {1, 0, 0, 0, 0, 0, 1, 1}},
        {"written late at the end of a gap", {on(0), off(12100)}, {{11900, 12100, true}}, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"a gap far away excuses no order fault nor a note left on", {on(0), on(20000), off(32000)},
         {{100000, 102000, false}}, {1, 0, 0, 0, 1, 1, 0, 0}},
        {"a gap far away excuses no cut note nor an off with nothing sounding", {on(40000), off(45000), off(60000)},
         {{100000, 102000, false}}, {0, 0, 1, 0, 1, 0, 0, 0}},
        {"a gap far away excuses no off that ends no note", {on(0), off(5000), off(12000)},
         {{100000, 102000, false}}, {0, 0, 1, 0, 1, 0, 0, 0}},
        {"ended where its key struck again, in the frame another note was due",
         {on(0), on(384), off(11000), on(11000), off(12000), on(12000), off(23000), off(24000)}, {},
         {2, 2, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = judgeNotes(c.events, kRelease, sawGaps(c.gaps));
        const std::array<std::size_t, 8> got = {f.exact,       f.endedFirst, f.wrong,    f.wrongExcused,
                                                f.orderFaults, f.leftOn,     f.lostOffs, f.lostOns};
        EXPECT_EQ(got, c.expected) << f.line();
        EXPECT_EQ(f.notNotes, 0u);
    }
}

TEST(JudgeNotes, CountsAnythingButNotes) {
    const std::vector<testsupport::Recorded> events = {on(0), {"in", 100, {0xB0, 123, 0}}, off(12000)};
    const auto f = judgeNotes(events, kRelease, sawGaps({}));
    EXPECT_EQ(f.notNotes, 1u);
    EXPECT_EQ(f.exact, 1u);
    EXPECT_FALSE(f.clean());
}

// Ticks 48 frames apart from frame 100000; `late` shifts one tick (and the rest) off the grid,
// `raise` logs a raise of that many frames at another.
StepGrid grid(std::size_t late, std::int64_t by, std::size_t raisedAt = 0, std::int64_t raise = 0) {
    StepGrid g;
    std::int64_t frame = 100000;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::int64_t shift = (i == late ? by : 0) + (i == raisedAt ? raise : 0);
        frame += i ? 48 + shift : 0;
        g.ticks.push_back({static_cast<jack_nframes_t>(frame), static_cast<std::int64_t>(i), {42}});
        if (i) g.intervals.push_back({i, 48 + shift, 1, i == raisedAt ? raise : 0, i == late ? by : 0, i == raisedAt});
    }
    return g;
}

TEST(JudgeGrid, ExcusesAJumpUpToTheLayersLatencyAfterAnXrunTheRecorderSaw) {
    // At 48 kHz and a period of 256 the bound is 256 + 720 frames plus a step, plus a period for
    // where the xrun was read: 1280 frames before the interval.
    struct Case {
        const char* name;
        std::int64_t xrunBefore;  // frames before the interval's earlier tick
        std::size_t raisedAt;
        std::int64_t raise;
        std::size_t unexplained;
    };
    const std::vector<Case> cases = {
        {"within the base latency", 1200, 0, 0, 0},
        {"further than the latency can be", 1400, 0, 0, 1},
        {"further, but a raise made the latency longer", 1400, 20, 2000, 0},
        {"before the raise's reach too", 3500, 20, 2000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto g = grid(150, 150, c.raisedAt, c.raise);
        const jack_nframes_t earlier = g.ticks[149].frame;
        Witness w{{}, {static_cast<jack_nframes_t>(earlier - c.xrunBefore)}, 256, 48000};
        // A logged raise is one growth's raise, so the judge lets it pass.
        const auto f = judgeGrid(g, 48, BarPattern{}, w, std::vector<jack_nframes_t>(c.raise ? 1 : 0, 0));
        EXPECT_EQ(f.unexplained, c.unexplained) << f.line();
        EXPECT_EQ(f.witnessed + f.unexplained, 1u) << f.line();
    }
}

}  // namespace
}  // namespace velmora::e2e

// Where PipeWire's libjack ran a missed cycle late, the recorder's stamps stay unsure from the
// first cycle it missed to the step back of its frame time that follows within 16 periods.
TEST(UnsureStretches, RunFromTheFirstCycleMissedToTheStepBack) {
    using Gap = velmora::testsupport::RecordingClient::Gap;
    struct Case {
        const char* name;
        std::vector<Gap> gaps;
        jack_nframes_t frame;
        bool unsure;
    };
    const std::vector<Case> cases = {
        {"a tick lost 174 frames past the miss, the step back five cycles later",
         {{12672, 12736, false}, {13056, 12992, false}}, 12846, true},
        {"a tick lost 309 frames past the miss, a second cycle missed before the step back",
         {{12544, 12608, false}, {13376, 13440, false}, {13504, 13440, false}}, 12853, true},
        {"the step back more than 16 periods later", {{12544, 12608, false}, {14000, 13936, false}}, 12853, false},
        {"a new period's first cycle is no miss", {{3072, 3136, true}, {3400, 3336, false}}, 3200, false},
    };
    for (const auto& c : cases) {
        const auto stretches = velmora::testsupport::RecordingClient::unsureStretches(c.gaps, 64);
        const bool unsure = std::any_of(stretches.begin(), stretches.end(),
                                        [&](const Gap& s) { return s.from <= c.frame && c.frame <= s.to; });
        EXPECT_EQ(unsure, c.unsure) << c.name;
    }
}
