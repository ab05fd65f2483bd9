#pragma once
// Shared by the engine tests: one loopback MIDI graph for the whole process (the engine's MIDI
// variables live as long as the process), a virtual main loop per test, and a clean clock.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/engine.h"
#include "tests/support/loopback_backend.h"
#include "runloop/run_loop.h"
#include "tests/support/loopback_engine.h"

namespace velmora::testing {

using Sent = midilayer::LoopbackBackend::Sent;
using Bytes = std::vector<std::uint8_t>;

using testsupport::synthPort;

// Installs the loopback with one destination before any test reaches the engine's MIDI
// variables, and keeps the pattern as the engine starts with it.
class EngineEnvironment : public ::testing::Environment {
public:
    static std::unordered_map<std::string, std::string>& initialPattern() {
        static std::unordered_map<std::string, std::string> table;
        return table;
    }

    void SetUp() override {
        testsupport::loopbackGraph();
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
        // The Stop leaves its one-shot timer armed: the clock tests check that parked timer.
        ASSERT_TRUE(testsupport::resetEngine(testsupport::ParkedTimer::keep)) << synthPort << " not found";
        pattern() = EngineEnvironment::initialPattern();
        setRanDrumDraw([] { return 1; });
    }

    void TearDown() override {
        transport("Stop", 120);
        mytimer()->invalidate();
        setRanDrumDraw(nullptr);
    }

    static midilayer::LoopbackBackend& graph() { return *testsupport::loopbackGraph(); }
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
