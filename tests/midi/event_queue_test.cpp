// The output callback's queue, driven cycle by cycle as the callback drives it: order, whole
// late ticks, same-key order, full port buffers, the close flush and full queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "midi/event_queue.h"

namespace velmora::midilayer {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPeriod = 256;

struct Out {
    Frame frame;  // cycle start + offset
    Bytes bytes;
    std::uint32_t seq;
};

// Sent events get send order and tick serials as the backend gives them.
struct Sender {
    std::uint32_t seq = 0;
    QueuedEvent event(Frame base, Frame delay, std::int64_t due, Bytes bytes, std::uint32_t tick = 1) {
        QueuedEvent e;
        e.base = base;
        e.frame = base + delay;
        e.due = due;
        e.seq = ++seq;
        e.tick = tick;
        e.size = static_cast<std::uint8_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), e.bytes);
        return e;
    }
};

// Runs cycles from `start` until `until`, writing into `out`; `perCycle` is what a port buffer
// takes in one cycle.
struct Cycles {
    std::vector<Out> out;
    std::size_t late = 0;
    std::size_t dropped = 0;

    void run(EventQueue& queue, Frame from, Frame until, std::size_t perCycle = SIZE_MAX) {
        for (Frame start = from; frameDiff(start, until) < 0; start += kPeriod) {
            std::size_t written = 0;
            const auto drained = queue.drain(start, kPeriod, [&](const QueuedEvent& e, std::uint32_t offset) {
                EXPECT_LT(offset, kPeriod);
                if (written == perCycle) return EventQueue::Write::full;
                ++written;
                out.push_back({start + offset, Bytes(e.bytes, e.bytes + e.size), e.seq});
                return EventQueue::Write::written;
            });
            late += drained.late;
            dropped += drained.dropped;
        }
    }
};

