// The JACK backend following the graph it plays into: a period changed in mid-run, a server at
// 44.1 kHz, and a close with more note-offs pending than one port buffer holds. Each case starts
// a private dummy-driver server of its own.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "midi/midi_access.h"
#include "midi/timing_report.h"
#include "runloop/logical_clock.h"
#include "tests/support/jack_test_support.h"

namespace velmora::midilayer {
namespace {

using namespace std::chrono_literals;
using testsupport::PrivateJackServer;
using testsupport::Recorded;
using testsupport::RecordingClient;
using testsupport::waitUntil;

// The peer's port, with our connection to it open: a first byte has reached it.
std::shared_ptr<MIDIOutput> openedPort(MIDIAccess& access, RecordingClient& peer) {
    auto port = access.outputs().get(portIdFor(peer.fullName("in")));
    if (!port) return nullptr;
    port->send({0xF8});
    const auto got = peer.waitFor([](const std::vector<Recorded>& e) { return !e.empty(); });
    return got.size() == 1 ? port : nullptr;
}

struct PeriodChange {
    jack_nframes_t from;
    jack_nframes_t to;
};

class PeriodChanges : public ::testing::TestWithParam<PeriodChange> {};

// 32 ticks at 125 ms, the period changed after the eighth. Every step stays 6000 frames from
// the one before and every note lasts 12000, except where the layer logged a shift of its grid
// or the peer saw the server miss.
TEST_P(PeriodChanges, KeepTheGridExceptWhereAShiftIsLogged) {
    const auto c = GetParam();
    PrivateJackServer server(48000, c.from);
    ASSERT_TRUE(server.running());
    RecordingClient peer("peer", {"in"});  // also the witness of the server's xruns
    ASSERT_TRUE(peer.ok());
    auto access = MIDIAccess::create();
    auto port = openedPort(*access, peer);
    ASSERT_NE(port, nullptr);

    constexpr int kTicks = 32;
    const auto start = runloop::Clock::now() + 20ms;
    for (int k = 0; k < kTicks; ++k) {
        const auto due = start + k * 125ms;
        std::this_thread::sleep_until(due - 5ms);
        if (k == 8) {
            ASSERT_TRUE(peer.setBufferSize(c.to));
        }
        runloop::LogicalTimeScope tick(due);
        port->send({0x90, 0x2A, 0x7F});
        port->send({0x80, 0x2A, 0x7F}, 250.0);
    }
    const auto got = peer.waitFor([](const auto& e) { return e.size() >= 1 + 2 * kTicks; });
    ASSERT_EQ(got.size(), 1u + 2 * kTicks);
    EXPECT_EQ(peer.bufferSize(), c.to);
    std::vector<jack_nframes_t> ons, offs;
    for (std::size_t i = 1; i < got.size(); ++i) (got[i].bytes[0] == 0x90 ? ons : offs).push_back(got[i].frame);
    ASSERT_EQ(ons.size(), std::size_t{kTicks});
    ASSERT_EQ(offs.size(), std::size_t{kTicks});

    // Where the layer logged a shift of its grid: a raise (the period grew, or a tick was held
    // up on a busy machine) or a jump (JACK's clock moved). How many raises there are is the
    // frame clock's unit test's business.
    const auto timing = access->timing();
    std::set<jack_nframes_t> shifted;
    for (const auto& e : timing.events) shifted.insert(e.frame);
    // While the layer slews to follow JACK's clock (its estimate settles anew after the
    // change), a step may be a frame off.
    const std::int64_t allowed = timing.clock.slewedTicks > 0 ? 1 : 0;
    for (int k = 1; k < kTicks; ++k) {
        if (shifted.count(ons[k]) || peer.sawTroubleBetween(ons[k - 1] - 12000, ons[k])) continue;
        EXPECT_LE(std::abs(static_cast<std::int64_t>(ons[k] - ons[k - 1]) - 6000), allowed)
            << "ticks " << k << ".." << k + 1;
    }
    // A note may end early only at its key's next strike, two ticks on.
    for (int k = 0; k < kTicks; ++k) {
        if (offs[k] - ons[k] == 12000u) continue;
        EXPECT_TRUE(k + 2 < kTicks && offs[k] == ons[k + 2]) << "tick " << k + 1 << ": " << offs[k] - ons[k];
    }
    EXPECT_EQ(access->droppedEvents(), 0u);
}

INSTANTIATE_TEST_SUITE_P(JackGraph, PeriodChanges,
                         ::testing::Values(PeriodChange{256, 1024}, PeriodChange{256, 128}),
                         [](const auto& info) {
                             return std::to_string(info.param.from) + "to" + std::to_string(info.param.to);
                         });

TEST(JackGraph, At44100HzANoteLastsExactly11025Frames) {
    PrivateJackServer server(44100, 256);
    ASSERT_TRUE(server.running());
    RecordingClient peer("peer", {"in"});
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(peer.sampleRate(), 44100u);
    auto access = MIDIAccess::create();
    auto port = openedPort(*access, peer);
    ASSERT_NE(port, nullptr);
    for (int k = 0; k < 4; ++k) {
        runloop::LogicalTimeScope tick(runloop::Clock::now());
        port->send({0x90, std::uint8_t(0x24 + k), 0x7F});
        port->send({0x80, std::uint8_t(0x24 + k), 0x7F}, 250.0);
    }
    const auto got = peer.waitFor([](const auto& e) { return e.size() >= 9; });
    ASSERT_EQ(got.size(), 9u);
    std::map<std::uint8_t, jack_nframes_t> onAt;
    for (std::size_t i = 1; i < got.size(); ++i) {
        if (got[i].bytes[0] == 0x90) onAt[got[i].bytes[1]] = got[i].frame;
        else EXPECT_EQ(got[i].frame - onAt.at(got[i].bytes[1]), 11025u);  // round(250 ms * 44.1 kHz)
    }
}

// 3200 notes sounding when the program quits: more note-offs than one port buffer holds in a
// cycle. Every one of them reaches the peer.
TEST(JackGraph, CloseSendsMoreNoteOffsThanAPortBufferHolds) {
    PrivateJackServer server;
    ASSERT_TRUE(server.running());
    RecordingClient peer("peer", {"in"});
    ASSERT_TRUE(peer.ok());
    auto access = MIDIAccess::create();
    auto port = openedPort(*access, peer);
    ASSERT_NE(port, nullptr);
    constexpr int kNotes = 3200;
    constexpr int kPerTick = 100;
    for (int t = 0; t < kNotes / kPerTick; ++t) {
        {
            runloop::LogicalTimeScope tick(runloop::Clock::now());
            for (int n = 0; n < kPerTick; ++n) {
                const int note = t * kPerTick + n;
                const std::uint8_t status = static_cast<std::uint8_t>(note % 16);
                const std::uint8_t key = static_cast<std::uint8_t>(note / 16 % 128);
                port->send({std::uint8_t(0x90 | status), key, 0x7F});
                port->send({std::uint8_t(0x80 | status), key, 0x7F}, 10000.0);
            }
        }
        std::this_thread::sleep_for(3ms);  // the ring holds a few ticks, not all of them
    }
    ASSERT_EQ(peer.waitFor([](const auto& e) { return e.size() >= 1 + kNotes; }).size(), 1u + kNotes);
    EXPECT_EQ(access->droppedEvents(), 0u);
    access.reset();  // long before the 10 s are up
    // Every release, and nothing else.
    const auto got = peer.waitFor([](const auto& e) { return e.size() >= 1 + 2 * kNotes + 1; }, 2s);
    EXPECT_EQ(got.size(), 1u + 2 * kNotes);
    std::size_t offs = 0;
    for (const auto& e : got) offs += (e.bytes[0] & 0xF0) == 0x80;
    EXPECT_EQ(offs, std::size_t{kNotes});
    EXPECT_EQ(peer.overruns(), 0u);
}

}  // namespace
}  // namespace velmora::midilayer
