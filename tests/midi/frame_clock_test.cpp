// The frame clock against a simulated audio server: a frame counter that runs at a set drift
// against the system clock, loses frames at xruns, swings like JACK's estimate does, and a
// main loop that runs ticks late. Everything is computed, so the guarantees are checked to the
// frame: step intervals, the single shift of a latency raise, one base per tick.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "midi/frame_clock.h"

namespace velmora::midilayer {
namespace {

using namespace std::chrono_literals;
using runloop::Clock;

constexpr double kRate = 48000;
constexpr std::int64_t kPeriod = 256;
constexpr std::int64_t kBaseLatency = kPeriod + 480;  // a period + 10 ms
constexpr std::int64_t kHeadroom = 240;                // 5 ms
constexpr std::int64_t kHandOver = 96;                 // 2 ms
constexpr std::int64_t kCap = 12000;                   // 250 ms
constexpr std::int64_t kStep = 6000;                   // a sixteenth at 120 BPM

class FakeServer : public FrameSource {
public:
    Clock::time_point origin = Clock::time_point{} + 1000s;
    double originFrame = 4294000000.0;  // near the 32-bit wrap, so that it is crossed
    double drift = 0;                    // e.g. 1000e-6: the server runs 1000 ppm fast
    double rate = kRate;
    std::function<double(Clock::time_point)> swing;  // frames added to the estimate
    std::vector<std::pair<Clock::time_point, double>> jumps;  // from then on, frames added
    std::uint64_t reported = 0;
    Clock::time_point now = origin;  // when the main loop is running
    // From then on, a reading of a time before now is off by that many frames (a libjack that
    // gets times before the current cycle wrong).
    std::optional<std::pair<Clock::time_point, double>> misread;

