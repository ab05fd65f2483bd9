#pragma once
// An in-process backend for unit tests: the test adds and removes destinations itself and
// reads back every send with its destination, bytes and time stamp. No latency is added, so
// a send's stamp is runloop::logicalNow() at the send plus its delay.
//
//   auto loop = LoopbackBackend::create();
//   loop->addDestination({"synth:in", "in", "synth"});
//   setBackendFactory([loop] { return loop; });
//   ... code under test calls MIDIAccess::create() and sends ...
//   EXPECT_EQ(loop->sent().size(), 2u);
#include <mutex>
#include <string>
#include <vector>

#include "midi/backend.h"
#include "runloop/logical_clock.h"

namespace velmora::midilayer {

class LoopbackBackend : public Backend {
public:
    struct Sent {
        PortId destination;
        std::vector<std::uint8_t> bytes;
        runloop::Clock::time_point stamp;
    };

    static std::shared_ptr<LoopbackBackend> create();

    // Test side.
    void addDestination(const Destination& destination);
    void removeDestination(const std::string& fullName);
    std::vector<Sent> sent() const;
    void clearSent();
    bool closed() const;

    // Backend.
    void send(const MIDIOutput& port, const std::uint8_t* bytes, std::size_t size,
              double delayMs) override;
    bool isOpen(const std::string& fullName) const override;
    void close() override;

    LoopbackBackend() = default;

private:
    mutable std::mutex mutex_;
    std::vector<Destination> destinations_;
    std::vector<std::string> opened_;
    std::vector<Sent> sent_;
    bool closed_ = false;
};

}  // namespace velmora::midilayer
