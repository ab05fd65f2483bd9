// The program when things go wrong around it: no JACK server, the server or the destination
// going away while it plays, and being told to quit while notes are sounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "tests/e2e/peer_checks.h"
#include "tests/e2e/peer_notes.h"
#include "tests/e2e/program_harness.h"

using namespace velmora::e2e;
using velmora::testsupport::JackWithRecorder;
using velmora::testsupport::PrivateJackServer;
using velmora::testsupport::Recorded;
using velmora::testsupport::RecordingClient;

namespace {

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += (text.empty() ? "" : "\n  ") + l;
    return text;
}

// Beside the faults, what the peer saw of the server and what the program logged of its timing.
void expectEveryNoteReleased(const PeerNotes& heard, const RecordingClient& peer, const ProgramRig& rig,
                             std::optional<jack_nframes_t> near = std::nullopt) {
    std::cout << "peer " << peer.clientName() << ": " << heard.line() << "\n";
    EXPECT_GT(heard.ons, 0u) << peer.clientName();
    if (heard.faults.empty()) return;
    const auto report = rig.timingReport();
    ADD_FAILURE() << peer.clientName() << ":\n  " << join(heard.faults) << "\n"
                  << (near ? velmora::testsupport::witnessed(peer, *near, 48000) : velmora::testsupport::witnessed(peer))
                  << "\n" << (report ? velmora::testsupport::logged(*report) : "no timing report from the program");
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
    const auto events = waitForSilence(second);
    EXPECT_TRUE(rig.app->alive());
    EXPECT_EQ(rig.app->signalAndWait(SIGTERM), 0) << rig.app->errText();
    expectEveryNoteReleased(heardNotes(events, Witness::of(second)), second, rig);
}

struct QuitCase {
    const char* name;
    std::function<bool(ProgramRig&)> quit;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuitDuringPlayback : public ::testing::TestWithParam<QuitCase> {};

constexpr int kPatchedPeers = 3;

// PipeWire runs at its own quantum (1024: quits there lost the close at a peer more often than
// at 256, and under load a peer missed cycles less often), or at the one VELMORA_QUIT_QUANTUM
// names (bench/quit_matrix.sh).
unsigned quitQuantum() {
    const char* n = std::getenv("VELMORA_QUIT_QUANTUM");
    return n ? static_cast<unsigned>(std::atoi(n)) : 0;
}

// Our output port's full name: the program has one, to the destination it plays to.
std::string programPort() {
    const auto ports = velmora::testsupport::runTool({"jack_lsp"});
    std::istringstream lines(ports.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("velmora:", 0) == 0) return line;
    return "";
}

TEST_P(QuitDuringPlayback, DeliversEveryNoteOffAtEveryPeer) {
    JackWithRecorder jack;
    ASSERT_TRUE(jack.ready()) << jack.problem();
    RecordingClient& chosen = *jack.recorder;
    // More synths, connected to our port from outside, as a patchbay does. Each is one more
    // chance to see a peer lose the close's cycle.
    std::vector<std::unique_ptr<RecordingClient>> patched;
    for (int i = 0; i < kPatchedPeers; ++i) {
        patched.push_back(std::make_unique<RecordingClient>("patched" + std::to_string(i + 1), std::vector<std::string>{"in"}));
        ASSERT_TRUE(patched.back()->ok());
    }
    if (const unsigned quantum = quitQuantum(); quantum > 0 && jack.server.graph() == velmora::testsupport::Graph::pipewire) {
        ASSERT_TRUE(jack.server.setPeriod(quantum));
        ASSERT_TRUE(velmora::testsupport::waitUntil([&] { return chosen.bufferSize() == quantum; }));
    }
    ProgramRig rig;
    ASSERT_TRUE(rig.start()) << rig.failure;
    ASSERT_TRUE(rig.chooseDestination(chosen.clientName()));
    // Every cell of the first row on, so that notes are always sounding when the quit comes.
    for (int step = 2; step <= 16; ++step) ASSERT_TRUE(rig.click("hitom" + std::to_string(step)));
    // Our port exists from the first note on; the patchbay connects it between two runs, so
    // that those peers hear every note from a run's start.
    ASSERT_TRUE(rig.click("PLAY"));
    waitForNotes(chosen, 1);
    ASSERT_TRUE(rig.click("STOP"));
    waitForSilence(chosen);
    const std::string ours = programPort();
    ASSERT_NE(ours, "");
    for (const auto& peer : patched)
        ASSERT_EQ(velmora::testsupport::runTool({"jack_connect", ours, peer->fullName("in")}).exitCode, 0);
    ASSERT_TRUE(rig.click("PLAY"));
    for (const auto& peer : patched) waitForNotes(*peer, 16);

    // What any peer misses from here on is what leaving looks like to it: nothing excuses it.
    const jack_nframes_t leaving = chosen.frameTime();
    ASSERT_TRUE(GetParam().quit(rig));
    EXPECT_EQ(rig.app->waitExit(10s), 0) << rig.app->errText();
    std::vector<RecordingClient*> peers{&chosen};
    for (const auto& peer : patched) peers.push_back(peer.get());
    for (RecordingClient* peer : peers)
        expectEveryNoteReleased(heardNotes(waitForSilence(*peer), Witness::of(*peer), leaving), *peer, rig, leaving);
}

INSTANTIATE_TEST_SUITE_P(
    ProgramFaults, QuitDuringPlayback,
    ::testing::Values(QuitCase{"SIGTERM", [](ProgramRig& r) { return ::kill(r.app->pid(), SIGTERM) == 0; }},
                      QuitCase{"SIGINT", [](ProgramRig& r) { return ::kill(r.app->pid(), SIGINT) == 0; }},
                      QuitCase{"WindowClosed", [](ProgramRig& r) { return r.window->requestClose(); }}),
    [](const auto& info) { return std::string(info.param.name); });