TEST(EventQueue, WritesByFrameThenDueTimeThenSendOrderAtTheirOffsets) {
    // Random frames, due times from a few values so that ties occur, sent in random order:
    // what comes out is the sorted order, each at its own frame.
    std::mt19937 random(7);
    EventQueue queue(4096);
    Sender send;
    std::vector<QueuedEvent> sent;
    for (int i = 0; i < 3000; ++i) {
        const Frame frame = 1000 + random() % 20000;
        sent.push_back(send.event(frame, 0, random() % 4, {0xF8}));
        ASSERT_TRUE(queue.take(sent.back(), 0).queued);
    }
    Cycles cycles;
    cycles.run(queue, 0, 22000);
    std::sort(sent.begin(), sent.end(), [](const QueuedEvent& a, const QueuedEvent& b) {
        return std::tie(a.frame, a.due, a.seq) < std::tie(b.frame, b.due, b.seq);
    });
    ASSERT_EQ(cycles.out.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(cycles.out[i].seq, sent[i].seq) << i;
        EXPECT_EQ(cycles.out[i].frame, sent[i].frame) << i;
    }
    EXPECT_EQ(cycles.late, 0u);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(EventQueue, FramesWrapAroundTheCounter) {
    EventQueue queue(16);
    Sender send;
    const Frame nearEnd = 0xFFFFFF00u;
    queue.take(send.event(nearEnd, 512, 250000, {0x80, 36, 0x7F}), nearEnd);  // past the wrap
    queue.take(send.event(nearEnd, 16, 1000, {0x90, 36, 0x7F}), nearEnd);
    Cycles cycles;
    cycles.run(queue, nearEnd, nearEnd + 1024);
    ASSERT_EQ(cycles.out.size(), 2u);
    EXPECT_EQ(cycles.out[0].frame, nearEnd + 16);
    EXPECT_EQ(cycles.out[1].frame, static_cast<Frame>(nearEnd + 512));
}

TEST(EventQueue, ATickTakenAfterItsBaseIsShiftedWholeAndKeepsItsNoteLengths) {
    EventQueue queue(64);
    Sender send;
    // Tick 1 was meant for frame 1000 but reaches the queue at the cycle starting at 1100.
    const auto on = send.event(1000, 0, 0, {0x90, 36, 0x7F}, 1);
    const auto off = send.event(1000, 12000, 250000, {0x80, 36, 0x7F}, 1);
    const auto hat = send.event(1000, 24, 500, {0x90, 42, 0x7F}, 1);  // a part of the tick still ahead
    EXPECT_EQ(queue.take(on, 1100).shift, 100);
    EXPECT_EQ(queue.take(off, 1100).shift, 100);
    EXPECT_EQ(queue.take(hat, 1100).shift, 100);
    // Tick 2 is on time in the same cycle.
    EXPECT_EQ(queue.take(send.event(1200, 0, 1000, {0x90, 38, 0x7F}, 2), 1100).shift, 0);
    Cycles cycles;
    cycles.run(queue, 1100, 14000);
    ASSERT_EQ(cycles.out.size(), 4u);
    EXPECT_EQ(cycles.out[0].frame, 1100u);  // on
    EXPECT_EQ(cycles.out[1].frame, 1124u);  // hat, 24 frames after it as sent
    EXPECT_EQ(cycles.out[2].frame, 1200u);  // tick 2 untouched
    EXPECT_EQ(cycles.out[3].frame, 13100u);  // off, still 12000 after its on
    EXPECT_EQ(cycles.late, 3u);
}

TEST(EventQueue, ANoteOffDueNoLaterThanTheNextStrikeOfItsKeyGoesOutFirst) {
    struct Case {
        const char* what;
        Frame offFrame;
        std::int64_t offDue;
        std::uint8_t offKey;
        Frame expectedOff;  // the note-on is at frame 1000, due 500000
    };
    const Case cases[] = {
        {"the clock jumped back between the sends", 1080, 500000, 42, 1000},
        {"slewed back one frame", 1001, 500000, 42, 1000},
        {"due earlier, but its tick was shifted late past the strike", 1010, 499000, 42, 1000},
        {"due a rounding after the strike, a frame after it", 1001, 500001, 42, 1000},
        {"due a rounding after the strike, in its frame", 1000, 500001, 42, 1000},
        {"already before the strike: stays", 990, 500000, 42, 990},
        {"meant to overlap (due after the strike): stays", 1240, 505000, 42, 1240},
        {"another key: stays", 1080, 500000, 43, 1080},
    };
    for (const auto& c : cases) {
        EventQueue queue(64);
        Sender send;
        // Its tick was taken 250 ms earlier.
        queue.take(send.event(c.offFrame - 12000, 12000, c.offDue, {0x80, c.offKey, 0x7F}), c.offFrame - 12100);
        queue.take(send.event(1000, 0, 500000, {0x90, 42, 0x7F}), 900);
        Cycles cycles;
        cycles.run(queue, 900, 2000);
        ASSERT_EQ(cycles.out.size(), 2u) << c.what;
        const auto& offOut = cycles.out[cycles.out[0].bytes[0] == 0x80 ? 0 : 1];
        EXPECT_EQ(offOut.frame, c.expectedOff) << c.what;
        if (c.expectedOff == 1000) {
            EXPECT_EQ(cycles.out[0].bytes[0], 0x80) << c.what << ": off, then on";
        }
    }
}

TEST(EventQueue, EveryEarlierNoteOffOfTheKeyThatWouldCutTheStrikeMoves) {
    // A fast tempo: several notes of one key end within the distance the clock jumped back.
    EventQueue queue(64);
    Sender send;
    for (int k = 0; k < 4; ++k) {
        queue.take(send.event(2000 + 48 * k - 1000, 1000, 1000 * k, {0x80, 36, 0x7F}), 0);
    }
    queue.take(send.event(2050, 0, 2000, {0x90, 36, 0x7F}), 0);  // due after the first three
    Cycles cycles;
    cycles.run(queue, 0, 3000);
    std::vector<std::pair<Frame, std::uint8_t>> got;
    for (const auto& o : cycles.out) got.emplace_back(o.frame, o.bytes[0]);
    const std::vector<std::pair<Frame, std::uint8_t>> expected = {
        {2000, 0x80}, {2048, 0x80}, {2050, 0x80}, {2050, 0x90}, {2144, 0x80}};
    EXPECT_EQ(got, expected);
}

TEST(EventQueue, WhatAFullPortBufferCannotTakeGoesOutNextCycleInOrder) {
    EventQueue queue(256);
    Sender send;
    for (int i = 0; i < 100; ++i) queue.take(send.event(1000, 0, i, {0x80, std::uint8_t(i), 0x7F}), 1000);
    Cycles cycles;
    cycles.run(queue, 1000, 1000 + 4 * kPeriod, 40);
    ASSERT_EQ(cycles.out.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(cycles.out[i].bytes[1], i);
        EXPECT_EQ(cycles.out[i].frame, 1000 + (i / 40) * kPeriod) << i;
    }
    EXPECT_EQ(cycles.late, 60u);
    EXPECT_EQ(cycles.dropped, 0u);
}

TEST(EventQueue, CloseSendsEveryNoteOffAcrossCyclesAndNoUnsoundedNote) {
    EventQueue queue(8192);
    Sender send;
    // 3200 notes sounding: their note-offs wait.
    for (int i = 0; i < 3200; ++i) queue.take(send.event(50000, 0, i, {0x80, std::uint8_t(i % 50), 0x40}), 0);
    // A note that has not sounded yet, with its note-off; a note-on with velocity 0 is a
    // note-off; anything else is not sent at close.
    queue.take(send.event(60000, 0, 9000, {0x90, 60, 0x7F}), 0);
    queue.take(send.event(60000, 12000, 9001, {0x80, 60, 0x7F}), 0);
    queue.take(send.event(61000, 0, 9002, {0x90, 61, 0x00}), 0);
    queue.take(send.event(61000, 0, 9003, {0xF8}), 0);

    std::size_t written = 0, dropped = 0, cycles = 0;
    std::map<int, int> offs;
    bool done = false;
    while (!done && cycles < 10) {
        std::size_t room = 2700;  // what one port buffer took of three-byte events
        done = queue.flush(
            [&](const QueuedEvent& e, std::uint32_t offset) {
                EXPECT_EQ(offset, 0u);
                if (room == 0) return EventQueue::Write::full;
                --room;
                ++written;
                ++offs[e.bytes[1]];
                return EventQueue::Write::written;
            },
            dropped);
        ++cycles;
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(cycles, 2u);
    EXPECT_EQ(written, 3201u);
    EXPECT_EQ(offs.count(60), 0u);
    EXPECT_EQ(offs[61], 1);
    EXPECT_EQ(dropped, 3u);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.take(send.event(70000, 0, 0, {0x80, 1, 0}), 0).queued);  // closed
}

// Close sends the note-offs of the notes that sounded and nothing else: a controller such as
// All Notes Off would also end what other senders hold on the peer.
TEST(EventQueue, CloseSendsOnlyTheNoteOffsOfNotesThatSounded) {
    EventQueue queue(64);
    Sender send;
    auto first = send.event(100, 0, 0, {0x90, 36, 0x7F});
    auto second = send.event(100, 0, 0, {0x99, 38, 0x7F});
    second.port = 1;
    queue.take(first, 0);
    queue.take(second, 0);
    queue.take(send.event(100, 12000, 250000, {0x80, 36, 0x7F}), 0);
    auto secondOff = send.event(100, 12000, 250000, {0x89, 38, 0x7F});
    secondOff.port = 1;
    queue.take(secondOff, 0);
    queue.take(send.event(300, 0, 5000, {0x92, 40, 0x7F}), 0);  // never sounds
    queue.take(send.event(300, 12000, 255000, {0x82, 40, 0x7F}), 0);
    Cycles cycles;
    cycles.run(queue, 0, kPeriod);
    ASSERT_EQ(cycles.out.size(), 2u);

    std::vector<std::pair<std::uint16_t, Bytes>> closing;
    std::size_t dropped = 0;
    bool done = false;
    for (int cycle = 0; cycle < 3 && !done; ++cycle) {
        std::size_t room = 1;  // one event a cycle: the flush goes on where it stopped
        done = queue.flush(
            [&](const QueuedEvent& e, std::uint32_t) {
                if (room == 0) return EventQueue::Write::full;
                --room;
                closing.emplace_back(e.port, Bytes(e.bytes, e.bytes + e.size));
                return EventQueue::Write::written;
            },
            dropped);
    }
    EXPECT_TRUE(done);
    const std::vector<std::pair<std::uint16_t, Bytes>> expected = {{0, {0x80, 36, 0x7F}}, {1, {0x89, 38, 0x7F}}};
    EXPECT_EQ(closing, expected);
    EXPECT_EQ(dropped, 2u);
}

// Ticks out of order (a new run's tick before the last run's, as when a run started while the
// last one's ticks waited at a raised latency): whatever the order of the frames, no note-off
// goes out before its own note-on, and a later strike is not cut by an earlier note.
TEST(EventQueue, TicksOutOfOrderNeverPutANoteOffBeforeItsOwnNoteOn) {
    EventQueue queue(64);
    Sender send;
    // Run 1's last tick (due 750 ms) at frame 8000; run 2's first two ticks at 7000 and 19000.
    queue.take(send.event(8000, 0, 750000, {0x90, 36, 0x7F}, 1), 0);
    queue.take(send.event(8000, 12000, 1000000, {0x80, 36, 0x7F}, 1), 0);
    queue.take(send.event(7000, 0, 900000, {0x90, 36, 0x7F}, 2), 0);
    queue.take(send.event(7000, 12000, 1150000, {0x80, 36, 0x7F}, 2), 0);
    queue.take(send.event(19000, 0, 1150000, {0x90, 36, 0x7F}, 3), 0);
    Cycles cycles;
    cycles.run(queue, 0, 40000);
    ASSERT_EQ(cycles.out.size(), 5u);
    std::map<std::uint32_t, std::size_t> at;  // by send order: place in arrival order
    for (std::size_t i = 0; i < cycles.out.size(); ++i) at[cycles.out[i].seq] = i;
    EXPECT_LT(at[1], at[2]) << "run 1's note-off before its note-on";
    EXPECT_LT(at[3], at[4]) << "run 2's note-off before its note-on";
    EXPECT_EQ(at[5], 4u) << "the last strike is cut";
    for (std::size_t i = 1; i < cycles.out.size(); ++i) EXPECT_GE(frameDiff(cycles.out[i].frame, cycles.out[i - 1].frame), 0);
}

// The server ran no cycle for a note-on's frame (an xrun, PipeWire's first cycle at a new
// quantum): it goes out late at the next cycle, and its note-off as late, so the note keeps its
// length; but never past the next strike of its key that it was meant to end before.
TEST(EventQueue, ANoteOnWrittenLateForAMissedCycleTakesItsNoteOffAlong) {
    struct Case {
        const char* what;
        bool strikeAgainAtTheRelease;
        Frame expectedOff;
    };
    const Case cases[] = {
        {"alone", false, 1024 + 12000},
        {"its key strikes again where it ends", true, 1000 + 12000},
    };
    for (const auto& c : cases) {
        EventQueue queue(64);
        Sender send;
        queue.take(send.event(1000, 0, 0, {0x90, 36, 0x7F}, 1), 768);
        queue.take(send.event(1000, 12000, 250000, {0x80, 36, 0x7F}, 1), 768);
        if (c.strikeAgainAtTheRelease) queue.take(send.event(13000, 0, 250000, {0x90, 36, 0x7F}, 2), 768);
        Cycles cycles;
        cycles.run(queue, 1024, 14000);  // the cycle at 768, which held frame 1000, never ran
        ASSERT_GE(cycles.out.size(), 2u) << c.what;
        EXPECT_EQ(cycles.out[0].frame, 1024u) << c.what;
        EXPECT_EQ(cycles.out[1].bytes[0], 0x80) << c.what;
        EXPECT_EQ(cycles.out[1].frame, c.expectedOff) << c.what;
        if (c.strikeAgainAtTheRelease) {
            ASSERT_EQ(cycles.out.size(), 3u);
            EXPECT_EQ(cycles.out[2].frame, 13000u) << c.what << ": off, then on";
        }
    }
}

TEST(EventQueue, AFullQueueRefusesANoteOnRatherThanLoseANoteOff) {
    // Notes sent one tick at a time, the note-ons ahead of their note-offs, into a queue that
    // fills up and drains by turns: every note-on that goes out is followed by its note-off,
    // and a refused note-on takes its note-off with it.
    std::mt19937 random(3);
    EventQueue queue(12);
    Sender send;
    std::size_t refused = 0;
    std::map<int, int> sounding;
    Frame start = 0;
    for (int tick = 1; tick <= 400; ++tick) {
        const Frame base = start + kPeriod;
        const int notes = 1 + random() % 4;
        std::vector<QueuedEvent> events;
        for (int n = 0; n < notes; ++n) events.push_back(send.event(base, 0, tick * 1000, {0x90, std::uint8_t(n), 0x7F}, tick));
        for (int n = 0; n < notes; ++n)
            events.push_back(send.event(base, 2 * kPeriod, tick * 1000 + 500, {0x80, std::uint8_t(n), 0x7F}, tick));
        for (const auto& e : events)
            if (!queue.take(e, start).queued) ++refused;
        if (random() % 3 == 0) {  // the callback runs
            Cycles cycles;
            cycles.run(queue, start, start + kPeriod);
            for (const auto& o : cycles.out) sounding[o.bytes[1]] += o.bytes[0] == 0x90 ? 1 : -1;
            start += kPeriod;
        }
    }
    Cycles rest;
    rest.run(queue, start, start + 10 * kPeriod);
    for (const auto& o : rest.out) sounding[o.bytes[1]] += o.bytes[0] == 0x90 ? 1 : -1;
    EXPECT_GT(refused, 0u) << "the queue never filled";
    EXPECT_EQ(refused % 2, 0u) << "a note-on refused without its note-off, or the other way";
    for (const auto& [key, count] : sounding) EXPECT_EQ(count, 0) << "key " << key;
}

}  // namespace
}  // namespace velmora::midilayer
