// Reading steps back from recorded note-ons and the program's timing report.
#include <gtest/gtest.h>

#include "tests/e2e/step_grid.h"

namespace velmora::e2e {
namespace {

using Kind = midilayer::FrameClock::Event::Kind;

testsupport::Recorded on(jack_nframes_t frame, std::uint8_t note) { return {"in", frame, {0x90, note, 0x7F}}; }

midilayer::TimingReport logged(std::vector<midilayer::FrameClock::Event> events) {
    midilayer::TimingReport report;
    report.events = std::move(events);
    return report;
}

TEST(StepGrid, ReadsStepsThroughLoggedShiftsAndTellsSplitsFromLateParts) {
    // Step 0: 36 and 38 together. Step 2 (step 1 silent). Step 3: raised by 300 frames.
    // Step 4: its 42 written 256 frames late and logged. Step 5: its 42 apart with nothing logged.
    const std::vector<testsupport::Recorded> ons = {
        on(1000, 36), on(1000, 38), on(13000, 36), on(19300, 36), on(25300, 36),
        on(25556, 42), on(31300, 36), on(31400, 42)};
    const auto grid = readSteps(ons, 6000,
                                logged({{Kind::raise, 19300, 300, false}, {Kind::late, 25556, 256, false}}));
    ASSERT_EQ(grid.ticks.size(), 5u);
    std::vector<std::int64_t> steps;
    for (const auto& t : grid.ticks) steps.push_back(t.step);
    EXPECT_EQ(steps, (std::vector<std::int64_t>{0, 2, 3, 4, 5}));
    EXPECT_EQ(grid.ticks[0].notes, (std::vector<int>{36, 38}));
    EXPECT_EQ(grid.ticks[3].notes, (std::vector<int>{36, 42}));
    EXPECT_EQ(grid.ticks[4].notes, (std::vector<int>{36, 42}));
    EXPECT_EQ(grid.splitTicks, 1u);
    EXPECT_EQ(grid.apart, (std::vector<std::pair<std::size_t, jack_nframes_t>>{{3, 25556}, {4, 31400}}));
    ASSERT_EQ(grid.intervals.size(), 4u);
    EXPECT_EQ(grid.intervals[1].shift, 300);
    EXPECT_TRUE(grid.intervals[1].raise);
    EXPECT_EQ(grid.intervals[1].offGrid, 0);
    for (const auto& iv : grid.intervals) EXPECT_EQ(iv.offGrid, 0);
}

// A whole tick written 4000 frames late (two thirds of a step): it keeps its step, and so does
// the one after it, back on the grid.
TEST(StepGrid, ATickWrittenLateByMoreThanHalfAStepKeepsItsStep) {
    const std::vector<testsupport::Recorded> ons = {on(1000, 36), on(11000, 42), on(13000, 36), on(19000, 36)};
    const auto grid = readSteps(ons, 6000, logged({{Kind::late, 11000, 4000, false}}));
    ASSERT_EQ(grid.ticks.size(), 4u);
    std::vector<std::int64_t> steps;
    for (const auto& t : grid.ticks) steps.push_back(t.step);
    EXPECT_EQ(steps, (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(grid.splitTicks, 0u);
    for (const auto& iv : grid.intervals) EXPECT_EQ(iv.offGrid, 0);
}

// Ticks on odd steps; step 3 lost, step 5 heard 900 frames late, the grid raised by 300 at step 9.
TEST(StepGrid, PlacesLostAndLateStepsOnTheGridAroundThem) {
    const std::vector<testsupport::Recorded> ons = {on(1000, 36), on(25900, 36), on(37000, 36),
                                                    on(49300, 36), on(61300, 36)};
    const auto grid = readSteps(ons, 6000, logged({{Kind::late, 25900, 900, false}, {Kind::raise, 49300, 300, false}}));
    const auto places = placeSteps(grid, 6000, [](std::int64_t k) { return k % 2 == 0; });
    ASSERT_EQ(places.size(), 11u);
    using P = StepPlace::Kind;
    EXPECT_FALSE(places[2].tick.has_value());
    EXPECT_EQ(places[2].due, 13000u);
    EXPECT_EQ(places[4].kind, P::alone);
    EXPECT_EQ(places[4].due, 25000u);
    EXPECT_EQ(places[4].off, 900);
    EXPECT_EQ(places[6].kind, P::onGrid);
    EXPECT_EQ(places[8].kind, P::shift);
    EXPECT_EQ(places[8].off, 300);
    EXPECT_EQ(places[9].due, 55300u);
    EXPECT_EQ(places[10].kind, P::onGrid);
}

}  // namespace
}  // namespace velmora::e2e
