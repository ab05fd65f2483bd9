#include "midi/jack_backend.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

namespace velmora::midilayer {

namespace {

std::int64_t steadyMicros(runloop::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool isNoteOff(std::uint8_t size, const std::uint8_t* bytes) {
    if (size < 1) return false;
    const std::uint8_t status = bytes[0] & 0xF0;
    return status == 0x80 || (status == 0x90 && size >= 3 && bytes[2] == 0);
}

void silent(const char*) {}

std::string whyNoServer(jack_status_t status) {
    if (status & JackServerFailed) return "cannot connect to a server";
    if (status & JackServerError) return "communication error with the server";
    if (status & JackVersionError) return "client protocol version does not match the server";
    if (status & JackShmFailure) return "cannot access shared memory";
    if (status & JackNameNotUnique) return "client name not unique";
    return "client could not be opened";
}

}  // namespace

std::shared_ptr<JackBackend> JackBackend::open() {
    Options options;
    if (const char* path = std::getenv(kTimingLogVariable)) options.timingLog = path;
    return open(options);
}

std::shared_ptr<JackBackend> JackBackend::open(const Options& options) {
    auto backend = std::make_shared<JackBackend>(options);
    backend->start();
    return backend;
}

JackBackend::JackBackend(const Options& options)
    : options_(options),
      lateTicks_(std::make_unique<LateTick[]>(kLateTicksKept)),
      pending_(std::make_unique<Event[]>(std::max<std::size_t>(options.pendingEvents, 1))) {
    sem_init(&closeAck_, 0, 0);
    ring_ = jack_ringbuffer_create(sizeof(Event) * (std::max<std::size_t>(options.ringEvents, 1) + 1));
    if (ring_) jack_ringbuffer_mlock(ring_);
}

bool JackBackend::start() {
    // libjack reports a missing server with several lines of its own; we say it once, below.
    auto* previousError = jack_error_callback;
    auto* previousInfo = jack_info_callback;
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    jack_status_t status{};
    client_ = jack_client_open(options_.clientName.c_str(), JackNoStartServer, &status);
    jack_set_error_function(previousError);
    jack_set_info_function(previousInfo);
    if (!client_) {
        std::cerr << "velmora: no JACK server running (" << whyNoServer(status)
                  << "); MIDI output disabled" << std::endl;
        return false;
    }
    if (!ring_) {
        std::cerr << "velmora: out of memory for the MIDI ring; MIDI output disabled" << std::endl;
        jack_client_close(client_);
        client_ = nullptr;
        return false;
    }
    clientName_ = jack_get_client_name(client_);
    rate_ = jack_get_sample_rate(client_);
    period_ = jack_get_buffer_size(client_);
    latencyUs_ = static_cast<std::int64_t>(std::llround(1e6 * period_ / rate_ + options_.marginMs * 1000.0));
    latencyFrames_ = static_cast<jack_nframes_t>(std::llround(latencyUs_ * 1e-6 * rate_));
    const auto frames = [this](double ms) { return static_cast<std::int64_t>(std::llround(ms * rate_ / 1000.0)); };
    FrameClock::Config clock;
    clock.rate = rate_;
    clock.baseLatency = latencyFrames_;
    clock.headroom = frames(options_.headroomMs);
    clock.cap = std::max<std::int64_t>(frames(options_.maxLatencyMs), latencyFrames_);
    clock_.emplace(clock);

    clockOffsetUs_ = clockOffsetNow();

    jack_set_process_callback(client_, &JackBackend::processThunk, this);
    jack_set_port_registration_callback(
        client_, [](jack_port_id_t, int, void* self) { static_cast<JackBackend*>(self)->refresh(); },
        this);
    jack_set_port_rename_callback(
        client_,
        [](jack_port_id_t, const char*, const char*, void* self) {
            static_cast<JackBackend*>(self)->refresh();
        },
        this);
    // An xrun may have cost frames: the frame clock takes the jump at its next tick.
    jack_set_xrun_callback(
        client_,
        [](void* self) {
            static_cast<JackBackend*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
            return 0;
        },
        this);
    // Called on a JACK thread as the server goes away: only flags, like a signal handler.
    jack_on_shutdown(
        client_,
        [](void* self) { static_cast<JackBackend*>(self)->serverGone_.store(true); }, this);

    if (jack_activate(client_) != 0) {
        std::cerr << "velmora: the JACK client could not be activated; MIDI output disabled"
                  << std::endl;
        jack_client_close(client_);
        client_ = nullptr;
        return false;
    }
    accepting_ = true;
    refresh();
    return true;
}

JackBackend::~JackBackend() {
    close();
    if (ring_) jack_ringbuffer_free(ring_);
    sem_destroy(&closeAck_);
}

// ---- destinations (notification thread, and once on the main thread) ----

void JackBackend::refresh() {
    std::lock_guard lock(refreshMutex_);
    std::vector<Destination> found;
    if (const char** names = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput)) {
        for (const char** n = names; *n; ++n) {
            jack_port_t* port = jack_port_by_name(client_, *n);
            if (!port || jack_port_is_mine(client_, port)) continue;
            found.push_back(destinationFromFullName(*n));
        }
        jack_free(names);
    }
    publish(std::move(found));
}

std::shared_ptr<const Backend::Snapshot> JackBackend::snapshot() const {
    static const auto empty = std::make_shared<const Snapshot>();
    if (serverGone_.load()) return empty;
    return Backend::snapshot();
}

// ---- sending (main thread) ----

std::string JackBackend::ourPortName(const std::string& fullName) {
    std::string base = "to_";
    for (char c : fullName)
        base += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    // Full port names are limited; leave room for "client:" and a "_NNN" suffix.
    const std::size_t limit = static_cast<std::size_t>(jack_port_name_size()) - 1;
    const std::size_t room = limit > clientName_.size() + 1 + 4 ? limit - clientName_.size() - 1 - 4 : 8;
    if (base.size() > room) base.resize(room);
    std::string name = base;
    for (int n = 2; usedNames_.count(name); ++n) name = base + "_" + std::to_string(n);
    usedNames_.insert(name);
    return name;
}

int JackBackend::portFor(const std::string& fullName,
                         const std::shared_ptr<const Snapshot>& snapshot) {
    std::lock_guard lock(portsMutex_);
    OurPort& ours = ports_[fullName];
    if (!ours.port) {
        const int slot = slotCount_.load(std::memory_order_relaxed);
        if (slot >= static_cast<int>(kMaxPorts)) return -1;
        const std::string name = ourPortName(fullName);
        ours.port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!ours.port) return -1;
        ours.slot = slot;
        slots_[slot].store(ours.port, std::memory_order_release);
        slotCount_.store(slot + 1, std::memory_order_release);
    }
    // A destination that went away and came back has lost its connection: check again
    // whenever the set of destinations has changed since the last check.
    if (!ours.connected || ours.checkedAgainst != snapshot) {
        if (!jack_port_connected_to(ours.port, fullName.c_str())) {
            const int rc = jack_connect(client_, jack_port_name(ours.port), fullName.c_str());
            if (rc != 0 && rc != EEXIST) return -1;
            graphChanged_ = true;
        }
        ours.connected = true;
        ours.checkedAgainst = snapshot;
    }
    return ours.slot;
}

