// The step clock on a virtual main loop: transport states, ticks, the gate and time stamps.
#include <limits>

#include "engine/voices.h"
#include "engine_test_support.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using runloop::Clock;

// A step is a quarter of a beat: 15000 / 120 = 125 ms.
constexpr auto step120 = 125ms;

// Due times of the note-ons of one note.
std::vector<Clock::time_point> onsets(const std::vector<Sent>& sent, int note) {
    // Collects the stamps the messages carry, not the moments they were handed over, so a test can
    // compare them with exact points on the virtual clock.
    std::vector<Clock::time_point> at;
    for (const Sent& s : sent)
        if (s.bytes[0] == 0x90 && s.bytes[1] == note) at.push_back(s.stamp);
    return at;
}

TEST_F(EngineTest, StepIntervalInWholeMilliseconds) {
    // The interval is 15000 / bpm milliseconds with the fraction dropped: 90 gives 166.67, so 166,
    // and 241 gives 62.24, so 62. 14999 therefore has the same 1 ms step as 15000.
    const std::pair<std::int64_t, double> cases[] = {
        {120, 0.125}, {90, 0.166}, {7, 2.142}, {1, 15.0}, {15000, 0.001}, {14999, 0.001}, {241, 0.062}};
    for (auto [bpm, seconds] : cases) EXPECT_DOUBLE_EQ(stepInterval(bpm), seconds) << bpm;
}

TEST_F(EngineTest, FirstTickComesOneIntervalAfterStartAndPlaysStepOne) {
    silence();
    strikechange("bass1", 1);
    strikechange("snare16", 1);
    transport("Start", 120);
    // Stopping a nanosecond short of the interval proves that Start itself plays nothing and that
    // the first tick is not early.
    loop.advanceBy(step120 - 1ns);
    EXPECT_TRUE(sent().empty());
    loop.advanceBy(1ns);
    EXPECT_EQ(notesOn(), std::vector<int>{36});

    // Snare 16 falls on tick 16, at 2000 ms. Tick 17, at 2125 ms, is step 1 again, so the bass
    // sounds a second time.
    loop.advanceBy(16 * step120);  // ticks 2 .. 17
    const auto s = sent();
    EXPECT_EQ(onsets(s, 36), (std::vector<Clock::time_point>{start + step120, start + 17 * step120}));
    EXPECT_EQ(onsets(s, 38), (std::vector<Clock::time_point>{start + 16 * step120}));
}

TEST_F(EngineTest, NoteOnIsStampedAtTheTickAndNoteOffAQuarterSecondAfter) {
    silence();
    strikechange("bass1", 1);
    strikechange("bass2", 1);  // struck again before its note-off is due
    transport("Start", 120);
    // Only 250 ms pass, yet both note-offs are already in the list, stamped 375 and 500 ms: each
    // is sent along with its note-on, ahead of its due time. The second note-on, at 250 ms, thus
    // comes before the first note-off is due, and that note-off keeps its stamp.
    loop.advanceBy(2 * step120);
    const auto s = sent();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].bytes, (Bytes{0x90, 36, 0x7F}));
    EXPECT_EQ(s[0].stamp, start + step120);
    EXPECT_EQ(s[1].bytes, (Bytes{0x80, 36, 0x7F}));
    EXPECT_EQ(s[1].stamp, start + step120 + 250ms);
    EXPECT_EQ(s[2].stamp, start + 2 * step120);
    EXPECT_EQ(s[3].stamp, start + 2 * step120 + 250ms);
}

TEST_F(EngineTest, NinetyBpmTicksEvery166ms) {
    silence();
    strikechange("hihat1", 1);
    strikechange("hihat2", 1);
    transport("Start", 90);
    // The dropped fraction is not made up on later ticks: the second comes at 332 ms, not 333.
    loop.advanceBy(2 * 166ms);
    EXPECT_EQ(onsets(sent(), 42), (std::vector<Clock::time_point>{start + 166ms, start + 332ms}));
}

TEST_F(EngineTest, GateHandsVoicesOverInRowOrder) {
    silence();
    // The cells are set in a shuffled order, so the order heard must come from the gate and not
    // from the edits.
    for (const char* cell : {"ride1", "snare1", "tom1", "bass1", "hitom1", "openhat1", "cymbal1", "hihat1"})
        strikechange(cell, 1);
    testTimer().gate(1);
    EXPECT_EQ(notesOn(), (std::vector<int>{36, 38, 42, 46, 50, 47, 49, 51}));
    const auto s = sent();
    ASSERT_EQ(s.size(), 16u);
    // bass on, bass off, snare on, snare off, ...
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].bytes[0], i % 2 ? 0x80 : 0x90) << i;
}

