/*
 * Puts one shared loopback graph under the engine, and brings the engine back to a stopped
 * transport with a selected output and an empty list of sends between tests.
 */
#include "tests/support/loopback_engine.h"

#include "engine/engine.h"

namespace velmora::testsupport {

const std::shared_ptr<midilayer::LoopbackBackend>& loopbackGraph() {
    static const std::shared_ptr<midilayer::LoopbackBackend> graph = [] {
        auto g = midilayer::LoopbackBackend::create();
        g->addDestination({synthPort, "in", "synth"});
        midilayer::setBackendFactory([g] { return g; });
        return g;
    }();
    return graph;
}

bool resetEngine(ParkedTimer parked) {
    const auto& graph = loopbackGraph();  // installed before midi() can open a backend
    transport("Stop", 120);
    if (parked == ParkedTimer::cancel) mytimer()->invalidate();
    output() = midi()->outputs().get(midilayer::portIdFor(synthPort));
    // Cleared last, so that whatever Stop sends is not counted by the test.
    graph->clearSent();
    return output() != nullptr;
}

}  // namespace velmora::testsupport
