#pragma once
// A small MIDI access layer shaped after the Web MIDI object model: an access object with an
// output map of output ports, each of which takes bytes to send now or time-stamped ahead.
// Backends: JACK (the real one) and an in-process loopback for unit tests.
// All calls are main-thread calls; backends may run threads of their own, which never touch
// anything a caller can see except through immutable snapshots.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::midilayer {

// Stable signed 32-bit id derived from the destination's full port name.
using PortId = std::int32_t;
PortId portIdFor(const std::string& fullPortName);

class Backend;
struct TimingReport;

class MIDIOutput {
public:
    PortId id() const;
    const std::string& name() const;          // destination port's short name
    const std::string& manufacturer() const;  // the client that owns the destination
    const std::string& fullName() const;      // "<manufacturer>:<name>", the destination's key
    // "open" once the layer holds a connection to the destination (first send), else "closed".
    std::string connection() const;
    // "MIDIOutput <name> by <manufacturer>, connection: <open|closed> (id: <id>)"
    std::string description() const;

    // Returns at once. Without a delay the bytes are stamped "now" (the logical time of the
    // event being handled) plus the layer's constant output latency; with one, now + delay +
    // the same latency. A dropped event (full ring, destination gone, no server) is counted.
    void send(const std::vector<std::uint8_t>& bytes);
    void send(const std::vector<std::uint8_t>& bytes, double delayMs);

    // Internal: created by the access object.
    MIDIOutput(std::weak_ptr<Backend> backend, PortId id, std::string fullName, std::string name,
               std::string manufacturer);

private:
    std::weak_ptr<Backend> backend_;
    PortId id_;
    std::string fullName_;
    std::string name_;
    std::string manufacturer_;
};

using OutputEntry = std::pair<PortId, std::shared_ptr<MIDIOutput>>;

// One entry per destination, in a stable order. The same object for the life of its access
// object; kept current as destinations come and go.
class MIDIOutputMap {
public:
    std::size_t size() const;
    // Entries in the map's own order (a consistent snapshot).
    std::vector<OutputEntry> entries() const;
    // The port with that id, or nullptr. Takes a widened integer: ids outside 32 bits find nothing.
    std::shared_ptr<MIDIOutput> get(std::int64_t id) const;

    explicit MIDIOutputMap(std::shared_ptr<Backend> backend);

private:
    std::shared_ptr<Backend> backend_;
};

class MIDIAccess {
public:
    // Opens the client on the process's backend (JACK unless a test installed another).
    // Never starts a server; with none, the map is empty and one line on stderr says why.
    static std::shared_ptr<MIDIAccess> create();

    explicit MIDIAccess(std::shared_ptr<Backend> backend);
    ~MIDIAccess();  // delivers, or sends at once, every note-off still pending

    MIDIOutputMap& outputs();

    // Events dropped so far (full ring, destination gone, no server) and events that reached
    // their frame late.
    std::uint64_t droppedEvents() const;
    std::uint64_t lateEvents() const;
    // The frame clock's counters and events (see timing_report.h).
    TimingReport timing() const;

private:
    std::shared_ptr<Backend> backend_;
    MIDIOutputMap outputs_;
};

// Replaces the backend that MIDIAccess::create() opens (tests: the loopback).
using BackendFactory = std::function<std::shared_ptr<Backend>()>;
void setBackendFactory(BackendFactory factory);

}  // namespace velmora::midilayer
