// The JACK backend against a private dummy-driver server and a recording peer: bytes and frames
// as the peer receives them, hot-plug, ids, connection state, close, and failures. The timing
// tests (JackTimingTest) run on a private PipeWire too: see tests/CMakeLists.txt.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "midi/jack_backend.h"
#include "midi/jack_clock.h"
#include "midi/midi_access.h"
#include "midi/timing_report.h"
#include "runloop/logical_clock.h"
#include "tests/support/jack_test_support.h"

namespace velmora::midilayer {
namespace {

using testsupport::PrivateGraph;
using testsupport::Recorded;
using testsupport::RecordingClient;
using testsupport::waitUntil;
using Bytes = std::vector<std::uint8_t>;

class JackBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.problem();
        ASSERT_TRUE(peer.ok());
    }

    std::shared_ptr<MIDIOutput> peerPort(MIDIAccess& access, const std::string& port = "in") {
        return access.outputs().get(portIdFor(peer.fullName(port)));
    }

    std::shared_ptr<MIDIOutput> openedPeerPort(MIDIAccess& access) { return testsupport::openedPort(access, peer); }

    // Declared in this order so that the clients close before the server goes.
    PrivateGraph server;
    RecordingClient peer{"peer", {"in"}};
};

// What holds on every graph the program meets. A server that misses cycles (a sanitizer build
// slows every client's callback) drops behind real time: ticks can't then land on an exact grid
// of frames, and only what does not depend on the server keeping time is checked. The peer is
// the witness of that.
class JackTimingTest : public JackBackendTest {};

auto atLeast(std::size_t n) {
    return [n](const std::vector<Recorded>& e) { return e.size() >= n; };
}

// What arrived after the first `before` events.
std::vector<Recorded> since(std::vector<Recorded> all, std::size_t before) {
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())));
    return all;
}

// A tick the recorder was unsure of (it missed a cycle where the tick was due: on PipeWire what
// went out there never reached it) is told and made again, this many times at most.
constexpr int kTries = 3;
// Long enough for everything a tick sends to arrive, 250 ms after it.
constexpr auto kTickHeard = std::chrono::seconds(3);

// One tick that strikes bass and snare: note-ons now, note-offs 250 ms later.
void strikeBassAndSnare(MIDIOutput& port) {
    port.send({0x90, 0x24, 0x7F});
    port.send({0x80, 0x24, 0x7F}, 250.0);
    port.send({0x90, 0x26, 0x7F});
    port.send({0x80, 0x26, 0x7F}, 250.0);
}

const std::vector<testsupport::TickEvent> kBassAndSnare = {
    {{0x90, 0x24, 0x7F}, 0}, {{0x80, 0x24, 0x7F}, 12000}, {{0x90, 0x26, 0x7F}, 0}, {{0x80, 0x26, 0x7F}, 12000}};

void expectBassAndSnare(const std::vector<Recorded>& got) {
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].bytes, (Bytes{0x90, 0x24, 0x7F}));
    EXPECT_EQ(got[1].bytes, (Bytes{0x90, 0x26, 0x7F}));
    EXPECT_EQ(got[2].bytes, (Bytes{0x80, 0x24, 0x7F}));
    EXPECT_EQ(got[3].bytes, (Bytes{0x80, 0x26, 0x7F}));
    EXPECT_EQ(got[1].frame, got[0].frame);  // same tick, same frame, in send order
    EXPECT_EQ(got[2].frame - got[0].frame, 12000u);  // round(250 ms * 48 kHz)
    EXPECT_EQ(got[3].frame, got[2].frame);
    for (const auto& e : got) EXPECT_EQ(e.port, "in");
}

TEST_F(JackTimingTest, RelativeTimingSurvivesToTheFrame) {
    auto access = MIDIAccess::create();
    // Open the connection first, then look at one tick made on time.
    auto port = openedPeerPort(*access);
    ASSERT_NE(port, nullptr);
    for (int attempt = 1;; ++attempt) {
        const auto late = access->lateEvents();
        const auto before = peer.events().size();
        const jack_nframes_t sentAt = peer.frameTime();
        {
            runloop::LogicalTimeScope tick(runloop::Clock::now());
            strikeBassAndSnare(*port);
        }
        const auto got = since(peer.waitFor(atLeast(before + 4), kTickHeard), before);
        // The layer never looks further ahead than 250 ms.
        const auto heard = testsupport::hearTick(kBassAndSnare, got, sentAt, sentAt + 12000, peer, access->timing());
        ASSERT_TRUE(heard.faults.empty()) << heard.line();
        if (heard.whole()) {
            expectBassAndSnare(got);
            EXPECT_EQ(access->lateEvents(), late);
            break;
        }
        std::printf("try %d excused: %s\n", attempt, heard.line().c_str());
        if (attempt == kTries) GTEST_SKIP() << "the recorder was unsure of every try";
    }
}