TEST_F(EngineTest, GateActsOnOneAndTwoOnly) {
    silence();
    pattern()["s3"] = "2";
    pattern()["h3"] = "1";
    // "02" would be two if read as a number; it must neither strike nor draw. The erased entry
    // below must count as silent too.
    pattern()["o3"] = "02";
    pattern().erase("ht3");
    int draws = 0;
    setRanDrumDraw([&] { return ++draws, 7; });
    for (int pass = 1; pass <= 3; ++pass) testTimer().gate(3);
    // Only the snare's "2" asks for a draw, so three passes make three. A draw for "02" as well
    // would make six.
    EXPECT_EQ(draws, 3);  // a fresh draw on every pass
    EXPECT_EQ(notesOn(), (std::vector<int>{38, 42, 38, 42, 38, 42}));
}

TEST_F(EngineTest, GateOutsideOneToSixteenDoesNothing) {
    // With every entry striking, silence can only come from the beat being out of range.
    for (auto& [key, value] : pattern()) value = "1";
    int draws = 0;
    setRanDrumDraw([&] { return ++draws, 9; });
    for (std::int64_t beat : {0, 17, -1, 100}) testTimer().gate(beat);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(draws, 0);
}

TEST_F(EngineTest, TickAboveTheLastStepWrapsToStepOne) {
    silence();
    strikechange("bass1", 1);
    testTimer clock;
    // 40 is past step 16, so the tick plays step 1 and leaves the beat at 2, ready for the next
    // one. The tick is fired by hand, with no timer armed.
    clock.beatSet(40);
    clock.fireTimer();
    EXPECT_EQ(notesOn(), std::vector<int>{36});
    EXPECT_EQ(clock.beatGet(), 2);
}

TEST_F(EngineTest, TransportStateTable) {
    // Start from ready.
    ASSERT_EQ(playstatus(), "ready");
    transport("Start", 120);
    EXPECT_EQ(playstatus(), "running");
    auto stepTimer = mytimer();
    EXPECT_TRUE(stepTimer->isValid());

    // Start while running: the step timer stops and nothing replaces it.
    transport("Start", 120);
    // The status stays "running" although the stopped timer is still the current one, so only a
    // Stop followed by a Start gets the clock ticking again.
    EXPECT_EQ(playstatus(), "running");
    EXPECT_EQ(mytimer(), stepTimer);
    EXPECT_FALSE(stepTimer->isValid());
    loop.advanceBy(10s);
    EXPECT_TRUE(sent().empty());

    // Stop leads back; the next Start plays from step 1.
    transport("Stop", 120);
    EXPECT_EQ(playstatus(), "ready");
    auto parked = mytimer();
    EXPECT_TRUE(parked->isValid());
    const auto restart = loop.now();
    // Start must cancel the timer that Stop parked. The tick is then counted from this Start, not
    // from the earlier ones.
    transport("Start", 120);
    EXPECT_FALSE(parked->isValid());
    loop.advanceBy(step120);
    EXPECT_EQ(onsets(sent(), 36), std::vector<Clock::time_point>{restart + step120});

    // Stop while ready: a new parked timer, still ready, no tick.
    transport("Stop", 120);
    parked = mytimer();
    transport("Stop", 120);
    EXPECT_EQ(playstatus(), "ready");
    // Even when already ready, Stop cancels the parked timer and arms another, so a timer held
    // from before goes stale.
    EXPECT_NE(mytimer(), parked);
    EXPECT_FALSE(parked->isValid());
    EXPECT_TRUE(mytimer()->isValid());
    // The run above has sent notes; without clearing them the silence check below would fail.
    graph().clearSent();
    loop.advanceBy(10s);
    EXPECT_TRUE(sent().empty());
}

