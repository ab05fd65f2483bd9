#pragma once
// Shared by the engine tests: one loopback MIDI graph for the whole process (the engine's MIDI
// variables live as long as the process), a virtual main loop per test, and a clean clock.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/engine.h"
#include "midi/loopback_backend.h"
#include "runloop/run_loop.h"

namespace velmora::testing {

using Sent = midilayer::LoopbackBackend::Sent;
using Bytes = std::vector<std::uint8_t>;

inline const char* const synthPort = "synth:in";

// Installs the loopback with one destination and selects it as the engine's output.
class EngineEnvironment : public ::testing::Environment {
public:
    static std::shared_ptr<midilayer::LoopbackBackend>& graph() {
        static std::shared_ptr<midilayer::LoopbackBackend> backend;
        return backend;
    }
    static std::unordered_map<std::string, std::string>& initialPattern() {
        static std::unordered_map<std::string, std::string> table;
        return table;
    }

    void SetUp() override {
        graph() = midilayer::LoopbackBackend::create();
        graph()->addDestination({synthPort, "in", "synth"});
        auto backend = graph();
        midilayer::setBackendFactory([backend] { return backend; });
        initialPattern() = pattern();
    }
};

// Each test starts stopped, on a fresh virtual loop, with the initial pattern, the synth
// selected, nothing sent yet and a draw that never strikes.
class EngineTest : public ::testing::Test {
protected:
    runloop::VirtualRunLoop loop;
    runloop::ScopedMainRunLoop installed{loop};
    runloop::Clock::time_point start = loop.now();

    void SetUp() override {
        transport("Stop", 120);
        pattern() = EngineEnvironment::initialPattern();
        output() = out().get(midilayer::portIdFor(synthPort));
        ASSERT_NE(output(), nullptr);
        setRanDrumDraw([] { return 1; });
        graph().clearSent();
    }

    void TearDown() override {
        transport("Stop", 120);
        mytimer()->invalidate();
        setRanDrumDraw(nullptr);
    }

    static midilayer::LoopbackBackend& graph() { return *EngineEnvironment::graph(); }
    static std::vector<Sent> sent() { return graph().sent(); }

    // Every entry "0": only what a test sets strikes.
    static void silence() {
        for (auto& [key, value] : pattern()) value = "0";
    }

    // Note numbers of the note-ons sent so far, in order.
    static std::vector<int> notesOn() {
        std::vector<int> notes;
        for (const Sent& s : sent())
            if (s.bytes.size() == 3 && s.bytes[0] == 0x90) notes.push_back(s.bytes[1]);
        return notes;
    }
};

}  // namespace velmora::testing