std::int64_t JackBackend::clockOffsetNow() {
    // jack_get_time() reads CLOCK_MONOTONIC_RAW in current jack2, steady_clock reads
    // CLOCK_MONOTONIC: they differ by an offset that drifts while NTP slews the clock, so it is
    // measured afresh for every conversion. The narrowest of a few brackets keeps a preemption
    // between the readings from skewing it. 0 when both are the same clock.
    std::int64_t best = 0;
    std::int64_t width = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
        const auto before = steadyMicros(runloop::Clock::now());
        const auto jack = static_cast<std::int64_t>(jack_get_time());
        const auto after = steadyMicros(runloop::Clock::now());
        if (after - before < width) {
            width = after - before;
            best = (jack >= before && jack <= after + 1) ? 0 : jack - (before + after) / 2;
        }
    }
    return best;
}

jack_time_t JackBackend::jackTimeFor(runloop::Clock::time_point t) {
    return static_cast<jack_time_t>(std::max<std::int64_t>(steadyMicros(t) + clockOffsetNow(), 0));
}

Frame JackBackend::frameAt(runloop::Clock::time_point t) {
    return jack_time_to_frames(client_, jackTimeFor(t));
}

Frame JackBackend::frameNow() { return jack_frame_time(client_); }

std::uint64_t JackBackend::discontinuities() { return xruns_.load(std::memory_order_relaxed); }