    double exact(Clock::time_point t) const {
        double f = originFrame + std::chrono::duration<double>(t - origin).count() * rate * (1 + drift);
        for (const auto& [at, frames] : jumps)
            if (t >= at) f += frames;
        return f;
    }
    Frame read(Clock::time_point t) const {
        const double f = exact(t) + (swing ? swing(t) : 0.0);
        return static_cast<Frame>(static_cast<std::int64_t>(std::floor(f)));
    }
    Frame frameAt(Clock::time_point t) override {
        const bool off = misread && t >= misread->first && t < now;
        return read(t) + (off ? static_cast<Frame>(static_cast<std::int64_t>(misread->second)) : 0);
    }
    Frame frameNow() override { return read(now); }
    std::uint64_t discontinuities() override { return reported; }
};

FrameClock::Config config() {
    FrameClock::Config c;
    c.rate = kRate;
    c.baseLatency = kBaseLatency;
    c.headroom = kHeadroom;
    c.cap = kCap;
    c.handOver = kHandOver;
    return c;
}

struct Played {
    std::vector<Frame> bases;
    std::vector<bool> moved;
    std::vector<std::int64_t> intervals() const {
        std::vector<std::int64_t> out;
        for (std::size_t i = 1; i < bases.size(); ++i) out.push_back(frameDiff(bases[i], bases[i - 1]));
        return out;
    }
};

// Plays `ticks` ticks of one run every `interval`. `runsAt` says when the main loop gets to
// tick k (1-based) due at `due`; the first tick also opens the port, so it needs the whole base
// latency ahead, the others a period.
Played play(FrameClock& clock, FakeServer& server, int ticks, Clock::duration interval,
            const std::function<Clock::time_point(int, Clock::time_point)>& runsAt = {},
            std::uint64_t run = 1, int firstTick = 1) {
    Played p;
    for (int k = firstTick; k < firstTick + ticks; ++k) {
        const auto due = server.origin + k * interval;
        server.now = runsAt ? std::max(due, runsAt(k, due)) : due;
        const auto tick = clock.baseFor(due, run, server, k == 1 ? kBaseLatency - kHandOver : kPeriod);
        p.bases.push_back(tick.base);
        p.moved.push_back(tick.moved);
    }
    return p;
}

// Intervals other than `nominal` as (index, interval).
std::vector<std::pair<std::size_t, std::int64_t>> offGrid(const Played& p, std::int64_t nominal) {
    std::vector<std::pair<std::size_t, std::int64_t>> out;
    const auto iv = p.intervals();
    for (std::size_t i = 0; i < iv.size(); ++i)
        if (iv[i] != nominal) out.emplace_back(i, iv[i]);
    return out;
}

TEST(FrameClock, OnAQuietServerEveryIntervalIsExactAndTheTickLeadsByTheBaseLatency) {
    FakeServer server;
    // JACK's estimate swings by up to 2.5 ms after disturbances; that alone moves nothing.
    server.swing = [&](Clock::time_point t) {
        return 120.0 * std::sin(std::chrono::duration<double>(t - server.origin).count() * 2.1);
    };
    FrameClock clock(config());
    const auto p = play(clock, server, 2000, 125ms);  // over four minutes
    EXPECT_TRUE(offGrid(p, kStep).empty());
    const auto& s = clock.stats();
    EXPECT_EQ(s.latencyRaises, 0u);
    EXPECT_EQ(s.reanchors, 0u);
    EXPECT_EQ(s.slews, 0u);
    EXPECT_EQ(s.slewedTicks, 0u);
    EXPECT_EQ(s.latency, kBaseLatency);
}

TEST(FrameClock, OneBasePerTickEvenWhenTheServerMovesOnBetweenItsSends) {
    FakeServer server;
    FrameClock clock(config());
    const auto due = server.origin + 125ms;
    server.now = due;
    const auto first = clock.baseFor(due, 1, server, kPeriod);
    // The main loop is held up between two sends of the same tick, far past its frame.
    server.now = due + 100ms;
    const auto second = clock.baseFor(due, 1, server, kPeriod);
    EXPECT_EQ(second.base, first.base);
    EXPECT_EQ(second.moved, first.moved);
    EXPECT_EQ(clock.stats().ticks, 1u);
    EXPECT_EQ(clock.stats().latencyRaises, 0u);
    // The next tick is a new decision.
    server.now = due + 125ms;
    EXPECT_EQ(frameDiff(clock.baseFor(due + 125ms, 1, server, kPeriod).base, first.base), kStep);
}

// The first send waits 16 ms for the server to register and connect the port: the latency is
// raised before anything sounds, so step 1 is on the same grid as every later step.
TEST(FrameClock, PortOpeningDelayShiftsTheWholeRunBeforeItsFirstNote) {
    FakeServer server;
    FrameClock clock(config());
    const auto p = play(clock, server, 64, 125ms, [](int k, Clock::time_point due) {
        return k == 1 ? due + 16ms : due;
    });
    EXPECT_TRUE(offGrid(p, kStep).empty());
    const auto& s = clock.stats();
    EXPECT_EQ(s.latencyRaises, 1u);
    EXPECT_EQ(s.ticksMoved, 0u);
    // Raised by the lateness plus the headroom: 16 ms late against the whole base latency.
    EXPECT_EQ(s.latency, kBaseLatency + 768 + kHeadroom);
    ASSERT_EQ(clock.events().size(), 1u);
    EXPECT_EQ(clock.events()[0].kind, FrameClock::Event::Kind::raise);
    EXPECT_EQ(clock.events()[0].frame, p.bases[0]);
}

// The output callback writes a tick only in the cycle that holds its base, which begins up to a
// period before it, and the hand-over and the server's wake-up come before that cycle: a tick
// decided with a period and a frame to spare raises the latency; with a period and the
// hand-over margin to spare it goes out as decided.
TEST(FrameClock, ATickIsDecidedWithAPeriodAndTheHandOverToSpareOrRaises) {
    struct Row {
        std::int64_t ahead;  // frames between the server's now and the tick's base
        std::int64_t raise;  // by how much, 0 for none
    };
    for (const Row row : {Row{kPeriod + 1, kHandOver - 1 + kHeadroom}, Row{kPeriod + kHandOver - 1, 1 + kHeadroom},
                          Row{kPeriod + kHandOver, 0}, Row{kBaseLatency, 0}}) {
        FakeServer server;
        FrameClock clock(config());
        const auto first = play(clock, server, 1, 125ms);
        const auto due = server.origin + 2 * 125ms;
        // Ceiling, so that the server's reading of now lands on the frame.
        const auto lateBy = std::chrono::nanoseconds(
            static_cast<std::int64_t>(std::ceil(static_cast<double>(kBaseLatency - row.ahead) * 1e9 / kRate)));
        server.now = due + lateBy;
        const auto tick = clock.baseFor(due, 1, server, kPeriod);
        ASSERT_EQ(frameDiff(server.read(due) + static_cast<Frame>(kBaseLatency), server.read(server.now)), row.ahead);
        EXPECT_EQ(frameDiff(tick.base, first.bases[0]), kStep + row.raise) << row.ahead << " frames ahead";
        EXPECT_EQ(clock.stats().latencyRaises, row.raise ? 1u : 0u) << row.ahead << " frames ahead";
        EXPECT_FALSE(tick.moved);
    }
}

// The main loop stalls for `stall` just before tick 10 is due; the timer fires every missed tick
// at the end of the stall, each with its own due time.
struct StallCase {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds stall;
    std::size_t raises;
};

class Stalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stalls, ShiftTheGridOnceAndLoseNoTick) {
    const auto c = GetParam();
    const std::int64_t nominal = std::llround(std::chrono::duration<double>(c.interval).count() * kRate);
    FakeServer server;
    FrameClock clock(config());
    const auto stallStart = server.origin + 10 * c.interval - 1ms;
    const auto p = play(clock, server, 400, c.interval, [&](int, Clock::time_point due) {
        return due >= stallStart && due < stallStart + c.stall ? stallStart + c.stall : due;
    });
    const auto& s = clock.stats();
    EXPECT_EQ(s.latencyRaises, c.raises);
    EXPECT_EQ(s.ticksMoved, 0u);
    const auto off = offGrid(p, nominal);
    if (c.raises == 0) {
        EXPECT_TRUE(off.empty());
        EXPECT_EQ(s.latency, kBaseLatency);
        return;
    }
    // Exactly one interval is longer, by the raise; the latency stays raised for the run.
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].second, nominal + (s.latency - kBaseLatency));
    ASSERT_EQ(clock.events().size(), 1u);
    EXPECT_EQ(clock.events()[0].frame, p.bases[off[0].first + 1]);
    // The first tick that ran late is the one that raised, and it is now written in time.
    const auto lateness = std::chrono::duration<double>(c.stall - 1ms).count() * kRate;
    EXPECT_GE(static_cast<double>(s.latency), kBaseLatency + lateness - (kBaseLatency - kPeriod));
}

