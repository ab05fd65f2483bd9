// The program when things go wrong around it: no JACK server, the server or the destination
// going away while it plays, and being told to quit while notes are sounding.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "tests/e2e/program_harness.h"

using namespace velmora::e2e;
using velmora::testsupport::JackWithRecorder;
using velmora::testsupport::PrivateJackServer;
using velmora::testsupport::RecordingClient;

namespace {

void expectEveryNoteReleased(const std::vector<velmora::testsupport::Recorded>& events) {
    const auto b = balance(events);
    EXPECT_GT(b.noteOns, 0u);
    EXPECT_EQ(b.noteOns, b.noteOffs);
    for (const auto& p : b.problems) ADD_FAILURE() << p;
}

// Waits until at least `count` note-ons have reached the recorder.
void waitForNotes(RecordingClient& recorder, std::size_t count) {
    const auto got = recorder.waitFor([count](const auto& e) { return noteOns(e).size() >= count; });
    ASSERT_GE(noteOns(got).size(), count);
}

}  // namespace

TEST(ProgramFaults, NoJackServerAtStart) {
    ProgramRig rig;
    ASSERT_TRUE(rig.start({{"JACK_DEFAULT_SERVER", "velmora-e2e-absent-" + std::to_string(getpid())}}))
        << rig.failure;
    ASSERT_TRUE(rig.click("MIDI"));
    EXPECT_TRUE(velmora::testsupport::waitUntil([&] { return !rig.app->errLines().empty(); }, 10s));
    ASSERT_TRUE(rig.click("bass2"));
    ASSERT_TRUE(rig.click("PLAY"));
    ASSERT_TRUE(rig.click("MIDI"));
    ASSERT_TRUE(rig.click("STOP"));
    // The clicks after the first MIDI press went through: the cell shows its new colour.
    EXPECT_EQ(rig.cellColour("bass2"), "red");
    EXPECT_TRUE(rig.window->name().has_value());
    EXPECT_TRUE(rig.app->outLines().empty()) << "a MIDI press without ports printed a port line";
    EXPECT_EQ(rig.app->errLines().size(), 1u) << rig.app->errText();
    EXPECT_EQ(rig.app->signalAndWait(SIGTERM), 0);
}

TEST(ProgramFaults, JackServerGoesAwayDuringPlayback) {
    JackWithRecorder jack;
    ASSERT_TRUE(jack.ready()) << jack.problem();
    ProgramRig rig;
    ASSERT_TRUE(rig.start()) << rig.failure;
    ASSERT_TRUE(rig.chooseDestination(jack.recorder->clientName()));
    ASSERT_TRUE(rig.click("PLAY"));
    waitForNotes(*jack.recorder, 6);

    jack.server.stop();
    // Several steps go by without a server; then the window still answers and still works.
    ASSERT_TRUE(rig.click("snare2"));
    EXPECT_EQ(rig.cellColour("snare2"), "red");
    ASSERT_TRUE(rig.click("MIDI"));
    ASSERT_TRUE(rig.click("STOP"));
    EXPECT_TRUE(rig.window->name().has_value());
    EXPECT_TRUE(rig.app->alive());
    jack.recorder.reset();
    EXPECT_EQ(rig.app->signalAndWait(SIGTERM), 0) << rig.app->errText();
}

TEST(ProgramFaults, ChosenDestinationGoesAwayDuringPlayback) {
    PrivateJackServer jack;
    ASSERT_TRUE(jack.running());
    auto first = std::make_unique<RecordingClient>("first", std::vector<std::string>{"in"});
    RecordingClient second("second", {"in"});
    ASSERT_TRUE(first->ok());
    ASSERT_TRUE(second.ok());
    ProgramRig rig;
    ASSERT_TRUE(rig.start()) << rig.failure;
    ASSERT_TRUE(rig.chooseDestination(first->clientName()));
    ASSERT_TRUE(rig.click("PLAY"));
    waitForNotes(*first, 6);

    first.reset();  // the synth quits while notes are on their way to it
    ASSERT_TRUE(rig.chooseDestination(second.clientName()));
    waitForNotes(second, 6);
    ASSERT_TRUE(rig.click("STOP"));
    expectEveryNoteReleased(waitForSilence(second));
    EXPECT_TRUE(rig.app->alive());
    EXPECT_EQ(rig.app->signalAndWait(SIGTERM), 0) << rig.app->errText();
}

struct QuitCase {
    const char* name;
    std::function<bool(ProgramRig&)> quit;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuitDuringPlayback : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitDuringPlayback, DeliversEveryNoteOff) {
    JackWithRecorder jack;
    ASSERT_TRUE(jack.ready()) << jack.problem();
    RecordingClient& recorder = *jack.recorder;
    ProgramRig rig;
    ASSERT_TRUE(rig.start()) << rig.failure;
    ASSERT_TRUE(rig.chooseDestination(recorder.clientName()));
    // Every cell of the first row on, so that notes are always sounding when the quit comes.
    for (int step = 2; step <= 16; ++step) ASSERT_TRUE(rig.click("hitom" + std::to_string(step)));
    ASSERT_TRUE(rig.click("PLAY"));
    waitForNotes(recorder, 20);

    ASSERT_TRUE(GetParam().quit(rig));
    EXPECT_EQ(rig.app->waitExit(10s), 0) << rig.app->errText();
    expectEveryNoteReleased(waitForSilence(recorder));
}

INSTANTIATE_TEST_SUITE_P(
    ProgramFaults, QuitDuringPlayback,
    ::testing::Values(QuitCase{"SIGTERM", [](ProgramRig& r) { return ::kill(r.app->pid(), SIGTERM) == 0; }},
                      QuitCase{"SIGINT", [](ProgramRig& r) { return ::kill(r.app->pid(), SIGINT) == 0; }},
                      QuitCase{"WindowClosed", [](ProgramRig& r) { return r.window->requestClose(); }}),
    [](const auto& info) { return std::string(info.param.name); });
