// The loopback backend is what the engine's unit tests run on: check it records sends the
// way the JACK backend would deliver them.
#include <gtest/gtest.h>

#include "tests/support/loopback_backend.h"
#include "midi/midi_access.h"
#include "runloop/logical_clock.h"

namespace velmora::midilayer {
namespace {

using namespace std::chrono_literals;

TEST(Loopback, RecordsBytesDestinationAndStampAndFollowsDestinations) {
    auto loop = LoopbackBackend::create();
    loop->addDestination({"synth:in", "in", "synth"});
    setBackendFactory([loop] { return loop; });
    auto access = MIDIAccess::create();
    setBackendFactory(nullptr);

    auto& map = access->outputs();
    ASSERT_EQ(map.size(), 1u);
    auto port = map.get(portIdFor("synth:in"));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->description(),
              "MIDIOutput in by synth, connection: closed (id: " + std::to_string(portIdFor("synth:in")) + ")");

    const auto due = runloop::Clock::now();
    {
        runloop::LogicalTimeScope tick(due);
        port->send({0x90, 0x26, 0x7F});
        port->send({0x80, 0x26, 0x7F}, 250.0);
    }
    EXPECT_EQ(port->connection(), "open");
    const auto sent = loop->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].destination, port->id());
    EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{0x90, 0x26, 0x7F}));
    EXPECT_EQ(sent[0].stamp, due);
    EXPECT_EQ(sent[1].bytes, (std::vector<std::uint8_t>{0x80, 0x26, 0x7F}));
    EXPECT_EQ(sent[1].stamp, due + 250ms);

    // Hot-plug: the same map object follows; a gone destination drops sends; a port object
    // survives its destination leaving and coming back.
    loop->addDestination({"drums:a", "a", "drums"});
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.entries()[0].second->fullName(), "drums:a");  // sorted by full name
    loop->removeDestination("synth:in");
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.get(port->id()), nullptr);
    port->send({0x90, 0x24, 0x7F});
    EXPECT_EQ(access->droppedEvents(), 1u);
    loop->addDestination({"synth:in", "in", "synth"});
    EXPECT_EQ(map.get(port->id()), port);

    access.reset();
    EXPECT_TRUE(loop->closed());
}

}  // namespace
}  // namespace velmora::midilayer