// The first send to a destination registers and connects our port, a server round trip that
// may take longer than the output latency. The tick it belongs to raises the latency instead
// of going out late, by no more than the round trip took (and the layer's headroom): it stays
// together (note-ons in one frame, note-offs 250 ms after them), and the next step of the run
// is one step after it. Each try opens a new access, so that its first tick opens the port.
TEST_F(JackTimingTest, OpeningThePortShiftsTheRunAndKeepsItsFirstTickOnTheGrid) {
    for (int attempt = 1;; ++attempt) {
        auto access = MIDIAccess::create();
        auto port = peerPort(*access);
        ASSERT_NE(port, nullptr);
        std::this_thread::sleep_for(testsupport::kAccessOpenBeforeRun);
        const auto before = peer.events().size();
        const jack_nframes_t sentAt = peer.frameTime();
        const auto first = runloop::Clock::now() - testsupport::kOpeningTickLate;
        {
            runloop::LogicalTimeScope tick(first, 7);
            strikeBassAndSnare(*port);
        }
        // How late, as the test saw it: its lateness, the round trip and more.
        const auto opening = runloop::Clock::now() - first;
        const auto secondDue = first + std::chrono::milliseconds(125);
        testsupport::sleepAsTheTimerDoes(secondDue);
        {
            runloop::LogicalTimeScope tick(secondDue, 7);
            port->send({0x90, 0x2A, 0x7F});
        }
        const bool secondLate = runloop::Clock::now() - secondDue > std::chrono::milliseconds(5);
        const auto got = since(peer.waitFor(atLeast(before + 5), kTickHeard), before);
        // However far the latency was raised, the second tick's note is the one event not of the first.
        std::vector<Recorded> firstTick, secondTick;
        for (const auto& e : got) (e.bytes == Bytes{0x90, 0x2A, 0x7F} ? secondTick : firstTick).push_back(e);
        const auto timing = access->timing();
        const auto heard = testsupport::hearTick(kBassAndSnare, firstTick, sentAt, sentAt + 12000, peer, timing);
        // A step after the first tick, or later where the test sent it late.
        const jack_nframes_t secondFrom = heard.frame ? *heard.frame + 5999 : sentAt + 6000;
        const jack_nframes_t secondTo = secondFrom + (secondLate || !heard.frame ? 12000 : 2);
        const auto heardSecond =
            testsupport::hearTick({{{0x90, 0x2A, 0x7F}, 0}}, secondTick, secondFrom, secondTo, peer, timing);
        ASSERT_TRUE(heard.faults.empty() && heardSecond.faults.empty()) << heard.line() << "\n" << heardSecond.line();
        if (!heard.whole() || !heardSecond.whole()) {
            std::printf("try %d excused: %s; %s\n", attempt, heard.line().c_str(), heardSecond.line().c_str());
            if (attempt == kTries) GTEST_SKIP() << "the recorder was unsure of every try";
            continue;
        }
        ASSERT_EQ(firstTick.size(), 4u);
        const Recorded second = secondTick.at(0);
        EXPECT_EQ(firstTick[0].bytes, (Bytes{0x90, 0x24, 0x7F}));
        EXPECT_EQ(firstTick[1].bytes, (Bytes{0x90, 0x26, 0x7F}));
        EXPECT_EQ(firstTick[1].frame, firstTick[0].frame);  // a tick goes out whole, late or not
        EXPECT_EQ(firstTick[3].frame, firstTick[2].frame);
        EXPECT_EQ(testsupport::keyTurnFaults(firstTick, 12000, &peer), std::vector<std::string>{});

        // Every raise is the opening's, at the first tick, or the second's when the test sent it late.
        std::int64_t openingRaise = 0;
        int openingRaises = 0;
        for (const auto& e : timing.events) {
            if (e.kind != FrameClock::Event::Kind::raise) continue;
            if (e.frame == second.frame) {
                EXPECT_TRUE(secondLate) << "a raise at a tick sent on time";
                continue;
            }
            openingRaise += e.amount;
            ++openingRaises;
        }
        EXPECT_LE(openingRaises, 1);
        const auto rate = static_cast<double>(peer.sampleRate());
        const auto openingFrames = static_cast<std::int64_t>(std::chrono::duration<double>(opening).count() * rate);
        const std::int64_t headroom = std::llround(0.005 * rate);
        // The tick that opened the port wants its base latency and a period more ahead of it.
        EXPECT_LE(openingRaise, openingFrames + headroom + 2 * peer.bufferSize()) << "the port took " << openingFrames;

        // The step to the second tick, and the latency, by the shared rules.
        testsupport::GridRules rules;
        rules.step = 6000;
        rules.startLatency = timing.baseLatency + openingRaise;
        rules.sentLate = {false, secondLate};
        const auto grid = testsupport::gridFaults({firstTick[0].frame, second.frame}, rules, timing, peer);
        EXPECT_TRUE(grid.faults.empty()) << testsupport::explained(grid.faults, peer, timing);
        EXPECT_EQ(timing.clock.ticksMoved, 0u);
        if (!secondLate && !peer.sawTrouble()) {
            EXPECT_EQ(access->lateEvents(), 0u);
        }
        break;
    }
}