TimingReport JackBackend::timing() const {
    TimingReport report = Backend::timing();
    if (clock_) {
        report.clock = clock_->stats();
        report.events = clock_->events();
    }
    // Every xrun the server reported, also those after the last tick.
    report.clock.xruns = xruns_.load(std::memory_order_relaxed);
    const std::size_t late = lateTickCount_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < late; ++i)
        report.events.push_back({FrameClock::Event::Kind::late, lateTicks_[i].frame, lateTicks_[i].frames, false});
    report.baseLatency = latencyFrames_;
    return report;
}

void JackBackend::send(const MIDIOutput& port, const std::uint8_t* bytes, std::size_t size,
                       double delayMs) {
    if (!accepting_ || serverGone_.load() || size == 0 || size > kMaxEventBytes) {
        countDropped();
        return;
    }
    const auto snap = snapshot();
    const bool present = std::any_of(snap->begin(), snap->end(), [&](const OutputEntry& e) {
        return e.second->fullName() == port.fullName();
    });
    if (!present) {
        countDropped();
        return;
    }
    graphChanged_ = false;
    const int slot = portFor(port.fullName(), snap);
    if (slot < 0) {
        countDropped();
        return;
    }
    // Right after a connection the server may run a cycle or two late while it reorders its
    // graph, and its frame time does not show that yet: then the tick needs its whole base
    // latency ahead of it, else one period.
    const auto tick = clock_->baseFor(runloop::logicalNow(), runloop::logicalRun(), *this,
                                      graphChanged_ ? latencyFrames_ : period_);
    Event event{};
    event.frame = tick.base + static_cast<jack_nframes_t>(std::llround(delayMs * rate_ / 1000.0));
    event.slot = static_cast<std::uint16_t>(slot);
    event.size = static_cast<std::uint8_t>(size);
    std::memcpy(event.bytes, bytes, size);
    event.moved = tick.moved;  // counted late when it goes out, so a dropped one is not
    event.tick = tick.serial;
    if (jack_ringbuffer_write_space(ring_) < sizeof(Event)) {
        countDropped();
        return;
    }
    jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&event), sizeof(Event));
}

bool JackBackend::isOpen(const std::string& fullName) const {
    std::lock_guard lock(portsMutex_);
    const auto it = ports_.find(fullName);
    return it != ports_.end() && it->second.connected;
}

