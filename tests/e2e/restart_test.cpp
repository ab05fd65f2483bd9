// Restarts right after a held-up main thread raised the lookahead, at 15000 BPM, judged from
// what the recorder heard: a new run never lands behind the last one, every tick is heard, every
// note is whole and in turn with its key, nothing is left on, and nothing but notes is sent.
// See restart_session.h.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>

#include "tests/e2e/restart_session.h"

using namespace std::chrono_literals;

TEST(Restarts, AfterAHeldUpMainThreadNeverLandBehindTheLastRunNorBreakANote) {
    constexpr int kRounds = 6;  // three tempo changes, three STOP + PLAY
    const auto session = velmora::e2e::playRestarts(kRounds, 240ms);
    ASSERT_TRUE(session.problem.empty()) << session.problem;
    SCOPED_TRACE("recorder saw:" + session.witness.describe());
    std::printf("restarts made with the lookahead raised: %d of %d\n", session.raisedRounds, session.restarts);

    const auto runs = velmora::e2e::splitRuns(session);
    EXPECT_EQ(runs.ons.size(), static_cast<std::size_t>(kRounds + 1)) << "runs told apart by their hat";
    EXPECT_EQ(runs.behind, 0u) << session.explained({runs.firstBehind});

    // Thousands of ticks: every one the pattern asks for reached the peer.
    const auto ticks = velmora::e2e::checkEveryTick(session);
    std::string lost;
    for (const auto& f : ticks.faults) lost += "\n  " + f;
    EXPECT_GT(ticks.ticks, 1000u);
    EXPECT_EQ(ticks.lost + ticks.strays, 0u) << ticks.lost << " ticks lost, " << ticks.strays << " strays" << lost;

    const auto notes = velmora::e2e::judgeNotes(session.events, session.release, session.witness);
    EXPECT_TRUE(notes.clean()) << notes.line() << session.explained(notes.faults);
    EXPECT_GT(notes.exact, 0u);
    std::printf("ticks heard %zu; never heard where the recorder was unsure: %zu\n%s\n", ticks.ticks,
                ticks.lostWitnessed, notes.line().c_str());
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