INSTANTIATE_TEST_SUITE_P(
    FrameClock, Stalls,
    ::testing::Values(StallCase{125ms, 5ms, 0},     // within the margin
                      StallCase{125ms, 30ms, 1},    // past it
                      StallCase{125ms, 120ms, 1},   // nearly a step
                      StallCase{1ms, 30ms, 1}));    // thirty 1 ms steps made up at once

TEST(FrameClock, PastTheCapATickIsMovedAloneAndCounted) {
    FakeServer server;
    FrameClock clock(config());
    // The main loop is held up 400 ms at tick 5; the ticks after it run when it is free again.
    const auto stallEnd = server.origin + 5 * 125ms + 400ms;
    const auto p = play(clock, server, 20, 125ms, [&](int k, Clock::time_point due) {
        return k >= 5 ? std::max(due, stallEnd) : due;
    });
    const auto& s = clock.stats();
    EXPECT_EQ(s.latency, kCap);
    EXPECT_EQ(s.ticksMoved, 2u);  // tick 6, due 275 ms before the loop is free, is past the cap too
    EXPECT_TRUE(p.moved[4]);
    EXPECT_TRUE(p.moved[5]);
    // In order, and the ticks after them keep the grid at the capped latency.
    const auto iv = p.intervals();
    for (std::size_t i = 0; i < iv.size(); ++i) EXPECT_GE(iv[i], 0) << i;
    for (std::size_t i = 6; i < iv.size(); ++i) EXPECT_EQ(iv[i], kStep) << i;
}

