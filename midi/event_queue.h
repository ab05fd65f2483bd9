#pragma once
// The output callback's queue: events waiting for their frame, written at each cycle in order.
// JACK-free, so its tests drive it cycle by cycle as the callback does, with no server.
//
// Order. By frame; in one frame the releases of notes begun earlier first; then by due time, then
// by send order: a binary heap, so taking an event costs O(log n) however many are waiting.
//
// Whole ticks. Every event carries its tick's base frame. A tick whose base has already passed
// when the queue takes it (the main thread was held up between deciding the tick and handing it
// over) is shifted whole to the start of the cycle, so its notes keep their lengths. So is a
// note-on that goes out after its frame because the server ran no cycle for it (an xrun, or
// PipeWire's first cycle at a new quantum): its note-off moves as late, short of the next strike
// of its key that it was meant to end before.
//
// Same-key order. When a note-on is taken, every note-off of its channel and key that was sent
// before it and is due no later than it (to a tenth of a millisecond: due times are rounded),
// but would go out after it (the clock jumped or slewed back, or the latency is being lowered,
// or the note-off's tick was shifted late), goes out at the note-on's frame, just before
// it. So the peer hears off, on, and the new note is not cut. Notes meant to overlap (struck again
// before the note-off is due) stay as they are, and no note-off moves before the frame its own
// tick's note-ons go out at.
//
// Room for note-offs. A note-on is taken only while there is room for it and for the note-off
// of every note taken whose note-off has not come yet, its own included; a refused note-on takes
// its note-off with it (the next one of its key). So no full queue leaves a note sounding.
//
// Port buffers. The writer says when a port's buffer can take no more; what is left goes out in
// the next cycle, in order.
//
// Close. Note-ons still waiting never sound, and neither do their note-offs; every other
// note-off goes out at once, as many per cycle as the port buffers take. Nothing else goes out:
// a controller such as All Notes Off would also end notes that other senders hold on the peer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "midi/frame_clock.h"

namespace velmora::midilayer {

struct QueuedEvent {
    static constexpr std::size_t kMaxBytes = 3;  // note messages only
    Frame frame = 0;         // where it is written
    Frame base = 0;          // where its tick's note-ons go out (its base, or later if shifted)
    std::int64_t due = 0;    // when it was meant to sound, in microseconds of the logical clock
    std::uint32_t seq = 0;   // send order
    std::uint32_t tick = 0;  // serial of the tick it was sent in
    std::uint16_t port = 0;
    std::uint8_t size = 0;
    std::uint8_t bytes[kMaxBytes] = {};
    bool late = false;  // written later than its grid point (moved by the clock, or shifted here)
};

bool isNoteOn(const QueuedEvent& event);
bool isNoteOff(const QueuedEvent& event);

// Keeps room for note-offs in a container of events that arrive in send order (the ring on the
// main thread, the queue on the real-time thread).
class NoteReserve {
public:
    // Whether the event may go in, with `free` places left; remembers the decision.
    bool admit(const QueuedEvent& event, std::size_t free);
    // Forgets every note: the queue is closing and takes nothing more.
    void clear();

private:
    static constexpr std::size_t kKeys = 16 * 128;
    std::array<std::uint32_t, kKeys> open_{};     // note-ons taken whose note-off has not come
    std::array<std::uint32_t, kKeys> refused_{};  // note-ons refused whose note-off has not come
    std::size_t openTotal_ = 0;
};

class EventQueue {
public:
    explicit EventQueue(std::size_t capacity);

    std::size_t size() const { return count_; }
    std::size_t capacity() const { return pool_.size(); }

    struct Taken {
        bool queued = false;     // false: refused for want of room (count it dropped)
        std::int32_t shift = 0;  // frames its tick was shifted late
    };
    // Takes an event at the start of the cycle that begins at `start`.
    Taken take(QueuedEvent event, Frame start);

    enum class Write { written, full, dropped };
    struct Drained {
        std::size_t late = 0;     // written after their grid point
        std::size_t dropped = 0;  // the writer refused them for good
    };
    // Hands every event due before start + nframes to `write(event, offset)`, in order. `full`
    // stops the cycle there; the rest waits for the next one.
    template <class Writer>
    Drained drain(Frame start, std::uint32_t nframes, Writer&& write);

    // Close: drops note-ons with their note-offs and hands every other note-off to
    // `write(event, 0)` until a port is full. True once nothing is left. `dropped` counts what
    // never sounds.
    template <class Writer>
    bool flush(Writer&& write, std::size_t& dropped);

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr std::size_t kKeys = 16 * 128;

    bool before(std::uint32_t a, std::uint32_t b) const;
    void siftUp(std::size_t at);
    void siftDown(std::size_t at);
    void place(std::size_t at, std::uint32_t slot);
    const QueuedEvent& top() const { return pool_[heap_[0]]; }
    void pop();
    void link(std::uint32_t slot);
    void unlink(std::uint32_t slot);
    void keepKeyOrder(const QueuedEvent& noteOn);
    void carryNoteOff(const QueuedEvent& noteOn, std::int32_t late);

    std::vector<QueuedEvent> pool_;
    std::vector<std::uint32_t> free_;  // slots not in use
    std::vector<std::uint32_t> heap_;  // slots, heap-ordered
    std::vector<std::uint32_t> pos_;   // each slot's place in heap_
    std::size_t count_ = 0;
    // Waiting note-offs and note-ons of each key, each in the order they were taken.
    struct KeyList {
        std::array<std::uint32_t, kKeys> head, tail;
    };
    KeyList& listOf(const QueuedEvent& event) { return isNoteOn(event) ? ons_ : offs_; }
    std::vector<std::uint32_t> next_, prev_;
    std::vector<bool> linked_;
    KeyList offs_, ons_;
    std::array<std::uint32_t, kKeys> finger_{};  // see keepKeyOrder
    NoteReserve reserve_;
    std::array<std::uint32_t, kKeys> unsounded_{};  // close: note-ons dropped, their note-off to go
    bool closing_ = false;
};

std::size_t keyOf(const QueuedEvent& event);

template <class Writer>
EventQueue::Drained EventQueue::drain(Frame start, std::uint32_t nframes, Writer&& write) {
    Drained out;
    while (count_ > 0) {
        const QueuedEvent event = top();
        const std::int32_t offset = frameDiff(event.frame, start);
        if (offset >= static_cast<std::int32_t>(nframes)) break;
        const Write result = write(event, static_cast<std::uint32_t>(offset < 0 ? 0 : offset));
        if (result == Write::full) break;
        if (result == Write::dropped) ++out.dropped;
        else if (event.late || offset < 0) ++out.late;
        pop();
        if (result == Write::written && offset < 0 && isNoteOn(event)) carryNoteOff(event, -offset);
    }
    return out;
}

template <class Writer>
bool EventQueue::flush(Writer&& write, std::size_t& dropped) {
    if (!closing_) {
        closing_ = true;
        unsounded_.fill(0);
        reserve_.clear();
    }
    while (count_ > 0) {
        const QueuedEvent& event = top();
        const std::size_t key = keyOf(event);
        if (isNoteOff(event) && unsounded_[key] == 0) {
            const Write result = write(event, 0);
            if (result == Write::full) return false;
            if (result == Write::dropped) ++dropped;
        } else {
            if (isNoteOn(event)) ++unsounded_[key];
            else if (isNoteOff(event)) --unsounded_[key];
            ++dropped;
        }
        pop();
    }
    return true;
}

}  // namespace velmora::midilayer
