// A process of its own: when the engine's MIDI variables come into being.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "tests/support/loopback_backend.h"

namespace velmora {
namespace {

TEST(EngineFirstUse, FirstStrikeOfAVoiceOpensTheClientAndFindsNoDefaultPort) {
    auto graph = midilayer::LoopbackBackend::create();
    graph->addDestination({"synth:in", "in", "synth"});
    int opened = 0;
    midilayer::setBackendFactory([&] { return ++opened, graph; });

    // Texts that are not voices never read the output, so nothing is created.
    for (const char* text : {"CRASH", "crash", "Bass", "bass1", ""}) striker(text);
    EXPECT_EQ(opened, 0);

    striker("bass");
    EXPECT_EQ(opened, 1);
    // No destination carries the default id here: nothing selected, nothing sent.
    EXPECT_EQ(output(), nullptr);
    EXPECT_TRUE(graph->sent().empty());
    EXPECT_EQ(&out(), &midi()->outputs());

    striker("snare");
    EXPECT_EQ(opened, 1);
    midilayer::setBackendFactory(nullptr);
}

}  // namespace
}  // namespace velmora