// A tick held up between its sends until its frame has passed: the part that comes late moves
// the rest of the tick with it, so the note it starts still lasts exactly 250 ms and the tick's
// note-offs still share a frame.
TEST_F(JackTimingTest, ATickHeldUpPastItsFrameKeepsItsNoteLengths) {
    auto access = MIDIAccess::create();
    auto port = openedPeerPort(*access);
    ASSERT_NE(port, nullptr);
    const std::vector<testsupport::TickEvent> sent = {
        {{0x90, 0x26, 0x7F}, 0}, {{0x80, 0x24, 0x7F}, 12000}, {{0x80, 0x26, 0x7F}, 12000}};
    for (int attempt = 1;; ++attempt) {
        const auto late = access->lateEvents();
        const auto before = peer.events().size();
        const jack_nframes_t sentAt = peer.frameTime();
        {
            runloop::LogicalTimeScope tick(runloop::Clock::now());
            port->send({0x80, 0x24, 0x7F}, 250.0);  // decides the tick's base
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            port->send({0x90, 0x26, 0x7F});
            port->send({0x80, 0x26, 0x7F}, 250.0);
        }
        const auto got = since(peer.waitFor(atLeast(before + 3), kTickHeard), before);
        const auto heard = testsupport::hearTick(sent, got, sentAt, sentAt + 12000, peer, access->timing());
        ASSERT_TRUE(heard.faults.empty()) << heard.line();
        if (!heard.whole()) {
            std::printf("try %d excused: %s\n", attempt, heard.line().c_str());
            if (attempt == kTries) GTEST_SKIP() << "the recorder was unsure of every try";
            continue;
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].bytes, (Bytes{0x90, 0x26, 0x7F}));
        EXPECT_EQ(got[1].bytes, (Bytes{0x80, 0x24, 0x7F}));
        EXPECT_EQ(got[2].bytes, (Bytes{0x80, 0x26, 0x7F}));
        EXPECT_EQ(got[2].frame - got[0].frame, 12000u);
        EXPECT_EQ(got[1].frame, got[2].frame);
        // Late it was, unless the first send already found the tick late and raised the latency
        // past the hold-up, or the server lost time too.
        if (!peer.sawTrouble() && access->timing().clock.latencyRaises == 0) {
            EXPECT_GT(access->lateEvents(), late);
        }
        break;
    }
}

