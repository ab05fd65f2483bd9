#include "midi/event_queue.h"

namespace velmora::midilayer {

bool isNoteOn(const QueuedEvent& event) {
    return event.size >= 3 && (event.bytes[0] & 0xF0) == 0x90 && event.bytes[2] > 0;
}

bool isNoteOff(const QueuedEvent& event) {
    if (event.size < 1) return false;
    const std::uint8_t status = event.bytes[0] & 0xF0;
    return status == 0x80 || (status == 0x90 && event.size >= 3 && event.bytes[2] == 0);
}

std::size_t keyOf(const QueuedEvent& event) {
    return event.size >= 2 ? (event.bytes[0] & 0x0Fu) * 128u + (event.bytes[1] & 0x7Fu) : 0;
}

// ---- NoteReserve ----

bool NoteReserve::admit(const QueuedEvent& event, std::size_t free) {
    const std::size_t key = keyOf(event);
    if (isNoteOn(event)) {
        if (free < openTotal_ + 2) {
            ++refused_[key];
            return false;
        }
        ++open_[key];
        ++openTotal_;
        return true;
    }
    if (isNoteOff(event)) {
        if (refused_[key] > 0) {
            --refused_[key];
            return false;
        }
        if (open_[key] > 0) {  // its place was kept
            --open_[key];
            --openTotal_;
            return free >= 1;
        }
    }
    return free >= openTotal_ + 1;
}

void NoteReserve::clear() {
    open_.fill(0);
    refused_.fill(0);
    openTotal_ = 0;
}

// ---- EventQueue ----

EventQueue::EventQueue(std::size_t capacity)
    : pool_(capacity > 0 ? capacity : 1),
      heap_(pool_.size()),
      pos_(pool_.size()),
      next_(pool_.size(), kNone),
      prev_(pool_.size(), kNone),
      linked_(pool_.size(), false) {
    free_.reserve(pool_.size());
    for (std::size_t slot = pool_.size(); slot-- > 0;) free_.push_back(static_cast<std::uint32_t>(slot));
    for (KeyList* list : {&offs_, &ons_}) {
        list->head.fill(kNone);
        list->tail.fill(kNone);
    }
    finger_.fill(kNone);
}

EventQueue::Taken EventQueue::take(QueuedEvent event, Frame start) {
    Taken taken;
    // Every admitted event has a free slot: the reserve asks for at least one.
    if (closing_ || !reserve_.admit(event, capacity() - count_)) return taken;
    const std::int32_t late = frameDiff(start, event.base);
    if (late > 0) {
        event.frame += static_cast<Frame>(late);
        event.base += static_cast<Frame>(late);
        event.late = true;
        taken.shift = late;
    }
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    pool_[slot] = event;
    if (isNoteOn(event)) keepKeyOrder(event);
    if (isNoteOn(event) || isNoteOff(event)) link(slot);
    place(count_, slot);
    siftUp(count_++);
    taken.queued = true;
    return taken;
}

namespace {

// Due times are whole microseconds of a grid computed in floating point: a note meant to end
// where its key strikes again can come out a microsecond after the strike.
constexpr std::int64_t kSameMomentUs = 100;

bool endsBy(const QueuedEvent& release, const QueuedEvent& strike) {
    return release.due <= strike.due + kSameMomentUs;
}

// The release of a note that began in an earlier frame: in a shared frame it goes before any
// strike, so that no note is cut to nothing.
bool releasesEarlierNote(const QueuedEvent& event) {
    return isNoteOff(event) && frameDiff(event.frame, event.base) > 0;
}

}  // namespace

bool EventQueue::before(std::uint32_t a, std::uint32_t b) const {
    const QueuedEvent& x = pool_[a];
    const QueuedEvent& y = pool_[b];
    if (const std::int32_t d = frameDiff(x.frame, y.frame); d != 0) return d < 0;
    if (const bool rx = releasesEarlierNote(x); rx != releasesEarlierNote(y)) return rx;
    if (x.due != y.due) return x.due < y.due;
    return static_cast<std::int32_t>(x.seq - y.seq) < 0;
}

void EventQueue::place(std::size_t at, std::uint32_t slot) {
    heap_[at] = slot;
    pos_[slot] = static_cast<std::uint32_t>(at);
}

void EventQueue::siftUp(std::size_t at) {
    const std::uint32_t slot = heap_[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!before(slot, heap_[parent])) break;
        place(at, heap_[parent]);
        at = parent;
    }
    place(at, slot);
}

