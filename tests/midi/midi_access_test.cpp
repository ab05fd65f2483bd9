// Port ids, descriptions and lookup: the parts of the layer that are plain functions of names.
#include <gtest/gtest.h>

#include "tests/support/loopback_backend.h"
#include "midi/midi_access.h"

namespace velmora::midilayer {
namespace {

// Literal ids pin the hash itself: a test that looks a port up through portIdFor on both sides
// would still pass if the hash changed. An id above INT32_MAX wraps negative, so "a" gives
// 0xe40c292c = 3826002220, and less 2^32 that is -468965076.
TEST(PortId, IsFnv1a32OfTheFullNameAsSignedInt) {
    struct Case {
        const char* name;
        PortId id;
    };
    // Published FNV-1a test vectors, reinterpreted as int32, plus port-like names.
    const Case cases[] = {
        {"", -2128831035},                      // 0x811c9dc5
        {"a", -468965076},                      // 0xe40c292c
        {"foobar", -1080231576},                // 0xbf9cf968
        {"system:midi_playback_1", 1229400693},
        {"peer:in", 2082656714},
        {"\xC3\x9Cn\xC3\xAF" "code:port", 157765916},  // UTF-8 bytes, not characters
    };
    for (const auto& c : cases) EXPECT_EQ(portIdFor(c.name), c.id) << '"' << c.name << '"';
}

// Ports are built by hand here, so each id is printed as passed in, down to INT32_MIN. Empty names
// keep the spaces around them, hence the double space in that row.
TEST(Description, Format) {
    struct Case {
        std::string name, manufacturer;
        PortId id;
        bool open;
        std::string expected;
    };
    const Case cases[] = {
        {"in", "synth", 42, false, "MIDIOutput in by synth, connection: closed (id: 42)"},
        {"in", "synth", 42, true, "MIDIOutput in by synth, connection: open (id: 42)"},
        {"midi in 1", "Drum Box", -2059157209, false,
         "MIDIOutput midi in 1 by Drum Box, connection: closed (id: -2059157209)"},
        {"", "", 0, false, "MIDIOutput  by , connection: closed (id: 0)"},
        {"x", "y", INT32_MIN, false, "MIDIOutput x by y, connection: closed (id: -2147483648)"},
    };
    auto loop = LoopbackBackend::create();
    for (const auto& c : cases) {
        const std::string full = c.manufacturer + ":" + c.name;
        // Added before the send below, since a send to a destination that is gone is dropped.
        loop->addDestination({full, c.name, c.manufacturer});
        MIDIOutput port(loop, c.id, full, c.name, c.manufacturer);
        // The first send is what opens a port; 0xF8 is a complete one-byte message and leaves no
        // note sounding.
        if (c.open) port.send({0xF8});
        EXPECT_EQ(port.description(), c.expected);
    }
}

TEST(OutputMap, LookupTakesAWidenedIdAndFindsNothingOutside32Bits) {
    auto loop = LoopbackBackend::create();
    loop->addDestination({"synth:in", "in", "synth"});
    MIDIAccess access(loop);
    const std::int64_t id = portIdFor("synth:in");
    ASSERT_NE(access.outputs().get(id), nullptr);
    // Same low 32 bits as the real id but out of int32 range: an id of -5 would become 4294967291.
    // A lookup that merely narrowed its argument would find the port.
    const std::int64_t wrapped = id + (id < 0 ? 1 : -1) * (std::int64_t{1} << 32);
    EXPECT_EQ(access.outputs().get(wrapped), nullptr);
    EXPECT_EQ(access.outputs().get(INT64_MAX), nullptr);
    EXPECT_EQ(access.outputs().get(INT64_MIN), nullptr);
    // In range and negative, so it has to miss in the lookup itself and not by the range.
    EXPECT_EQ(access.outputs().get(-2059157209), nullptr);
    // The walk and the lookup give the same object.
    EXPECT_EQ(access.outputs().entries().at(0).second, access.outputs().get(id));
}

}  // namespace
}  // namespace velmora::midilayer
