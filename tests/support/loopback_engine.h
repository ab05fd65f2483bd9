#pragma once
// The engine on the in-process loopback MIDI graph, for tests that drive it without JACK.
//
//   using namespace velmora::testsupport;
//   auto graph = loopbackGraph();   // before anything reaches midi()
//   ASSERT_TRUE(resetEngine(ParkedTimer::keep));
//   ... strike ...
//   EXPECT_EQ(graph->sent().size(), 2u);
//
// The engine's MIDI variables live for the whole process and open the backend once, at the
// first use of midi(). So there is one graph per process too: the first call creates it with
// the destination "synth:in" and installs it as the backend factory; later calls return it.
#include <memory>

#include "tests/support/loopback_backend.h"

namespace velmora::testsupport {

inline const char* const synthPort = "synth:in";

const std::shared_ptr<midilayer::LoopbackBackend>& loopbackGraph();

// Stop parks the clock on a one-shot timer; a test of the clock may want it armed, a test of
// the window wants no timer left on its loop.
enum class ParkedTimer { keep, cancel };

// Stops the transport, selects synth:in as the engine's output and forgets what was sent.
// False when synth:in is not in the output map (nothing is selected then).
bool resetEngine(ParkedTimer parked);

}  // namespace velmora::testsupport