// Ticks due on a regular grid land on a regular grid of frames: 125 ms (a sixteenth at
// 120 BPM) is exactly 6000 frames, every time, however JACK's own estimate of the frame time
// moves meanwhile. Each tick is sent as the step clock sends it: the first opens the port and is
// sent late; the others at their due time or a little after.
TEST_F(JackTimingTest, TicksOnAGridLandOnAGridOfFrames) {
    auto access = MIDIAccess::create();
    auto port = peerPort(*access);
    ASSERT_NE(port, nullptr);
    std::this_thread::sleep_for(testsupport::kAccessOpenBeforeRun);
    testsupport::GridRules rules;
    std::uint64_t late = 0;

    constexpr int kTicks = 16;
    constexpr auto kStep = std::chrono::milliseconds(125);
    const auto start = runloop::Clock::now() - testsupport::kOpeningTickLate;
    for (int k = 0; k < kTicks; ++k) {
        const auto due = start + k * kStep;
        if (k > 0) testsupport::sleepAsTheTimerDoes(due);
        {
            runloop::LogicalTimeScope tick(due, 1);
            port->send({0x90, 0x2A, 0x7F});
            port->send({0x80, 0x2A, 0x7F}, 250.0);
        }
        if (k == 0) {
            // The opening raised the latency before the run's first note (see above).
            rules.startLatency = access->timing().clock.latency;
            late = access->lateEvents();
        }
        rules.sentLate.push_back(k > 0 && runloop::Clock::now() - due > std::chrono::milliseconds(5));
    }
    auto got = peer.waitFor(atLeast(2 * kTicks), std::chrono::seconds(10));
    ASSERT_FALSE(got.empty());
    const auto timing = access->timing();
    std::string heard = "heard:";
    for (const auto& e : got) heard += " " + std::to_string(e.bytes[0]) + "@" + std::to_string(e.frame);
    const auto near = [&](jack_nframes_t frame) {
        return "\n" + heard + "\n" + testsupport::witnessed(peer, frame) + "\n" + testsupport::logged(timing, frame);
    };
    EXPECT_EQ(access->droppedEvents(), 0u);
    std::vector<jack_nframes_t> ons, offs;
    for (const auto& e : got) (e.bytes[0] == 0x90 ? ons : offs).push_back(e.frame);
    EXPECT_LE(ons.size(), std::size_t{kTicks}) << heard;
    EXPECT_LE(offs.size(), std::size_t{kTicks}) << heard;
    // What went out in a cycle the recorder was not run for never reached it (PipeWire drops a
    // late client's input): an event may be missing only where the recorder was unsure of the
    // cycle it was due in. A tick never heard shows in the grid below; a lost note-on or note-off
    // here.
    // The notes of one key overlap here, so their lengths are checked on their own: 250 ms, or
    // ended early only at the key's strike two ticks on, so that the next note is not cut when
    // the clock stepped back between the two.
    std::size_t excused = 0;
    std::multiset<jack_nframes_t> unpaired(offs.begin(), offs.end());
    for (std::size_t k = 0; k < ons.size(); ++k) {
        auto off = unpaired.find(ons[k] + 12000);
        if (off == unpaired.end() && k + 2 < ons.size()) off = unpaired.find(ons[k + 2]);
        if (off != unpaired.end()) {
            unpaired.erase(off);
            continue;
        }
        if (peer.unsureNear(ons[k] + 12000)) {
            ++excused;
            continue;
        }
        ADD_FAILURE() << "the note from frame " << ons[k] << " was not released 250 ms on" << near(ons[k] + 12000);
    }
    for (auto off : unpaired) {
        if (peer.unsureNear(off - 12000)) {
            ++excused;
            continue;
        }
        ADD_FAILURE() << "a release at frame " << off << " of no strike heard" << near(off - 12000);
    }
    // The spacing by the shared rules: a frame off where the layer slews, more only where the
    // test sent a tick late or the recorder saw the server miss.
    rules.step = 6000;
    rules.ticks = kTicks;
    const auto grid = testsupport::gridFaults(ons, rules, timing, peer);
    EXPECT_TRUE(grid.faults.empty()) << testsupport::explained(grid.faults, peer, timing) << "\n" << heard;
    std::printf("excused where the recorder was unsure: %zu ticks, %zu notes' strikes or releases\n",
                grid.lostExcused, excused);
    // Nothing written late where neither the test's own thread nor the recorder saw a reason.
    if (std::none_of(rules.sentLate.begin(), rules.sentLate.end(), [](bool b) { return b; }) && !peer.sawTrouble()) {
        EXPECT_EQ(access->lateEvents(), late);
    }
}

TEST_F(JackBackendTest, DueTimesConvertToJacksClock) {
    // jack_get_time() and steady_clock need not be the same clock (jack2 reads
    // CLOCK_MONOTONIC_RAW, steady_clock CLOCK_MONOTONIC; they drift apart while NTP slews).
    // A converted steady_clock reading must fall between two readings of JACK's clock taken
    // around it; the slack only absorbs microsecond rounding and a preemption, while a
    // conversion that ignored the offset would be off by the whole offset between the clocks.
    auto backend = JackBackend::open();
    ASSERT_TRUE(backend->connected());
    std::cout << "JACK clock minus steady_clock: " << jackClockOffsetMicros() << " us\n";
    constexpr std::int64_t slackUs = 1000;
    for (int i = 0; i < 100; ++i) {
        const auto before = static_cast<std::int64_t>(jack_get_time());
        const auto converted = static_cast<std::int64_t>(jackTimeFor(runloop::Clock::now()));
        const auto after = static_cast<std::int64_t>(jack_get_time());
        ASSERT_GE(converted, before - slackUs);
        ASSERT_LE(converted, after + slackUs);
    }
    backend->close();
}