TEST_F(EngineTest, OtherCommandsChangeNothing) {
    // The ready pass has to come first, as nothing in the loop stops the clock again. Commands
    // match exactly, so a change of case or an extra space makes them unknown.
    for (const char* status : {"ready", "running"}) {
        if (std::string(status) == "running") transport("Start", 120);
        const auto timer = mytimer();
        const bool valid = timer->isValid();
        for (const char* command : {"start", "STOP", "stop", "", "Play", "Start ", " Stop", "Pause"}) {
            transport(command, 120);
            EXPECT_EQ(playstatus(), status) << command;
            EXPECT_EQ(mytimer(), timer) << command;
            EXPECT_EQ(mytimer()->isValid(), valid) << command;
        }
    }
}

TEST_F(EngineTest, ParkedTimerFiresOnceAfter1000sAndPlaysNothing) {
    ASSERT_TRUE(mytimer()->isValid());  // parked by the Stop in SetUp
    loop.advanceBy(999s);
    EXPECT_TRUE(mytimer()->isValid());
    loop.advanceBy(1s);
    EXPECT_FALSE(mytimer()->isValid());
    EXPECT_EQ(playstatus(), "ready");
    loop.advanceBy(5000s);
    EXPECT_TRUE(sent().empty());
    // No alarm is left, so the parked timer did not arm itself again after firing.
    EXPECT_EQ(loop.armedAlarms(), 0u);
}

TEST_F(EngineTest, EditWhilePlayingTakesEffectAtTheNextTickOfItsStep) {
    silence();
    transport("Start", 120);
    loop.advanceBy(step120);  // step 1 played
    // Step 1 has just passed, so this edit waits for tick 17, while the one for step 2 is heard on
    // the very next tick.
    strikechange("bass1", 1);
    strikechange("bass2", 1);
    loop.advanceBy(step120);  // step 2 plays the new entry
    EXPECT_EQ(onsets(sent(), 36), std::vector<Clock::time_point>{start + 2 * step120});
    loop.advanceBy(15 * step120);  // through step 1 of the next pass
    EXPECT_EQ(onsets(sent(), 36), (std::vector<Clock::time_point>{start + 2 * step120, start + 17 * step120}));
    strikechange("bass2", 0);
    // This is tick 18, step 2 again, now cleared: the count stays at two.
    loop.advanceBy(step120);
    EXPECT_EQ(onsets(sent(), 36).size(), 2u);
}

TEST_F(EngineTest, TempoOutsideRangeStartsNothingAndStaysReady) {
    // These are the values just outside 1 to 15000, and the lowest integer. At 15001 the interval
    // in whole milliseconds would come to 0.
    for (std::int64_t bpm : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{15001}, std::numeric_limits<std::int64_t>::min()}) {
        auto parked = mytimer();
        transport("Start", bpm);
        EXPECT_EQ(playstatus(), "ready") << bpm;
        // A refused Start still cancels the parked timer and puts none in its place, so mytimer
        // keeps returning the cancelled one.
        EXPECT_FALSE(parked->isValid()) << bpm;
        EXPECT_EQ(mytimer(), parked) << bpm;
        loop.advanceBy(2000s);
        EXPECT_TRUE(sent().empty()) << bpm;
        // Parks a valid timer again, so that the next tempo has one to cancel.
        transport("Stop", 120);
    }
    // A valid Start afterwards plays.
    const auto restart = loop.now();
    // The slowest tempo accepted has a step of 15 s, so this advance reaches exactly the first
    // tick.
    transport("Start", 1);
    loop.advanceBy(15s);
    EXPECT_EQ(onsets(sent(), 36), std::vector<Clock::time_point>{restart + 15s});
}

TEST_F(EngineTest, TempoChangeRestartsFromStepOneAtTheNewInterval) {
    silence();
    strikechange("bass1", 1);
    for (bool wasRunning : {true, false}) {
        // Puts both turns in the ready state; the second would otherwise begin with the first
        // turn's clock still running.
        transport("Stop", 120);
        if (wasRunning) {
            transport("Start", 120);
            // Five ticks leave the clock due to play step 6, so a bass on the first tick after the
            // change shows that it went back to step 1.
            loop.advanceBy(5 * step120);
        }
        graph().clearSent();
        const auto change = loop.now();
        transport("Stop", 120);
        transport("Start", 60);
        // At 60 BPM a step is 250 ms. Seventeen of them take in one full bar and the step 1 after
        // it, hence two onsets.
        loop.advanceBy(17 * 250ms);
        EXPECT_EQ(onsets(sent(), 36),
                  (std::vector<Clock::time_point>{change + 250ms, change + 17 * 250ms}))
            << wasRunning;
    }
}

}  // namespace
}  // namespace velmora::testing
