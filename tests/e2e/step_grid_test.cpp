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

bool oddSteps(std::int64_t k) { return k % 2 == 0; }
bool sure(jack_nframes_t) { return false; }

// Ticks on odd steps; step 3 lost, step 5 heard 900 frames late, the grid raised by 300 at step 9.
TEST(StepGrid, PlacesLostAndLateStepsOnTheGridAroundThem) {
    const std::vector<testsupport::Recorded> ons = {on(1000, 36), on(25900, 36), on(37000, 36),
                                                    on(49300, 36), on(61300, 36)};
    const auto grid = readSteps(ons, 6000, logged({{Kind::late, 25900, 900, false}, {Kind::raise, 49300, 300, false}}));
    const auto places = placeSteps(grid, 6000, oddSteps, sure);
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

// Heard late by more than half a step with nothing logged: the tick keeps the step before it, and
// the ticks after it theirs. A first tick as late keeps its step only where the witness was unsure
// of its frame; else the grid moves at the second.
TEST(StepGrid, ATickHeardLateByMoreThanHalfAStepIsPlacedAtTheStepBeforeIt) {
    const auto grid = readSteps({on(1000, 36), on(16500, 36), on(25000, 36), on(37000, 36)}, 6000, std::nullopt);
    auto places = placeSteps(grid, 6000, oddSteps, sure);
    ASSERT_EQ(places.size(), 7u);
    EXPECT_EQ(places[2].tick, std::optional<std::size_t>(1));
    EXPECT_EQ(places[2].kind, StepPlace::Kind::alone);
    EXPECT_EQ(places[2].off, 3500);
    EXPECT_EQ(places[4].tick, std::optional<std::size_t>(2));
    EXPECT_EQ(places[6].kind, StepPlace::Kind::onGrid);

    const auto late = readSteps({on(4500, 36), on(13000, 36), on(25000, 36)}, 6000, std::nullopt);
    places = placeSteps(late, 6000, oddSteps, [](jack_nframes_t due) { return due == 1000; });
    ASSERT_EQ(places.size(), 5u);
    EXPECT_EQ(places[0].kind, StepPlace::Kind::alone);
    EXPECT_EQ(places[0].off, 3500);
    EXPECT_EQ(places[2].tick, std::optional<std::size_t>(1));
    places = placeSteps(late, 6000, oddSteps, sure);
    EXPECT_EQ(places[0].kind, StepPlace::Kind::onGrid);
    EXPECT_EQ(places[1].kind, StepPlace::Kind::shift);

    // The last tick heard a little early, where the layer jumped back: a shift, at its own step.
    const auto jumped = readSteps({on(1000, 36), on(13000, 36), on(24760, 36)}, 6000, std::nullopt);
    places = placeSteps(jumped, 6000, oddSteps, sure);
    ASSERT_EQ(places.size(), 5u);
    EXPECT_EQ(places[4].kind, StepPlace::Kind::shift);
    EXPECT_EQ(places[4].off, -240);
}

}  // namespace
}  // namespace velmora::e2e