TEST_F(JackBackendTest, MapFollowsDestinationsThatComeAndGo) {
    auto access = MIDIAccess::create();
    MIDIOutputMap& map = access->outputs();
    const std::size_t before = map.size();
    auto in = peerPort(*access);
    ASSERT_NE(in, nullptr);

    ASSERT_TRUE(peer.addPort("extra"));
    ASSERT_TRUE(waitUntil([&] { return map.size() == before + 1; }));
    auto extra = peerPort(*access, "extra");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->name(), "extra");
    EXPECT_EQ(extra->manufacturer(), peer.clientName());
    EXPECT_EQ(peerPort(*access), in);  // same object across snapshots
    EXPECT_EQ(&access->outputs(), &map);

    // Walk: sorted by full name, count equals the walk, lookup agrees with the walk.
    const auto entries = map.entries();
    ASSERT_EQ(entries.size(), map.size());
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_LT(entries[i - 1].second->fullName(), entries[i].second->fullName());
    for (const auto& [id, port] : entries) EXPECT_EQ(map.get(id), port);

    // Our own ports never show up: sending opens one, the map stays as it is.
    extra->send({0x90, 0x24, 0x7F});
    ASSERT_EQ(peer.waitFor(atLeast(1)).size(), 1u);
    EXPECT_EQ(map.size(), before + 1);

    peer.removePort("extra");
    ASSERT_TRUE(waitUntil([&] { return map.size() == before; }));
    EXPECT_EQ(peerPort(*access, "extra"), nullptr);
    const auto dropped = access->droppedEvents();
    extra->send({0x90, 0x28, 0x7F});  // its destination is gone: dropped and counted
    EXPECT_EQ(access->droppedEvents(), dropped + 1);
    // The release of the note that went out still goes to the port its note-on took.
    extra->send({0x80, 0x24, 0x7F});
    EXPECT_EQ(access->droppedEvents(), dropped + 1);

    // Back again: the same port object, and sending reconnects it.
    ASSERT_TRUE(peer.addPort("extra"));
    ASSERT_TRUE(waitUntil([&] { return map.size() == before + 1; }));
    EXPECT_EQ(peerPort(*access, "extra"), extra);
    extra->send({0x90, 0x26, 0x7F});
    // (The release above reaches it too when the port is back before its frame.)
    const auto got = peer.waitFor([](const std::vector<Recorded>& e) { return e.back().bytes[0] == 0x90 && e.size() > 1; });
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().bytes, (Bytes{0x90, 0x26, 0x7F}));
}

TEST_F(JackBackendTest, IdsAreTheSameForEveryAccessObject) {
    std::vector<PortId> first, second;
    {
        auto access = MIDIAccess::create();
        for (const auto& [id, port] : access->outputs().entries()) {
            EXPECT_EQ(id, portIdFor(port->fullName()));
            first.push_back(id);
        }
    }
    {
        auto access = MIDIAccess::create();
        for (const auto& [id, port] : access->outputs().entries()) second.push_back(id);
    }
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

TEST_F(JackBackendTest, DescriptionSaysClosedUntilTheFirstSend) {
    auto access = MIDIAccess::create();
    auto port = peerPort(*access);
    ASSERT_NE(port, nullptr);
    const std::string tail = " (id: " + std::to_string(portIdFor(peer.fullName("in"))) + ")";
    EXPECT_EQ(port->description(), "MIDIOutput in by " + peer.clientName() + ", connection: closed" + tail);
    port->send({0x90, 0x24, 0x7F});
    EXPECT_EQ(port->description(), "MIDIOutput in by " + peer.clientName() + ", connection: open" + tail);
    EXPECT_EQ(peer.waitFor(atLeast(1)).size(), 1u);
}

TEST_F(JackBackendTest, CloseSendsPendingNoteOffsAndDropsPendingNoteOnsWithTheirs) {
    auto access = MIDIAccess::create();
    auto port = peerPort(*access);
    ASSERT_NE(port, nullptr);
    {
        runloop::LogicalTimeScope tick(runloop::Clock::now());
        port->send({0x90, 0x24, 0x7F});
        port->send({0x80, 0x24, 0x7F}, 5000.0);
        port->send({0x90, 0x26, 0x7F}, 5000.0);  // not sounded yet: must never sound
        port->send({0x90, 0x2A, 0x00}, 5000.0);  // note-on with velocity 0 is a note-off
        port->send({0x90, 0x30, 0x7F}, 4000.0);  // never sounds, so neither does its release
        port->send({0x80, 0x30, 0x7F}, 4250.0);
    }
    ASSERT_EQ(peer.waitFor(atLeast(1)).size(), 1u);
    access.reset();  // long before the 5 s are up
    // Nothing but the two releases: no controller that would end other senders' notes.
    const auto got = peer.waitFor(atLeast(4), std::chrono::seconds(1));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].bytes, (Bytes{0x80, 0x24, 0x7F}));
    EXPECT_EQ(got[2].bytes, (Bytes{0x90, 0x2A, 0x00}));
}

