/*
 * Keeps MIDI output in memory: a send is stored with its due time and read back through sent(),
 * with no device involved. Destinations added or removed by full name decide which sends are
 * accepted, and every change hands a fresh copy of the list to publish(). One mutex guards the
 * destination list, the record, the opened names and the closed flag.
 */
#include "tests/support/loopback_backend.h"

#include <algorithm>
#include <chrono>

namespace velmora::midilayer {

std::shared_ptr<LoopbackBackend> LoopbackBackend::create() {
    return std::make_shared<LoopbackBackend>();
}

void LoopbackBackend::addDestination(const Destination& destination) {
    std::vector<Destination> copy;
    {
        std::lock_guard lock(mutex_);
        auto same = [&](const Destination& d) { return d.fullName == destination.fullName; };
        // Dropping an entry of the same full name first keeps names unique; adding a known one
        // replaces it and moves it to the end.
        destinations_.erase(std::remove_if(destinations_.begin(), destinations_.end(), same),
                            destinations_.end());
        destinations_.push_back(destination);
        copy = destinations_;
    }
    // Called with the lock released, on a snapshot, so code it reaches can call back into this
    // object without deadlocking.
    publish(std::move(copy));
}

void LoopbackBackend::removeDestination(const std::string& fullName) {
    std::vector<Destination> copy;
    {
        std::lock_guard lock(mutex_);
        destinations_.erase(std::remove_if(destinations_.begin(), destinations_.end(),
                                           [&](const Destination& d) { return d.fullName == fullName; }),
                            destinations_.end());
        copy = destinations_;
    }
    publish(std::move(copy));
}

std::vector<LoopbackBackend::Sent> LoopbackBackend::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void LoopbackBackend::clearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

bool LoopbackBackend::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void LoopbackBackend::send(const MIDIOutput& port, const std::uint8_t* bytes, std::size_t size,
                           double delayMs) {
    // Due time is the run loop's logical now plus the delay, rounded to the nearest clock tick, so
    // fractional milliseconds count.
    const auto stamp = runloop::logicalNow() +
                       std::chrono::round<runloop::Clock::duration>(
                           std::chrono::duration<double, std::milli>(delayMs));
    std::lock_guard lock(mutex_);
    const bool present = std::any_of(destinations_.begin(), destinations_.end(),
                                     [&](const Destination& d) { return d.fullName == port.fullName(); });
    // A dropped send is counted but neither recorded nor able to open its port.
    if (closed_ || !present || size == 0) {
        countDropped();
        return;
    }
    // The first accepted send opens a port; later ones find its name already listed.
    if (std::find(opened_.begin(), opened_.end(), port.fullName()) == opened_.end())
        opened_.push_back(port.fullName());
    sent_.push_back({port.id(), std::vector<std::uint8_t>(bytes, bytes + size), stamp});
}

bool LoopbackBackend::isOpen(const std::string& fullName) const {
    std::lock_guard lock(mutex_);
    return std::find(opened_.begin(), opened_.end(), fullName) != opened_.end();
}

void LoopbackBackend::close() {
    std::lock_guard lock(mutex_);
    // The record stays readable; only later sends are refused.
    closed_ = true;
}

}  // namespace velmora::midilayer
