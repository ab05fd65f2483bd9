/*
 * Holds the part of MIDI output that is the same for every backend: naming ports, publishing the
 * list of destinations and passing sends on. A backend hands its destinations to publish(), which
 * builds a new snapshot, and the map and the access object read whichever snapshot is current.
 * Ports refer to their backend weakly, so one kept after the backend is gone reports "closed" and
 * ignores sends.
 */
#include "midi/midi_access.h"

#include <algorithm>
#include <cmath>

#include "midi/backend.h"

namespace velmora::midilayer {

PortId portIdFor(const std::string& fullPortName) {
    // FNV-1a, 32 bits, over the UTF-8 bytes: the same name gives the same id on every run.
    std::uint32_t hash = 2166136261u;
    // Bytes are read as unsigned: where char is signed, a byte above 127 would sign-extend and
    // change the hash. The multiplication is meant to wrap modulo 2^32.
    for (unsigned char c : fullPortName) {
        hash ^= c;
        hash *= 16777619u;
    }
    return static_cast<PortId>(hash);
}

// Splits at the first colon only: "synth:out:1" gives manufacturer "synth" and name "out:1".
// Without a colon the whole string is the name and the manufacturer is empty.
Destination destinationFromFullName(const std::string& fullName) {
    const auto colon = fullName.find(':');
    if (colon == std::string::npos) return {fullName, fullName, ""};
    return {fullName, fullName.substr(colon + 1), fullName.substr(0, colon)};
}

// ---- Backend ----

Backend::~Backend() = default;

// The lock covers only the copy of the pointer. Callers then read the list unlocked, which works
// because publish() replaces the list and never edits one already published.
std::shared_ptr<const Backend::Snapshot> Backend::snapshot() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void Backend::publish(std::vector<Destination> destinations) {
    // unique() below drops only neighbouring duplicates, so the sort must come first. It also
    // fixes the order of the snapshot.
    std::sort(destinations.begin(), destinations.end(),
              [](const Destination& a, const Destination& b) { return a.fullName < b.fullName; });
    destinations.erase(std::unique(destinations.begin(), destinations.end(),
                                   [](const Destination& a, const Destination& b) {
                                       return a.fullName == b.fullName;
                                   }),
                       destinations.end());
    auto next = std::make_shared<Snapshot>();
    next->reserve(destinations.size());
    std::lock_guard lock(mutex_);
    for (auto& d : destinations) {
        // A name seen before gets its old object back, so a port that is unplugged and returns is
        // the same MIDIOutput to whoever still holds it.
        auto& object = objects_[d.fullName];
        if (!object) {
            const PortId id = portIdFor(d.fullName);
            // weak_from_this() needs the backend to be owned by a shared_ptr already; called from
            // a constructor, it would give ports that never send.
            object = std::make_shared<MIDIOutput>(weak_from_this(), id, d.fullName, d.name,
                                                  d.manufacturer);
        }
        next->emplace_back(object->id(), object);
    }
    current_ = std::move(next);
}

// ---- MIDIOutput ----

MIDIOutput::MIDIOutput(std::weak_ptr<Backend> backend, PortId id, std::string fullName,
                       std::string name, std::string manufacturer)
    : backend_(std::move(backend)),
      id_(id),
      fullName_(std::move(fullName)),
      name_(std::move(name)),
      manufacturer_(std::move(manufacturer)) {}

PortId MIDIOutput::id() const { return id_; }
const std::string& MIDIOutput::name() const { return name_; }
const std::string& MIDIOutput::manufacturer() const { return manufacturer_; }
const std::string& MIDIOutput::fullName() const { return fullName_; }

std::string MIDIOutput::connection() const {
    auto backend = backend_.lock();
    return backend && backend->isOpen(fullName_) ? "open" : "closed";
}

std::string MIDIOutput::description() const {
    return "MIDIOutput " + name_ + " by " + manufacturer_ + ", connection: " + connection() +
           " (id: " + std::to_string(id_) + ")";
}

void MIDIOutput::send(const std::vector<std::uint8_t>& bytes) { send(bytes, 0.0); }

void MIDIOutput::send(const std::vector<std::uint8_t>& bytes, double delayMs) {
    // The backend is gone once its access object has closed: nothing left to count against.
    auto backend = backend_.lock();
    if (!backend) return;
    // A negative or NaN delay means "now", never "in the past".
    if (!(delayMs > 0.0)) delayMs = 0.0;
    backend->send(*this, bytes.data(), bytes.size(), delayMs);
}

// ---- MIDIOutputMap ----

MIDIOutputMap::MIDIOutputMap(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

std::size_t MIDIOutputMap::size() const { return backend_->snapshot()->size(); }

std::vector<OutputEntry> MIDIOutputMap::entries() const { return *backend_->snapshot(); }

std::shared_ptr<MIDIOutput> MIDIOutputMap::get(std::int64_t id) const {
    if (id < INT32_MIN || id > INT32_MAX) return nullptr;
    // The local pointer keeps this list alive through the loop even if publish() replaces it
    // meanwhile.
    const auto snap = backend_->snapshot();
    for (const auto& [entryId, port] : *snap)
        if (entryId == id) return port;
    return nullptr;
}

// ---- MIDIAccess ----

namespace {
// A function-local static is built on first use, so a factory can be set even during static
// initialisation.
BackendFactory& factorySlot() {
    static BackendFactory factory;
    return factory;
}
}  // namespace

void setBackendFactory(BackendFactory factory) { factorySlot() = std::move(factory); }

std::shared_ptr<MIDIAccess> MIDIAccess::create() {
    const auto& factory = factorySlot();
    return std::make_shared<MIDIAccess>(factory ? factory() : openJackBackend());
}

// outputs_ copies the member, as the parameter has been moved from; backend_ must therefore be
// declared before outputs_.
MIDIAccess::MIDIAccess(std::shared_ptr<Backend> backend)
    : backend_(std::move(backend)), outputs_(backend_) {}

// Closes explicitly because others may still share the backend, so dropping this reference need
// not destroy it.
MIDIAccess::~MIDIAccess() { backend_->close(); }

MIDIOutputMap& MIDIAccess::outputs() { return outputs_; }

std::uint64_t MIDIAccess::droppedEvents() const { return backend_->droppedEvents(); }
std::uint64_t MIDIAccess::lateEvents() const { return backend_->lateEvents(); }
TimingReport MIDIAccess::timing() const { return backend_->timing(); }

}  // namespace velmora::midilayer