void EventQueue::siftDown(std::size_t at) {
    const std::uint32_t slot = heap_[at];
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= count_) break;
        if (child + 1 < count_ && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], slot)) break;
        place(at, heap_[child]);
        at = child;
    }
    place(at, slot);
}

void EventQueue::pop() {
    const std::uint32_t slot = heap_[0];
    if (linked_[slot]) unlink(slot);
    if (--count_ > 0) {
        place(0, heap_[count_]);
        siftDown(0);
    }
    free_.push_back(slot);
}

void EventQueue::link(std::uint32_t slot) {
    const std::size_t key = keyOf(pool_[slot]);
    KeyList& list = listOf(pool_[slot]);
    prev_[slot] = list.tail[key];
    next_[slot] = kNone;
    if (list.tail[key] != kNone) next_[list.tail[key]] = slot;
    else list.head[key] = slot;
    list.tail[key] = slot;
    linked_[slot] = true;
}

void EventQueue::unlink(std::uint32_t slot) {
    const std::size_t key = keyOf(pool_[slot]);
    KeyList& list = listOf(pool_[slot]);
    if (&list == &offs_ && finger_[key] == slot) finger_[key] = prev_[slot];
    if (prev_[slot] != kNone) next_[prev_[slot]] = next_[slot];
    else list.head[key] = next_[slot];
    if (next_[slot] != kNone) prev_[next_[slot]] = prev_[slot];
    else list.tail[key] = prev_[slot];
    linked_[slot] = false;
}

void EventQueue::keepKeyOrder(const QueuedEvent& noteOn) {
    // A key's waiting note-offs were sent one delay after their ticks, so they stand in due order.
    // The finger marks the last one due no later than the key's previous strike; strikes come in
    // due order, so it only moves on. The note-offs due no later than this strike are the few
    // behind the finger that have not gone out yet.
    const std::size_t key = keyOf(noteOn);
    std::uint32_t at = finger_[key];
    std::uint32_t next = at == kNone ? offs_.head[key] : next_[at];
    while (next != kNone && endsBy(pool_[next], noteOn)) {
        at = next;
        next = next_[next];
    }
    while (at != kNone && !endsBy(pool_[at], noteOn)) at = prev_[at];
    finger_[key] = at;
    for (; at != kNone; at = prev_[at]) {
        QueuedEvent& release = pool_[at];
        // Only what would go out after the strike; and should ticks ever come out of order, a
        // note-off still never goes before its own tick's note-ons.
        if (frameDiff(release.frame, noteOn.frame) <= 0 || frameDiff(noteOn.frame, release.base) < 0) continue;
        release.frame = noteOn.frame;
        siftUp(pos_[at]);
    }
}

void EventQueue::carryNoteOff(const QueuedEvent& noteOn, std::int32_t late) {
    // Its own note-off: the first of its key sent after it, in the same tick.
    const std::size_t key = keyOf(noteOn);
    std::uint32_t off = offs_.head[key];
    while (off != kNone && static_cast<std::int32_t>(pool_[off].seq - noteOn.seq) < 0) off = next_[off];
    if (off == kNone || pool_[off].tick != noteOn.tick) return;
    QueuedEvent& release = pool_[off];
    Frame target = release.frame + static_cast<Frame>(late);
    // Not past the next strike of its key that it was meant to end before.
    for (std::uint32_t on = ons_.head[key]; on != kNone; on = next_[on]) {
        const QueuedEvent& strike = pool_[on];
        if (static_cast<std::int32_t>(strike.seq - release.seq) < 0 || !endsBy(release, strike)) continue;
        if (frameDiff(target, strike.frame) > 0) target = strike.frame;
        break;
    }
    if (frameDiff(target, release.frame) <= 0) return;
    release.frame = target;
    release.base += static_cast<Frame>(late);
    siftDown(pos_[off]);
}

}  // namespace velmora::midilayer