void JackBackend::close() {
    if (closed_) return;
    closed_ = true;
    accepting_ = false;
    if (!client_) return;
    if (!serverGone_.load()) {
        // Ask the callback to send every pending note-off at once and drop the note-ons that
        // have not sounded, then wait (bounded) for it to say it has.
        closing_.store(true, std::memory_order_release);
        const auto latencyNs = static_cast<std::int64_t>(latencyUs_) * 1000;
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        const std::int64_t waitNs = std::max<std::int64_t>(2'000'000'000, 20 * latencyNs);
        deadline.tv_sec += static_cast<time_t>(waitNs / 1'000'000'000);
        deadline.tv_nsec += static_cast<long>(waitNs % 1'000'000'000);
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000;
        }
        while (sem_clockwait(&closeAck_, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
        }
        jack_deactivate(client_);
    }
    jack_client_close(client_);
    if (!options_.timingLog.empty() && !timing().write(options_.timingLog))
        std::cerr << "velmora: could not write the timing report to " << options_.timingLog << std::endl;
}

// ---- real-time thread ----

int JackBackend::processThunk(jack_nframes_t nframes, void* self) {
    return static_cast<JackBackend*>(self)->process(nframes);
}

void JackBackend::takeFromRing() {
    Event event;
    while (jack_ringbuffer_read_space(ring_) >= sizeof(Event)) {
        jack_ringbuffer_read(ring_, reinterpret_cast<char*>(&event), sizeof(Event));
        if (pendingCount_ == options_.pendingEvents) {
            countDropped();
            continue;
        }
        event.frame += static_cast<jack_nframes_t>(shiftOf(event.tick));
        // Keep pending events sorted by frame; equal frames keep the order they were sent in.
        std::size_t at = pendingCount_;
        while (at > 0 && frameDiff(pending_[at - 1].frame, event.frame) > 0) {
            pending_[at] = pending_[at - 1];
            --at;
        }
        pending_[at] = event;
        ++pendingCount_;
    }
}

void JackBackend::writeEvent(const Event& event, jack_nframes_t offset) {
    void* buffer = buffers_[event.slot];
    if (!buffer || jack_midi_event_write(buffer, offset, event.bytes, event.size) != 0)
        countDropped();
}

JackBackend::TickShift* JackBackend::findShift(std::uint32_t tick) {
    if (!anyShift_) return nullptr;
    for (auto& shift : shifts_)
        if (shift.tick == tick && shift.frames != 0) return &shift;
    return nullptr;
}

std::int32_t JackBackend::shiftOf(std::uint32_t tick) {
    const TickShift* shift = findShift(tick);
    return shift ? shift->frames : 0;
}

void JackBackend::shiftTick(std::size_t from, std::uint32_t tick, std::int32_t frames,
                            jack_nframes_t writtenAt) {
    const std::size_t logged = lateTickCount_.load(std::memory_order_relaxed);
    if (logged < kLateTicksKept) {
        lateTicks_[logged] = {writtenAt, frames};
        lateTickCount_.store(logged + 1, std::memory_order_release);
    }
    // Remembered for events of the tick still in the ring; the ones already pending move now,
    // back into frame order (rare, and only a tick's few events move).
    TickShift* entry = findShift(tick);
    if (!entry) {
        anyShift_ = true;
        entry = &shifts_[nextShift_];
        nextShift_ = (nextShift_ + 1) % kShiftsKept;
        *entry = {tick, 0};
    }
    entry->frames += frames;
    // From the back, so that an event moved up is never looked at twice.
    for (std::size_t i = pendingCount_; i-- > from;) {
        if (pending_[i].tick != tick) continue;
        pending_[i].frame += static_cast<jack_nframes_t>(frames);
        for (std::size_t j = i; j + 1 < pendingCount_ && frameDiff(pending_[j].frame, pending_[j + 1].frame) > 0; ++j)
            std::swap(pending_[j], pending_[j + 1]);
    }
}

int JackBackend::process(jack_nframes_t nframes) {
    // Take new events first, then look at the ports: a port registered for an event is
    // published before that event enters the ring.
    takeFromRing();
    const int count = slotCount_.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        jack_port_t* port = slots_[i].load(std::memory_order_acquire);
        buffers_[i] = port ? jack_port_get_buffer(port, nframes) : nullptr;
        if (buffers_[i]) jack_midi_clear_buffer(buffers_[i]);
    }

    if (closing_.load(std::memory_order_acquire)) {
        if (!acked_) {
            // Note-offs now, note-ons never: closing must leave no note sounding. A note-on
            // dropped here takes its own note-off with it (the first one after it for that
            // channel and note), so the peer never sees a release for a note that never began.
            unsounded_.fill(0);
            for (std::size_t i = 0; i < pendingCount_; ++i) {
                const Event& event = pending_[i];
                const std::size_t key = event.size >= 2 ? (event.bytes[0] & 0x0F) * 128u + (event.bytes[1] & 0x7F) : 0;
                if (isNoteOff(event.size, event.bytes)) {
                    if (event.size >= 2 && unsounded_[key] > 0) {
                        --unsounded_[key];
                        countDropped();
                    } else {
                        writeEvent(event, 0);
                    }
                } else {
                    if (event.size >= 3 && (event.bytes[0] & 0xF0) == 0x90) ++unsounded_[key];
                    countDropped();
                }
            }
            pendingCount_ = 0;
            acked_ = true;
            sem_post(&closeAck_);
        }
        return 0;
    }

    const jack_nframes_t start = jack_last_frame_time(client_);
    std::size_t done = 0;
    for (; done < pendingCount_; ++done) {
        const Event& event = pending_[done];
        std::int32_t offset = frameDiff(event.frame, start);
        if (offset >= static_cast<std::int32_t>(nframes)) break;
        // An event of a tick shifted earlier was late with its tick, though it is on time now.
        const bool late = event.moved || offset < 0 || shiftOf(event.tick) != 0;
        if (offset < 0) {
            shiftTick(done + 1, event.tick, -offset, start);
            offset = 0;
        }
        if (late) countLate();
        writeEvent(event, static_cast<jack_nframes_t>(offset));
    }
    if (done > 0) {
        std::move(pending_.get() + done, pending_.get() + pendingCount_, pending_.get());
        pendingCount_ -= done;
    }
    return 0;
}

}  // namespace velmora::midilayer