// Steps shorter than the headroom: a 248 ms stall puts a tick past the cap and it is moved;
// the ticks made up after it must still follow it, in order.
TEST(FrameClock, AMovedTickKeepsItsPlaceBetweenItsNeighbours) {
    for (const auto step : {1ms, 2ms, 4ms}) {
        FakeServer server;
        FrameClock clock(config());
        const auto stallStart = server.origin + 20 * step;
        const auto p = play(clock, server, 600, step, [&](int, Clock::time_point due) {
            return due >= stallStart && due < stallStart + 248ms ? stallStart + 248ms : due;
        });
        EXPECT_GE(clock.stats().ticksMoved, 1u) << step.count() << " ms steps";
        for (std::size_t i = 1; i < p.bases.size(); ++i)
            ASSERT_GE(frameDiff(p.bases[i], p.bases[i - 1]), 0) << step.count() << " ms steps, tick " << i + 1;
    }
}

// The server's period grows from 256 to 1024 frames in mid-run: the latency grows with it once,
// at the next tick, and no tick moves alone. When it shrinks again, what the period no longer
// needs is given back a frame per tick: no tick is early by more than a frame.
TEST(FrameClock, APeriodChangeRaisesTheLatencyOnceOrGivesItBackAFrameATick) {
    FakeServer server;
    FrameClock clock(config());
    auto larger = config();
    larger.baseLatency = 1024 + 480;
    const auto first = play(clock, server, 10, 125ms);
    clock.reconfigure(larger);
    const auto second = play(clock, server, 10, 125ms, {}, 1, 11);
    EXPECT_EQ(frameDiff(second.bases[0], first.bases.back()), kStep + 768);
    EXPECT_TRUE(offGrid(second, kStep).empty());
    EXPECT_EQ(clock.stats().latency, larger.baseLatency);
    EXPECT_EQ(clock.stats().latencyRaises, 1u);
    EXPECT_EQ(clock.stats().ticksMoved, 0u);

    clock.reconfigure(config());  // back to 256
    const auto third = play(clock, server, 800, 125ms, {}, 1, 21);
    EXPECT_EQ(frameDiff(third.bases[0], second.bases.back()), kStep - 1);
    for (const auto& [i, interval] : offGrid(third, kStep)) ASSERT_EQ(interval, kStep - 1) << i;
    EXPECT_EQ(offGrid(third, kStep).size(), 767u);
    EXPECT_EQ(clock.stats().latency, kBaseLatency);
    EXPECT_EQ(clock.stats().latencyRaises, 1u);
    ASSERT_EQ(clock.events().size(), 2u);
    EXPECT_EQ(clock.events()[1].kind, FrameClock::Event::Kind::lower);
    EXPECT_EQ(clock.events()[1].amount, 768);
}

// The server switches to 44.1 kHz: the clock re-anchors at the next tick and counts at the new
// rate, its latency as long in time as before.
TEST(FrameClock, ARateChangeReanchorsAndCountsAtTheNewRate) {
    FakeServer server;
    FrameClock clock(config());
    play(clock, server, 10, 125ms);
    const auto change = server.origin + 10 * 125ms + 60ms;
    server.originFrame = server.exact(change);
    server.origin = change;
    server.rate = 44100;
    auto slower = config();
    slower.rate = 44100;
    slower.baseLatency = 256 + 441;
    slower.headroom = 221;
    slower.cap = 11025;
    clock.reconfigure(slower);
    Played p;
    for (int k = 11; k < 60; ++k) {
        const auto due = server.origin - 60ms - 10 * 125ms + k * 125ms;
        server.now = due;
        p.bases.push_back(clock.baseFor(due, 1, server, 256).base);
    }
    for (std::size_t i = 1; i < p.bases.size(); ++i) {
        const auto exact = 5512.5 * static_cast<double>(i);
        EXPECT_LE(std::abs(frameDiff(p.bases[i], p.bases[0]) - exact), 0.5) << i;
    }
    // 736 frames at 48 kHz are 676 at 44.1 kHz, less than the new base: raised to it.
    EXPECT_EQ(clock.stats().latency, slower.baseLatency);
    EXPECT_EQ(clock.stats().ticksMoved, 0u);
}

