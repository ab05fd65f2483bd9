#pragma once
// The main view: all of the window's state, and the body that describes the window.
//
// Every field is a view state handle. Copies of a ContentView share the stored values, so the
// actions that the body hands out each work on the one set of values the window shows.
// Public fields (transport flags, port position, cell values) are read, written and updated in
// place through their handle: get(), set(), update()/modify(), binding(). The tempo and the cell
// colours are the view's own.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "toolkit/color.h"
#include "toolkit/state.h"
#include "toolkit/view.h"

// Voice keys in row order: the tokens from which the cell fields are named.
#define VELMORA_VOICE_KEYS(X) X(bass) X(snare) X(hihat) X(openhat) X(hitom) X(tom) X(cymbal) X(ride)

#define VELMORA_STEPS_1_8(F, v) F(v, 1) F(v, 2) F(v, 3) F(v, 4) F(v, 5) F(v, 6) F(v, 7) F(v, 8)
#define VELMORA_STEPS_9_16(F, v) \
    F(v, 9) F(v, 10) F(v, 11) F(v, 12) F(v, 13) F(v, 14) F(v, 15) F(v, 16)

#define VELMORA_CELL_VALUE_FIELD(v, n) \
    ::velmora::toolkit::State<::velmora::CellValue> v##n{::velmora::initialCellValue(#v, n)};
#define VELMORA_CELL_COLOR_FIELD(v, n) \
    ::velmora::toolkit::State<::velmora::toolkit::Color> v##n##Color{::velmora::initialCellColor(#v, n)};

// One block: a voice's eight cell values, then the same cells' colours.
#define VELMORA_BLOCK_1_8(v)                            \
public:                                                 \
    VELMORA_STEPS_1_8(VELMORA_CELL_VALUE_FIELD, v)      \
private:                                                \
    VELMORA_STEPS_1_8(VELMORA_CELL_COLOR_FIELD, v)
#define VELMORA_BLOCK_9_16(v)                           \
public:                                                 \
    VELMORA_STEPS_9_16(VELMORA_CELL_VALUE_FIELD, v)     \
private:                                                \
    VELMORA_STEPS_9_16(VELMORA_CELL_COLOR_FIELD, v)

namespace velmora {

using CellValue = std::optional<std::int64_t>;

// The starting pattern: bass on 1 and 9, snare on 5 and 13, hi-hat on every odd step.
constexpr std::int64_t initialCellValue(std::string_view key, int step) {
    if (key == "bass") return step == 1 || step == 9;
    if (key == "snare") return step == 5 || step == 13;
    if (key == "hihat") return step % 2 == 1;
    return 0;
}

constexpr toolkit::Color initialCellColor(std::string_view key, int step) {
    return initialCellValue(key, step) == 1 ? toolkit::Color::red : toolkit::Color::white;
}

inline constexpr std::int64_t defaultTempo = 120;

class ContentView {
public:
    ContentView() = default;

    toolkit::Node body() const;

private:
    toolkit::State<CellValue> bpm{CellValue(defaultTempo)};

public:
    toolkit::State<bool> playHidden{false};
    toolkit::State<bool> stopHidden{true};
    toolkit::State<CellValue> midiPort{CellValue(0)};

    // Steps 1 to 8 of every voice come before steps 9 to 16.
    VELMORA_VOICE_KEYS(VELMORA_BLOCK_1_8)
    VELMORA_VOICE_KEYS(VELMORA_BLOCK_9_16)

public:
    // One step cell: its name and its two fields.
    struct Cell {
        std::string_view name;
        toolkit::State<CellValue> ContentView::*value;
        toolkit::State<toolkit::Color> ContentView::*color;
    };
    // The cells voice by voice in row order, steps 1 to 16 within a voice.
    static const Cell& cell(std::size_t voice, int step);

private:
    friend class ContentViewProbe;  // tests look at the private fields through it

    toolkit::Node transportBar(const std::shared_ptr<const ContentView>& self) const;
    std::vector<toolkit::Node> gridRow(const std::shared_ptr<const ContentView>& self, std::size_t voice) const;
    std::vector<toolkit::Node> stepGroup(const std::shared_ptr<const ContentView>& self, std::size_t voice,
                                         int firstStep) const;

    static void playAction(const ContentView& view);
    static void stopAction(const ContentView& view);
    static void tempoChanged(const ContentView& view, CellValue tempo);
    static void midiAction(const ContentView& view);
    static void cellAction(const ContentView& view, const Cell& cell);
};

}  // namespace velmora
