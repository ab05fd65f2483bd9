#include "midi/jack_backend.h"

#include "midi/jack_clock.h"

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

void silent(const char*) {}

std::string whyNoServer(jack_status_t status) {
    if (status & JackServerFailed) return "cannot connect to a server";
    if (status & JackServerError) return "communication error with the server";
    if (status & JackVersionError) return "client protocol version does not match the server";
    if (status & JackShmFailure) return "cannot access shared memory";
    if (status & JackNameNotUnique) return "client name not unique";
    return "client could not be opened";
}

constexpr const char* kClientName = "velmora";
constexpr double kMarginMs = 10.0;   // latency on top of one period
constexpr double kHeadroomMs = 5.0;  // added to a tick's lateness when the latency is raised
// Between deciding a tick and the start of the cycle that holds its frame: the rest of the tick's
// sends, the ring write and the server waking its clients. With a period alone to spare, a tick
// decided late under load missed its cycle and went out at the start of the next.
constexpr double kHandOverMs = 2.0;

// The callback's own figures: only it writes them.
void keepMax(std::atomic<std::int64_t>& max, std::int64_t value) {
    if (value > max.load(std::memory_order_relaxed)) max.store(value, std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<Backend> openJackBackend() { return JackBackend::open(); }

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
      ring_(options.ringEvents),
      lateTicks_(std::make_unique<LateTick[]>(kLateTicksKept)),
      queue_(options.pendingEvents) {
    stage_.reserve(ring_.capacity());
}

FrameClock::Config JackBackend::clockConfig(Frame period, Frame rate) const {
    const auto frames = [rate](double ms) { return static_cast<std::int64_t>(std::llround(ms * rate / 1000.0)); };
    FrameClock::Config config;
    config.rate = rate;
    config.baseLatency = period + frames(kMarginMs);
    config.headroom = frames(kHeadroomMs);
    config.handOver = frames(kHandOverMs);
    config.cap = std::max<std::int64_t>(
        frames(std::chrono::duration<double, std::milli>(runloop::kMaxLookahead).count()), config.baseLatency);
    return config;
}

bool JackBackend::start() {
    // libjack reports a missing server with several lines of its own; we say it once, below.
    auto* previousError = jack_error_callback;
    auto* previousInfo = jack_info_callback;
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    jack_status_t status{};
    client_ = jack_client_open(kClientName, JackNoStartServer, &status);
    jack_set_error_function(previousError);
    jack_set_info_function(previousInfo);
    if (!client_) {
        std::cerr << "velmora: no JACK server running (" << whyNoServer(status)
                  << "); MIDI output disabled" << std::endl;
        return false;
    }
    knownRate_ = jack_get_sample_rate(client_);
    knownPeriod_ = jack_get_buffer_size(client_);
    rate_.store(knownRate_);
    period_.store(knownPeriod_);
    clock_.emplace(clockConfig(knownPeriod_, knownRate_));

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
    // The graph's period and rate, taken up by the main thread at its next tick.
    jack_set_buffer_size_callback(
        client_,
        [](jack_nframes_t frames, void* self) {
            static_cast<JackBackend*>(self)->period_.store(frames);
            return 0;
        },
        this);
    jack_set_sample_rate_callback(
        client_,
        [](jack_nframes_t rate, void* self) {
            static_cast<JackBackend*>(self)->rate_.store(rate);
            return 0;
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
    runloop::addScopeEndHook(&JackBackend::handOverThunk, this);
    hooked_ = true;
    refresh();
    return true;
}

JackBackend::~JackBackend() { close(); }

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
    const std::size_t client = std::strlen(jack_get_client_name(client_));
    const std::size_t room = limit > client + 1 + 4 ? limit - client - 1 - 4 : 8;
    if (base.size() > room) base.resize(room);
    std::string name = base;
    for (int n = 2; usedNames_.count(name); ++n) name = base + "_" + std::to_string(n);
    usedNames_.insert(name);
    return name;
}

int JackBackend::portFor(const std::string& fullName,
                         const std::shared_ptr<const Snapshot>& snapshot) {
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

// A sequence lock without fences (ThreadSanitizer does not model them): each field is a release
// store after the odd count, so a reader that sees a field of the next update also sees the
// count move, and tries again.
void JackBackend::publishCycle(const CycleTimes& times) {
    const std::uint32_t seq = cycleSeq_.load(std::memory_order_relaxed);
    cycleSeq_.store(seq + 1, std::memory_order_relaxed);
    cycleFrames_.store(times.frames, std::memory_order_release);
    cycleUsecs_.store(times.usecs, std::memory_order_release);
    cycleNextUsecs_.store(times.nextUsecs, std::memory_order_release);
    cycleNframes_.store(times.nframes, std::memory_order_release);
    cycleSeq_.store(seq + 2, std::memory_order_release);
}

bool JackBackend::lastCycle(CycleTimes& times) const {
    for (;;) {
        const std::uint32_t before = cycleSeq_.load(std::memory_order_acquire);
        if (before == 0) return false;  // no cycle has run yet
        if (before & 1u) continue;      // the callback is writing it (a few stores)
        times.frames = cycleFrames_.load(std::memory_order_acquire);
        times.usecs = cycleUsecs_.load(std::memory_order_acquire);
        times.nextUsecs = cycleNextUsecs_.load(std::memory_order_acquire);
        times.nframes = cycleNframes_.load(std::memory_order_acquire);
        if (cycleSeq_.load(std::memory_order_relaxed) == before) return true;
    }
}

Frame JackBackend::frameAt(runloop::Clock::time_point t) {
    const auto when = static_cast<std::int64_t>(jackTimeFor(t));
    CycleTimes cycle;
    if (!lastCycle(cycle)) {
        // Before the first cycle: the server's own estimate of now, less how far back `t` lies.
        const auto now = static_cast<std::int64_t>(jack_get_time());
        return jack_frame_time(client_) + static_cast<Frame>(std::llround((when - now) * (knownRate_ / 1e6)));
    }
    // The server's estimate of its rate, from the cycle's length; the nominal rate where that is
    // far off (the first cycle at a new period may still carry the old one's length).
    double framesPerUsec = knownRate_ / 1e6;
    if (cycle.nextUsecs > cycle.usecs) {
        const double estimate = static_cast<double>(cycle.nframes) / static_cast<double>(cycle.nextUsecs - cycle.usecs);
        if (std::abs(estimate / framesPerUsec - 1.0) < 0.01) framesPerUsec = estimate;
    }
    return cycle.frames + static_cast<Frame>(std::llround(static_cast<double>(when - cycle.usecs) * framesPerUsec));
}

Frame JackBackend::frameNow() { return frameAt(runloop::Clock::now()); }

std::uint64_t JackBackend::discontinuities() { return xruns_.load(std::memory_order_relaxed); }

TimingReport JackBackend::timing() const {
    TimingReport report = Backend::timing();
    if (clock_) {
        report.clock = clock_->stats();
        report.events = clock_->events();
        report.baseLatency = clock_->config().baseLatency;
    }
    // Every xrun the server reported, also those after the last tick.
    report.clock.xruns = xruns_.load(std::memory_order_relaxed);
    const std::size_t late = lateTickCount_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < late; ++i)
        report.events.push_back({FrameClock::Event::Kind::late, lateTicks_[i].frame, lateTicks_[i].frames, false});
    report.callbackMaxUs = callbackMaxNs_.load(std::memory_order_relaxed) / 1000;
    report.cycleStartLateMaxUs = cycleStartLateMaxUs_.load(std::memory_order_relaxed);
    report.callbackCpuMaxUs = callbackCpuMaxNs_.load(std::memory_order_relaxed) / 1000;
    return report;
}

void JackBackend::followGraph() {
    const Frame period = period_.load(std::memory_order_relaxed);
    const Frame rate = rate_.load(std::memory_order_relaxed);
    if (period == knownPeriod_ && rate == knownRate_) return;
    knownPeriod_ = period;
    knownRate_ = rate;
    clock_->reconfigure(clockConfig(period, rate));
}

void JackBackend::send(const MIDIOutput& port, const std::uint8_t* bytes, std::size_t size,
                       double delayMs) {
    if (!accepting_ || serverGone_.load() || size == 0 || size > QueuedEvent::kMaxBytes) {
        countDropped();
        return;
    }
    QueuedEvent event;
    event.size = static_cast<std::uint8_t>(size);
    std::memcpy(event.bytes, bytes, size);
    const std::size_t key = keyOf(event);
    // The port is decided once per note: a note-off follows its note-on to the port it went to,
    // even if the destination left the map in between (a note-off must never be refused once
    // its note-on went out).
    OurPort* sounding = nullptr;
    if (isNoteOff(event)) {
        const auto it = ports_.find(port.fullName());
        if (it != ports_.end() && it->second.port && !it->second.sounding.empty() && it->second.sounding[key] > 0)
            sounding = &it->second;
    }
    int slot = -1;
    graphChanged_ = false;
    if (sounding) {
        slot = sounding->slot;
    } else {
        const auto snap = snapshot();
        const bool present = std::any_of(snap->begin(), snap->end(), [&](const OutputEntry& e) {
            return e.second->fullName() == port.fullName();
        });
        if (present) slot = portFor(port.fullName(), snap);
    }
    if (slot < 0) {
        countDropped();
        return;
    }
    followGraph();
    // Right after a connection the server may run a cycle or two late while it reorders its
    // graph, and its frame time does not show that yet: then the tick needs its whole base
    // latency and a period more ahead of it (jackd at a period of 1024 wrote a first tick 100 to
    // 180 frames late with the base latency alone), else one period; the clock adds the hand-over.
    const auto now = runloop::logicalNow();
    const auto tick = clock_->baseFor(now, runloop::logicalRun(), *this,
                                      graphChanged_ ? clock_->config().baseLatency + knownPeriod_ : knownPeriod_);
    event.base = tick.base;
    event.frame = tick.base + static_cast<Frame>(std::llround(delayMs * knownRate_ / 1000.0));
    event.due = steadyMicros(now) + std::llround(delayMs * 1000.0);
    event.seq = ++seq_;
    event.tick = tick.serial;
    event.port = static_cast<std::uint16_t>(slot);
    event.late = tick.moved;  // counted late when it goes out, so a dropped one is not
    if (!ringReserve_.admit(event, ring_.writeSpace() - stage_.size())) {
        countDropped();
        return;
    }
    OurPort& ours = sounding ? *sounding : ports_[port.fullName()];
    if (isNoteOn(event)) {
        if (ours.sounding.empty()) ours.sounding.assign(16 * 128, 0);
        ++ours.sounding[key];
    } else if (sounding) {
        --ours.sounding[key];
    }
    stage_.push_back(event);
    if (!runloop::inLogicalTimeScope()) handOver();
}

void JackBackend::handOver() {
    if (stage_.empty()) return;
    ring_.write(stage_.data(), stage_.size());  // fits: every event was admitted against the room
    stage_.clear();
}

void JackBackend::handOverThunk(void* self) { static_cast<JackBackend*>(self)->handOver(); }

bool JackBackend::isOpen(const std::string& fullName) const {
    const auto it = ports_.find(fullName);
    return it != ports_.end() && it->second.connected;
}

void JackBackend::close() {
    if (closed_) return;
    closed_ = true;
    accepting_ = false;
    if (hooked_) {
        runloop::removeScopeEndHook(&JackBackend::handOverThunk, this);
        hooked_ = false;
    }
    if (!client_) return;
    handOver();
    if (!serverGone_.load()) {
        // Ask the callback to send every pending note-off and drop the note-ons that have not
        // sounded, then wait (bounded) for it to say it has.
        closing_.store(true, std::memory_order_release);
        const auto latency = std::chrono::duration<double>(clock_->stats().latency / clock_->config().rate);
        closeAck_.try_acquire_for(std::max<std::chrono::duration<double>>(std::chrono::seconds(2), 20 * latency));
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

void JackBackend::takeFromRing(Frame start) {
    QueuedEvent event;
    while (ring_.read(event)) {
        const auto taken = queue_.take(event, start);
        if (!taken.queued) {
            countDropped();
        } else if (taken.shift > 0 && event.tick != lastShiftedTick_) {
            lastShiftedTick_ = event.tick;
            const std::size_t logged = lateTickCount_.load(std::memory_order_relaxed);
            if (logged < kLateTicksKept) {
                lateTicks_[logged] = {start, taken.shift};
                lateTickCount_.store(logged + 1, std::memory_order_release);
            }
        }
    }
}

EventQueue::Write JackBackend::write(const QueuedEvent& event, std::uint32_t offset) {
    void* buffer = buffers_[event.port];
    if (!buffer) return EventQueue::Write::dropped;
    // Asked first: a write into a full buffer makes libjack print from this thread.
    if (jack_midi_max_event_size(buffer) < event.size) return EventQueue::Write::full;
    return jack_midi_event_write(buffer, offset, event.bytes, event.size) == 0 ? EventQueue::Write::written
                                                                               : EventQueue::Write::dropped;
}

// The thread's CPU clock tells our own cost from time the thread spent preempted (a server
// without real-time scheduling, a busy machine). Reading it is a system call that never blocks.
JackBackend::RunStart JackBackend::runStart() {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return {runloop::Clock::now(), cpu.tv_sec * 1'000'000'000LL + cpu.tv_nsec};
}

void JackBackend::noteRunTime(const RunStart& began) {
    const RunStart ended = runStart();
    keepMax(callbackMaxNs_, std::chrono::duration_cast<std::chrono::nanoseconds>(ended.wall - began.wall).count());
    keepMax(callbackCpuMaxNs_, ended.cpuNs - began.cpuNs);
}

int JackBackend::process(jack_nframes_t nframes) {
    const RunStart began = runStart();
    // Take new events first, then look at the ports: a port registered for an event is
    // published before that event enters the ring.
    CycleTimes cycle;
    jack_nframes_t frames = 0;
    jack_time_t usecs = 0, next = 0;
    float periodUsecs = 0;
    if (jack_get_cycle_times(client_, &frames, &usecs, &next, &periodUsecs) == 0) {
        cycle = {frames, static_cast<std::int64_t>(usecs), static_cast<std::int64_t>(next), nframes};
        // A cycle cannot begin after its callback runs. jackd's estimate of when it began lags
        // a server that runs late or slow (by tens of ms on a loaded machine, its cycles 1 %
        // longer than nominal); frames read from it would be that far behind the server, and a
        // tick checked against them written after its frame.
        const auto ran = static_cast<std::int64_t>(jack_get_time());
        if (cycle.usecs > ran) {
            keepMax(cycleStartLateMaxUs_, cycle.usecs - ran);
            cycle.nextUsecs -= cycle.usecs - ran;
            cycle.usecs = ran;
        }
        publishCycle(cycle);
    } else {
        cycle.frames = jack_last_frame_time(client_);
    }
    const Frame start = cycle.frames;
    takeFromRing(start);
    const int count = slotCount_.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        jack_port_t* port = slots_[i].load(std::memory_order_acquire);
        buffers_[i] = port ? jack_port_get_buffer(port, nframes) : nullptr;
        if (buffers_[i]) jack_midi_clear_buffer(buffers_[i]);
    }
    const auto writer = [this](const QueuedEvent& event, std::uint32_t offset) { return write(event, offset); };
    if (closing_.load(std::memory_order_acquire)) {
        // Note-offs now, note-ons never: closing must leave no note sounding. The client leaves
        // the graph only some cycles after the last note-off went out: on PipeWire, leaving
        // reshapes the graph, and a peer was seen not to be run for the cycle it happened in.
        if (!flushed_) {
            std::size_t dropped = 0;
            flushed_ = queue_.flush(writer, dropped);
            countDropped(dropped);
        } else if (!acked_ && ++cyclesAfterFlush_ >= kCyclesAfterFlush) {
            acked_ = true;
            closeAck_.release();
        }
    } else {
        const auto drained = queue_.drain(start, nframes, writer);
        countLate(drained.late);
        countDropped(drained.dropped);
    }
    noteRunTime(began);
    return 0;
}

}  // namespace velmora::midilayer