TEST(FrameClock, ANewRunStartsAgainFromTheBaseLatency) {
    FakeServer server;
    FrameClock clock(config());
    play(clock, server, 4, 125ms, [](int k, Clock::time_point due) { return k == 2 ? due + 50ms : due; }, 1);
    EXPECT_GT(clock.stats().latency, kBaseLatency);
    // Ticks outside any run (run 0) leave it alone; a new run resets it.
    play(clock, server, 2, 125ms, {}, 0, 10);
    EXPECT_GT(clock.stats().latency, kBaseLatency);
    const auto p = play(clock, server, 8, 125ms, {}, 2, 20);
    EXPECT_EQ(clock.stats().latency, kBaseLatency);
    EXPECT_TRUE(offGrid(p, kStep).empty());
}

struct DriftCase {
    double drift;   // the server against the system clock
    bool absorbed;  // slewing alone keeps up with it
};

class Drift : public ::testing::TestWithParam<DriftCase> {};

// Four minutes with a note on every step at 120 BPM. No interval is off nominal by more than a
// frame, except at a tick where the clock logged a shift of its grid: none while the slewing
// (a frame a step, 166 ppm here) keeps up; a latency raise or a jump when the drift outruns it.
// The ticks never stray from the server's clock by more than the latency cap.
TEST_P(Drift, IsAbsorbedAFrameAtATimeOrShiftsTheGridWhereItIsLogged) {
    const auto c = GetParam();
    FakeServer server;
    server.drift = c.drift;
    FrameClock clock(config());
    constexpr int kTicks = 8 * 240;
    Played p;
    double worstPhase = 0;
    for (int k = 1; k <= kTicks; ++k) {
        const auto due = server.origin + k * 125ms;
        server.now = due;
        const auto tick = clock.baseFor(due, 1, server, kPeriod);
        p.bases.push_back(tick.base);
        const double phase = frameDiff(tick.base, static_cast<Frame>(static_cast<std::int64_t>(server.exact(due)))) -
                             static_cast<double>(clock.stats().latency);
        worstPhase = std::max(worstPhase, std::abs(phase));
    }
    std::set<Frame> logged;
    for (const auto& e : clock.events()) logged.insert(e.frame);
    const auto iv = p.intervals();
    for (std::size_t i = 0; i < iv.size(); ++i) {
        if (logged.count(p.bases[i + 1])) continue;
        ASSERT_LE(std::abs(iv[i] - kStep), 1) << "interval " << i;
    }
    const auto& s = clock.stats();
    EXPECT_GT(s.slews, 0u);
    EXPECT_EQ(s.ticksMoved, 0u);
    EXPECT_LE(s.latency, kCap);
    if (c.absorbed) {
        EXPECT_TRUE(clock.events().empty());
        EXPECT_LT(worstPhase, 0.005 * kRate) << "strayed more than 5 ms from the server's clock";
    } else {
        EXPECT_FALSE(clock.events().empty());
        EXPECT_LT(worstPhase, FrameClock::kJumpMs * kRate / 1000 + 2 * 48) << "strayed past the jump bound";
    }
}

INSTANTIATE_TEST_SUITE_P(FrameClock, Drift,
                         ::testing::Values(DriftCase{50e-6, true}, DriftCase{-50e-6, true}, DriftCase{150e-6, true},
                                           DriftCase{-150e-6, true}, DriftCase{1000e-6, false},
                                           DriftCase{-1000e-6, false}));

