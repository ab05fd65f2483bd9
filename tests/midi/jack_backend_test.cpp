// The JACK backend against a private dummy-driver server and a recording peer: bytes and frames
// as the peer receives them, hot-plug, ids, connection state, close, and failures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "midi/jack_backend.h"
#include "midi/midi_access.h"
#include "runloop/logical_clock.h"
#include "tests/support/jack_test_support.h"

namespace velmora::midilayer {
namespace {

using testsupport::PrivateJackServer;
using testsupport::Recorded;
using testsupport::RecordingClient;
using testsupport::waitUntil;
using Bytes = std::vector<std::uint8_t>;

class JackBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << "jackd did not start";
        ASSERT_TRUE(peer.ok());
    }

    std::shared_ptr<MIDIOutput> peerPort(MIDIAccess& access, const std::string& port = "in") {
        return access.outputs().get(portIdFor(peer.fullName(port)));
    }

    // Declared in this order so that the clients close before the server goes.
    PrivateJackServer server;
    RecordingClient peer{"peer", {"in"}};
};

auto atLeast(std::size_t n) {
    return [n](const std::vector<Recorded>& e) { return e.size() >= n; };
}

TEST_F(JackBackendTest, RelativeTimingSurvivesToTheFrame) {
    auto access = MIDIAccess::create();
    auto port = peerPort(*access);
    ASSERT_NE(port, nullptr);

    // The first send opens the connection, which takes a server round trip: the event of
    // that send may be late. Open it first, then look at one tick.
    port->send({0xF8});
    ASSERT_EQ(peer.waitFor(atLeast(1)).size(), 1u);

    // One tick that strikes bass and snare: note-ons now, note-offs 250 ms later.
    {
        runloop::LogicalTimeScope tick(runloop::Clock::now());
        port->send({0x90, 0x24, 0x7F});
        port->send({0x80, 0x24, 0x7F}, 250.0);
        port->send({0x90, 0x26, 0x7F});
        port->send({0x80, 0x26, 0x7F}, 250.0);
    }
    auto got = peer.waitFor(atLeast(5));
    ASSERT_EQ(got.size(), 5u);
    got.erase(got.begin());
    EXPECT_EQ(access->lateEvents(), 0u);
    EXPECT_EQ(got[0].bytes, (Bytes{0x90, 0x24, 0x7F}));
    EXPECT_EQ(got[1].bytes, (Bytes{0x90, 0x26, 0x7F}));
    EXPECT_EQ(got[2].bytes, (Bytes{0x80, 0x24, 0x7F}));
    EXPECT_EQ(got[3].bytes, (Bytes{0x80, 0x26, 0x7F}));
    EXPECT_EQ(got[1].frame, got[0].frame);  // same tick, same frame, in send order
    EXPECT_EQ(got[2].frame - got[0].frame, 12000u);  // round(250 ms * 48 kHz)
    EXPECT_EQ(got[3].frame, got[2].frame);
    for (const auto& e : got) EXPECT_EQ(e.port, "in");
}

TEST_F(JackBackendTest, DueTimesConvertToJacksClock) {
    // jack_get_time() and steady_clock need not be the same clock (jack2 reads
    // CLOCK_MONOTONIC_RAW, steady_clock CLOCK_MONOTONIC; they drift apart while NTP slews).
    // A converted steady_clock reading must fall between two readings of JACK's clock taken
    // around it; the slack only absorbs microsecond rounding and a preemption, while a
    // conversion that ignored the offset would be off by the whole offset between the clocks.
    auto backend = JackBackend::open();
    ASSERT_TRUE(backend->connected());
    std::cout << "JACK clock minus steady_clock: " << backend->clockOffsetMicros() << " us\n";
    constexpr std::int64_t slackUs = 1000;
    for (int i = 0; i < 100; ++i) {
        const auto before = static_cast<std::int64_t>(jack_get_time());
        const auto converted = static_cast<std::int64_t>(JackBackend::jackTimeFor(runloop::Clock::now()));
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
    extra->send({0x80, 0x24, 0x7F});  // its destination is gone: dropped and counted
    EXPECT_EQ(access->droppedEvents(), dropped + 1);

    // Back again: the same port object, and sending reconnects it.
    ASSERT_TRUE(peer.addPort("extra"));
    ASSERT_TRUE(waitUntil([&] { return map.size() == before + 1; }));
    EXPECT_EQ(peerPort(*access, "extra"), extra);
    extra->send({0x90, 0x26, 0x7F});
    const auto got = peer.waitFor(atLeast(2));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].bytes, (Bytes{0x90, 0x26, 0x7F}));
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

TEST_F(JackBackendTest, CloseSendsPendingNoteOffsAndDropsPendingNoteOns) {
    auto access = MIDIAccess::create();
    auto port = peerPort(*access);
    ASSERT_NE(port, nullptr);
    {
        runloop::LogicalTimeScope tick(runloop::Clock::now());
        port->send({0x90, 0x24, 0x7F});
        port->send({0x80, 0x24, 0x7F}, 5000.0);
        port->send({0x90, 0x26, 0x7F}, 5000.0);  // not sounded yet: must never sound
        port->send({0x90, 0x2A, 0x00}, 5000.0);  // note-on with velocity 0 is a note-off
    }
    ASSERT_EQ(peer.waitFor(atLeast(1)).size(), 1u);
    access.reset();  // long before the 5 s are up
    const auto got = peer.waitFor(atLeast(3));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].bytes, (Bytes{0x80, 0x24, 0x7F}));
    EXPECT_EQ(got[2].bytes, (Bytes{0x90, 0x2A, 0x00}));
}

// The program keeps its access object in a function-local static, so the close runs during
// static destruction after main returns. A helper process does exactly that; the peer here
// must get the note-off that was still pending.
TEST_F(JackBackendTest, CloseAtStaticDestructionSendsPendingNoteOffs) {
    const std::string destination = peer.fullName("in");
    const pid_t pid = fork();
    if (pid == 0) {
        execl(STRIKE_AND_EXIT, STRIKE_AND_EXIT, destination.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto got = peer.waitFor(atLeast(2));
    ASSERT_EQ(got.size(), 2u);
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
    EXPECT_EQ(access.lateEvents(), 0u);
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