// The program keeps its access object in a function-local static, so the close runs during
// static destruction after main returns. A helper process does exactly that, after its note has
// sounded: the peer here must get the note-off that was still pending.
TEST_F(JackBackendTest, CloseAtStaticDestructionSendsPendingNoteOffs) {
    const std::string destination = peer.fullName("in");
    // The helper returns from main when its standard input closes: after its note has sounded.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(go[0], STDIN_FILENO);
        close(go[0]);
        close(go[1]);
        execl(STRIKE_AND_EXIT, STRIKE_AND_EXIT, destination.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(go[0]);
    ASSERT_GT(pid, 0);
    const auto sounded = peer.waitFor([](const std::vector<Recorded>& e) { return !e.empty(); });
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(sounded.size(), 1u);
    const auto got = peer.waitFor(atLeast(3), std::chrono::seconds(1));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, (Bytes{0x90, 0x24, 0x7F}));
    EXPECT_EQ(got[1].bytes, (Bytes{0x80, 0x24, 0x7F}));
}

TEST_F(JackBackendTest, FullQueuesDropAndCountNeverBlock) {
    JackBackend::Options options;
    options.ringEvents = 16;
    options.pendingEvents = 16;
    MIDIAccess access(JackBackend::open(options));
    auto port = access.outputs().get(portIdFor(peer.fullName("in")));
    ASSERT_NE(port, nullptr);
    constexpr int kSent = 1000;
    for (int i = 0; i < kSent; ++i) port->send({0x80, 0x24, 0x40}, 10000.0);
    port->send({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});  // longer than an event holds
    // Events wait 10 s for their frame, so exactly 16 are held and every other one is dropped,
    // at the ring or at the callback's pending array.
    EXPECT_TRUE(waitUntil([&] { return access.droppedEvents() == kSent - 16 + 1; }))
        << access.droppedEvents();
    // A dropped event is never also counted late. (Held ones may be: the first send waits
    // for the port to be connected, and a slow machine may hold up others past their tick.)
    EXPECT_LE(access.lateEvents(), 16u);
}

TEST(JackBackendFailure, NoServerGivesAnEmptyMapAndOneLine) {
    setenv("JACK_DEFAULT_SERVER", "velmora-test-no-such-server", 1);
    testing::internal::CaptureStderr();
    auto backend = JackBackend::open();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "velmora: no JACK server running (cannot connect to a server); MIDI output disabled\n");
    EXPECT_FALSE(backend->connected());
    MIDIAccess access(backend);
    EXPECT_EQ(access.outputs().size(), 0u);
    EXPECT_TRUE(access.outputs().entries().empty());
    MIDIOutput stray(backend, portIdFor("synth:in"), "synth:in", "in", "synth");
    stray.send({0x90, 0x24, 0x7F});
    stray.send({0x80, 0x24, 0x7F}, 250.0);
    EXPECT_EQ(access.droppedEvents(), 2u);
    EXPECT_EQ(stray.connection(), "closed");
}

TEST_F(JackBackendTest, ServerGoingAwayEmptiesTheMapAndDropsSends) {
    auto access = MIDIAccess::create();
    auto port = peerPort(*access);
    ASSERT_NE(port, nullptr);
    for (int i = 0; i < 50; ++i) port->send({0x90, 0x24, 0x7F}, i * 10.0);
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return access->outputs().size() == 0; }));
    EXPECT_EQ(access->outputs().get(port->id()), nullptr);
    const auto dropped = access->droppedEvents();
    for (int i = 0; i < 10; ++i) port->send({0x80, 0x24, 0x7F});
    EXPECT_EQ(access->droppedEvents(), dropped + 10);
    access.reset();  // closes against a dead server without hanging
}

}  // namespace
}  // namespace velmora::midilayer