TEST(FrameClock, AnXrunThatLosesFramesIsTakenInOneStepAtTheNextTick) {
    FakeServer server;
    FrameClock clock(config());
    auto p = play(clock, server, 40, 125ms);
    server.jumps.emplace_back(server.origin + 40 * 125ms + 60ms, -500.0);
    server.reported = 1;
    const auto after = play(clock, server, 40, 125ms, {}, 1, 41);
    p.bases.insert(p.bases.end(), after.bases.begin(), after.bases.end());
    const auto off = offGrid(p, kStep);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0], (std::pair<std::size_t, std::int64_t>{39, kStep - 500}));
    const auto& s = clock.stats();
    EXPECT_EQ(s.xruns, 1u);
    EXPECT_EQ(s.reanchors, 1u);
    ASSERT_EQ(clock.events().size(), 1u);
    EXPECT_TRUE(clock.events()[0].xrun);
    EXPECT_EQ(clock.events()[0].frame, p.bases[40]);
    EXPECT_EQ(s.slews, 0u);
}

// At 1 ms steps a loss of 500 frames is ten steps: jumping back would put the next ticks among
// those already queued. It is slewed out instead, a frame a tick: ticks keep their order.
TEST(FrameClock, AnXrunLossLongerThanAStepIsSteeredOutNotJumped) {
    FakeServer server;
    FrameClock clock(config());
    auto p = play(clock, server, 2000, 1ms);
    server.jumps.emplace_back(server.origin + 2000ms + 500us, -500.0);
    server.reported = 1;
    const auto after = play(clock, server, 20000, 1ms, {}, 1, 2001);
    p.bases.insert(p.bases.end(), after.bases.begin(), after.bases.end());
    const auto iv = p.intervals();
    for (std::size_t i = 0; i < iv.size(); ++i) ASSERT_LE(std::abs(iv[i] - 48), 1) << i;
    const auto& s = clock.stats();
    EXPECT_EQ(s.reanchors, 0u);
    EXPECT_EQ(s.xruns, 1u);
    EXPECT_GT(s.slews, 0u);
    // Steered back to about the dead band around the server's count (from 500 frames) by the end.
    const auto last = server.origin + 22000ms;
    const auto lead = frameDiff(p.bases.back(), static_cast<Frame>(static_cast<std::int64_t>(server.exact(last))));
    EXPECT_LE(std::abs(lead - s.latency), 2 * FrameClock::kDeadBandMs * kRate / 1000);
}

TEST(FrameClock, AnXrunThatCostNoFramesMovesNothing) {
    FakeServer server;
    FrameClock clock(config());
    play(clock, server, 10, 125ms);
    server.reported = 3;
    const auto p = play(clock, server, 30, 125ms, {}, 1, 11);
    EXPECT_TRUE(offGrid(p, kStep).empty());
    EXPECT_EQ(clock.stats().xruns, 3u);
    EXPECT_EQ(clock.stats().reanchors, 0u);
}

