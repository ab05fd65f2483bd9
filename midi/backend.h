#pragma once
// What a MIDI backend provides to the access layer: the current set of destinations as an
// immutable snapshot, sends to one destination, and an orderly close.
//
// Snapshots may be published from any thread (JACK calls its hot-plug callbacks on a thread of
// its own); readers on the main thread take one snapshot per operation and so never see a map
// change under their feet. The port object for a given full name is created once and reused in
// every later snapshot, so a port kept by a caller stays the same object while it comes and goes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_access.h"
#include "midi/timing_report.h"
#include "runloop/logical_clock.h"

namespace velmora::midilayer {

struct Destination {
    std::string fullName;      // e.g. "synth:midi_in"
    std::string name;          // short name, e.g. "midi_in"
    std::string manufacturer;  // owning client, e.g. "synth"
};

// Splits a JACK-style "client:port" name at its first ':'.
Destination destinationFromFullName(const std::string& fullName);

class Backend;
// The JACK backend, opened against the session's server (see jack_backend.h).
std::shared_ptr<Backend> openJackBackend();

class Backend : public std::enable_shared_from_this<Backend> {
public:
    using Snapshot = std::vector<OutputEntry>;

    virtual ~Backend();

    // The destinations right now, sorted by full name. Any thread.
    virtual std::shared_ptr<const Snapshot> snapshot() const;

    // Main thread. Never blocks; a send that cannot go out is counted as dropped.
    // delayMs >= 0 (the caller clamps).
    virtual void send(const MIDIOutput& port, const std::uint8_t* bytes, std::size_t size,
                      double delayMs) = 0;

    // True once a send has opened our side of the connection to that destination.
    virtual bool isOpen(const std::string& fullName) const = 0;

    // Stops accepting sends and releases the backend's resources. Idempotent; main thread.
    virtual void close() = 0;

    // How the backend has kept time so far; a backend without a frame clock has counters only
    // for late and dropped events.
    virtual TimingReport timing() const {
        TimingReport report;
        report.lateEvents = lateEvents();
        report.droppedEvents = droppedEvents();
        report.skippedTicks = runloop::skippedTicks();
        return report;
    }

    std::uint64_t droppedEvents() const { return dropped_.load(std::memory_order_relaxed); }
    std::uint64_t lateEvents() const { return late_.load(std::memory_order_relaxed); }

protected:
    // Replaces the snapshot with these destinations. Any thread, but not a real-time one
    // (it allocates and locks).
    void publish(std::vector<Destination> destinations);

    void countDropped(std::uint64_t n = 1) { dropped_.fetch_add(n, std::memory_order_relaxed); }
    void countLate(std::uint64_t n = 1) { late_.fetch_add(n, std::memory_order_relaxed); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> current_ = std::make_shared<const Snapshot>();
    std::map<std::string, std::shared_ptr<MIDIOutput>> objects_;  // by full name, never shrinks
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> late_{0};
};

}  // namespace velmora::midilayer
