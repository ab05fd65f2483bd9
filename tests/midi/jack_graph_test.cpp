// The JACK backend following the graph it plays into: runs at a fixed period and with the period
// changed in mid-run (on jackd, and on a private PipeWire: see CMakeLists.txt), a server at
// 44.1 kHz, and a close with more note-offs pending than one port buffer holds. Each case starts
// a private server of its own.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <future>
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
using testsupport::Graph;
using testsupport::PrivateGraph;
using testsupport::PrivateJackServer;
using testsupport::Recorded;
using testsupport::RecordingClient;
using testsupport::waitUntil;
using testsupport::witnessed;
using testsupport::logged;
using testsupport::openedPort;

// A graph's period at the start of a run, and the periods it changes to in mid-run (at ticks).
struct PeriodCase {
    const char* name;
    Graph graph;
    jack_nframes_t start;
    std::vector<std::pair<int, jack_nframes_t>> changes;
    // Another client that takes this long to take a new period (a sampler reallocating its
    // buffers): jackd waits for it before it restarts its driver.
    std::chrono::milliseconds slowPeer{0};
};

// A client that only takes its time over a new period.
class SlowToResize {
public:
    explicit SlowToResize(std::chrono::milliseconds takes) : takes_(takes) {
        if (takes.count() == 0) return;
        client_ = jack_client_open("slow_to_resize", JackNoStartServer, nullptr);
        if (!client_) return;
        jack_set_buffer_size_callback(
            client_,
            [](jack_nframes_t, void* self) {
                std::this_thread::sleep_for(static_cast<SlowToResize*>(self)->takes_);
                return 0;
            },
            this);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~SlowToResize() {
        if (client_) jack_client_close(client_);
    }
    SlowToResize(const SlowToResize&) = delete;
    SlowToResize& operator=(const SlowToResize&) = delete;
    bool ok() const { return takes_.count() == 0 || client_; }

private:
    std::chrono::milliseconds takes_;
    jack_client_t* client_ = nullptr;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class PeriodChanges : public ::testing::TestWithParam<PeriodCase> {};

// 44 ticks at 125 ms (sixteenths at 120 BPM), two keys taking turns, so each key's note ends in
// the frame its next one begins. The peer must hear each key on, off, on, off, every note 250 ms
// long, and every step 6000 frames after the one before within the frame the layer may slew,
// except at one raise of the latency per growth of the period, at a tick the test itself sent
// late, and where the recorder saw the server miss: gridFaults() has the rules.
TEST_P(PeriodChanges, KeepTheGrid) {
    const auto& c = GetParam();
    if (c.graph != testsupport::graphUnderTest()) GTEST_SKIP() << "a row for " << graphName(c.graph);
    PrivateGraph server(48000, c.start);
    ASSERT_TRUE(server.running()) << server.problem();
    RecordingClient peer("peer", {"in"});  // also the witness of what the server did
    ASSERT_TRUE(peer.ok());
    SlowToResize slow(c.slowPeer);
    ASSERT_TRUE(slow.ok());
    if (peer.bufferSize() != c.start) {
        ASSERT_TRUE(server.setPeriod(c.start));
        ASSERT_TRUE(waitUntil([&] { return peer.bufferSize() == c.start; })) << peer.bufferSize();
    }
    auto access = MIDIAccess::create();
    auto port = access->outputs().get(portIdFor(peer.fullName("in")));
    ASSERT_NE(port, nullptr);
    std::this_thread::sleep_for(testsupport::kAccessOpenBeforeRun);
    testsupport::GridRules rules;
    rules.step = 6000;
    jack_nframes_t period = c.start;
    for (const auto& [at, to] : c.changes) {
        if (to > period) rules.growths.push_back(to - period);
        period = to;
    }

    // Sent as the program sends them: the first tick opens the port and is sent late, so its due
    // time has passed when the layer reads its frame; each later one at its due time or a
    // little after.
    constexpr int kTicks = 44;
    std::vector<std::future<bool>> asked;
    const auto start = runloop::Clock::now() - testsupport::kOpeningTickLate;
    for (int k = 0; k < kTicks; ++k) {
        for (const auto& [at, to] : c.changes)
            if (at == k)  // beside the ticks: the tool takes a while
                asked.push_back(std::async(std::launch::async, [&server, p = to] { return server.setPeriod(p); }));
        const auto due = start + k * 125ms;
        if (k > 0) testsupport::sleepAsTheTimerDoes(due);
        {
            runloop::LogicalTimeScope tick(due, 1);
            const std::uint8_t key = k % 2 ? 0x26 : 0x24;
            port->send({0x90, key, 0x7F});
            port->send({0x80, key, 0x7F}, 250.0);
        }
        // The run's latency once the port is open: the opening raises it before a note sounds.
        if (k == 0) rules.startLatency = access->timing().clock.latency;
        // Half the layer's 10 ms margin: sent later than that, the tick may miss its frame.
        rules.sentLate.push_back(k > 0 && runloop::Clock::now() - due > 5ms);
    }
    for (auto& a : asked) EXPECT_TRUE(a.get()) << "the graph refused a period";
    auto got = peer.waitFor([](const auto& e) { return e.size() >= 2 * kTicks; });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(peer.bufferSize(), period);
    EXPECT_EQ(access->droppedEvents(), 0u);
    const auto timing = access->timing();

    const auto ons = testsupport::noteOnFrames(got);
    // What went out in a cycle the recorder was not run for never reached it (PipeWire drops a
    // late client's input). As the keys take turns, the per-key check sees a note-on or note-off
    // lost, and the grid a tick lost; each is excused only where the recorder was unsure of the
    // cycle it was due in.
    EXPECT_LE(ons.size(), std::size_t{kTicks}) << witnessed(peer) << "\n" << logged(timing);
    std::size_t turnsExcused = 0;
    const auto turns = testsupport::keyTurnFaults(got, 12000, &peer, &turnsExcused);
    EXPECT_TRUE(turns.empty()) << testsupport::explained(turns, peer, timing);
    rules.ticks = kTicks;
    const auto grid = testsupport::gridFaults(ons, rules, timing, peer);
    EXPECT_TRUE(grid.faults.empty()) << testsupport::explained(grid.faults, peer, timing);
    std::printf("%zu of %d ticks heard; excused where the recorder was unsure: %zu ticks never heard, %zu notes"
                " out of turn or off in length\n",
                ons.size(), kTicks, grid.lostExcused, turnsExcused);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, PeriodChanges,
    ::testing::Values(PeriodCase{"jackd_256to1024", Graph::jackd, 256, {{8, 1024}}},
                      PeriodCase{"jackd_256to1024_slow_peer", Graph::jackd, 256, {{8, 1024}}, 50ms},
                      PeriodCase{"jackd_256to128", Graph::jackd, 256, {{8, 128}}},
                      PeriodCase{"jackd_256_1024_256", Graph::jackd, 256, {{8, 256}, {20, 1024}, {32, 256}}},
                      PeriodCase{"jackd_fixed1024", Graph::jackd, 1024, {}},
                      PeriodCase{"jackd_fixed256", Graph::jackd, 256, {}},
                      PeriodCase{"jackd_fixed128", Graph::jackd, 128, {}},
                      PeriodCase{"pipewire_1024_256_1024_256", Graph::pipewire, 1024, {{8, 256}, {20, 1024}, {32, 256}}},
                      PeriodCase{"pipewire_1024to256", Graph::pipewire, 1024, {{8, 256}}},
                      PeriodCase{"pipewire_fixed1024", Graph::pipewire, 1024, {}},
                      PeriodCase{"pipewire_fixed256", Graph::pipewire, 256, {}},
                      PeriodCase{"pipewire_fixed128", Graph::pipewire, 128, {}},
                      PeriodCase{"pipewire_fixed64", Graph::pipewire, 64, {}}),
    [](const auto& info) { return std::string(info.param.name); });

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