// A reading far off is believed only where a discontinuity the server reported explains it.
// PipeWire's libjack hands back frames about 2^31 off for times before the current cycle, once
// or many times in a row; and a move of the server's count that nothing explains cannot be
// right either.
TEST(FrameClock, AReadingFarOffIsBelievedOnlyWhereSomethingExplainsIt) {
    struct Case {
        const char* what;
        double frames;     // from tick 11 on: the server's count moved (xrun, graph change) or misread
        bool reported;     // an xrun the server reported
        bool graphChange;  // the period changed just before
        std::size_t offGrid;
    };
    const Case cases[] = {
        {"a jump at a reported xrun", -3000, true, false, 1},
        {"2^31 frames off, every reading", 2147480000.0, false, false, 0},
        {"2^31 frames off at a graph change", 2147480000.0, false, true, 0},
        {"a quantum off, unexplained", 1044, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server;
        FrameClock clock(config());
        auto p = play(clock, server, 10, 125ms);
        const auto from = server.origin + 10 * 125ms + 60ms;
        if (c.offGrid) server.jumps.emplace_back(from, c.frames);
        else server.misread.emplace(from, c.frames);
        if (c.reported) server.reported = 1;
        if (c.graphChange) clock.reconfigure(config());
        // Each tick runs 6 ms after its due time: its due time lies before the current cycle.
        const auto after = play(clock, server, 20, 125ms, [](int, Clock::time_point due) { return due + 6ms; }, 1, 11);
        p.bases.insert(p.bases.end(), after.bases.begin(), after.bases.end());
        EXPECT_EQ(offGrid(p, kStep).size(), c.offGrid);
        EXPECT_EQ(clock.stats().reanchors, c.offGrid);
        EXPECT_EQ(clock.stats().latency, kBaseLatency);
        EXPECT_EQ(clock.stats().ticksMoved, 0u);
    }
}

// After a change of the period the server's count stands off from the grid: jackd restarts its
// driver, and its count falls behind by as long as that took; under load its estimate may take
// half a second to settle. The peer hears frames, so the offset is slewed out a frame per tick,
// never jumped, whenever the readings settle; a count ahead makes ticks late: one raise.
TEST(FrameClock, AGraphChangesOffsetIsSlewedOutNeverJumped) {
    struct Case {
        const char* what;
        double frames;  // the server's count moves by this just after the change
        double swing;   // its readings swing by this much either way for the first half second
    };
    const Case cases[] = {
        {"behind by a restart of 50 ms", -2400, 0},
        {"behind by 21 ms, settling half a second late", -1000, 200},
        {"ahead by 31 ms", 1500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server;
        FrameClock clock(config());
        auto p = play(clock, server, 10, 125ms);
        const auto from = server.origin + 10 * 125ms + 60ms;
        server.jumps.emplace_back(from, c.frames);
        server.swing = [&](Clock::time_point t) {
            if (t < from || t >= from + 500ms) return 0.0;
            return (t - server.origin) / 125ms % 2 ? c.swing : -c.swing;
        };
        clock.reconfigure(config());
        const auto after = play(clock, server, 200, 125ms, {}, 1, 11);
        p.bases.insert(p.bases.end(), after.bases.begin(), after.bases.end());
        std::map<Frame, std::int64_t> raised;
        for (const auto& e : clock.events())
            if (e.kind == FrameClock::Event::Kind::raise) raised[e.frame] += e.amount;
        EXPECT_LE(raised.size(), c.frames > 0 ? 1u : 0u);
        const auto iv = p.intervals();
        for (std::size_t i = 0; i < iv.size(); ++i) {
            const auto off = iv[i] - kStep;
            const auto at = raised.find(p.bases[i + 1]);
            if (at != raised.end()) EXPECT_LE(std::abs(off - at->second), 1) << i;
            else EXPECT_LE(std::abs(off), 1) << i;
        }
        EXPECT_EQ(clock.stats().reanchors, 0u);
        EXPECT_EQ(clock.stats().ticksMoved, 0u);
        EXPECT_GT(clock.stats().slewedTicks, 150u);  // still giving the offset back
    }
}

// A run started while the last run's ticks still wait at a latency raised after a stall starts
// just after them, not among them: bases never go back. The extra latency is given back a
// frame per tick.
TEST(FrameClock, ANewRunNeverLandsBeforeTheLastRunsTicks) {
    FakeServer server;
    FrameClock clock(config());
    // 4 ms steps (15000 BPM); the main loop is held up 245 ms at tick 20.
    const auto stallStart = server.origin + 20 * 4ms;
    const auto first = play(clock, server, 100, 4ms, [&](int k, Clock::time_point due) {
        return k >= 20 ? std::max(due, stallStart + 245ms) : due;
    });
    ASSERT_GT(clock.stats().latency, 10000);
    const auto moved = clock.stats().ticksMoved;
    // Started again 2 ms after the last tick, and played on until the extra latency is back.
    Played second;
    for (int k = 0; k < 12000; ++k) {
        const auto due = server.origin + 100 * 4ms + 2ms + k * 4ms;
        server.now = due;
        second.bases.push_back(clock.baseFor(due, 2, server, kPeriod).base);
    }
    EXPECT_GE(frameDiff(second.bases[0], first.bases.back()), 0);
    for (const auto& [i, interval] : offGrid(second, 192)) ASSERT_EQ(interval, 191) << i;
    EXPECT_EQ(clock.stats().latency, kBaseLatency);
    EXPECT_EQ(clock.stats().ticksMoved, moved);
}

}  // namespace
}  // namespace velmora::midilayer
