#include "view/content_view.h"

#include <array>
#include <iostream>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/voices.h"

namespace velmora {

using toolkit::Color;
using toolkit::Node;

namespace {

#define VELMORA_KEY_TEXT(v) #v,
constexpr std::array<std::string_view, 8> fieldKeys{VELMORA_VOICE_KEYS(VELMORA_KEY_TEXT)};
#undef VELMORA_KEY_TEXT

constexpr bool fieldsFollowVoiceTable() {
    for (std::size_t i = 0; i < voices.size(); ++i)
        if (fieldKeys[i] != voices[i].key) return false;
    return fieldKeys.size() == voices.size();
}
static_assert(fieldsFollowVoiceTable(), "cell fields must be named after the voice table, in row order");
// Tempo, two flags, port position, and a value and a colour per cell: nothing else is stored.
static_assert(sizeof(ContentView) == 260 * sizeof(toolkit::State<bool>), "the view holds exactly 260 state handles");

// Tempos outside this range have no positive step interval; the field refuses them.
constexpr std::int64_t slowestTempo = 1;
constexpr std::int64_t fastestTempo = 15000;

Node buttonLabel(const char* key) { return toolkit::HStack(toolkit::Spacer(), toolkit::Text(key), toolkit::Spacer()); }

void toggle(const toolkit::State<bool>& flag) {
    flag.modify([](bool& v) { v = !v; });
}

void printPortLine(const std::shared_ptr<midilayer::MIDIOutput>& port) {
    if (port)
        std::cout << "Optional(" << port->description() << ")\n";
    else
        std::cout << "nil\n";
    std::cout.flush();
}

}  // namespace

const ContentView::Cell& ContentView::cell(std::size_t voice, int step) {
#define VELMORA_CELL_ENTRY(v, n) Cell{#v #n, &ContentView::v##n, &ContentView::v##n##Color},
#define VELMORA_VOICE_CELLS(v) \
    VELMORA_STEPS_1_8(VELMORA_CELL_ENTRY, v) VELMORA_STEPS_9_16(VELMORA_CELL_ENTRY, v)
    static const std::array<Cell, 128> table{{VELMORA_VOICE_KEYS(VELMORA_VOICE_CELLS)}};
#undef VELMORA_VOICE_CELLS
#undef VELMORA_CELL_ENTRY
    return table.at(voice * 16 + static_cast<std::size_t>(step - 1));
}

Node ContentView::body() const {
    // One copy of the view serves every action of this evaluation; copies share the stored
    // values, so a copy per action would behave the same and cost 128 times more.
    auto self = std::make_shared<const ContentView>(*this);
    std::vector<Node> lines;
    lines.reserve(1 + voices.size());
    lines.push_back(transportBar(self));
    for (std::size_t v = 0; v < voices.size(); ++v) lines.push_back(toolkit::Group(gridRow(self, v)));
    return toolkit::Form(toolkit::VStack(std::move(lines)).padding(20));
}

Node ContentView::transportBar(const std::shared_ptr<const ContentView>& self) const {
    toolkit::NumberFormatter formatter;
    formatter.minimum = slowestTempo;
    formatter.maximum = fastestTempo;
    return toolkit::HStack(
        toolkit::Button([self] { playAction(*self); }, buttonLabel("PLAY")).opacity(playHidden.get() ? 0 : 1),
        toolkit::Button([self] { stopAction(*self); }, buttonLabel("STOP")).opacity(stopHidden.get() ? 0 : 1),
        toolkit::Button([self] { midiAction(*self); }, buttonLabel("MIDI")),
        toolkit::TextField("BPM", bpm.binding(), formatter)
            .onChange(bpm.get(), [self](CellValue tempo) { tempoChanged(*self, tempo); }));
}

// A row: its label on a line of its own, then one line of its sixteen cells.
std::vector<Node> ContentView::gridRow(const std::shared_ptr<const ContentView>& self, std::size_t voice) const {
    const auto& label = voices[voice].label;
    return toolkit::views(
        toolkit::Text(QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()))),
        toolkit::HStack(toolkit::Group(stepGroup(self, voice, 1)), toolkit::Group(stepGroup(self, voice, 9))));
}

// The eight cells from firstStep on, in step order.
std::vector<Node> ContentView::stepGroup(const std::shared_ptr<const ContentView>& self, std::size_t voice,
                                         int firstStep) const {
    std::vector<Node> cells;
    cells.reserve(8);
    for (int step = firstStep; step < firstStep + 8; ++step) {
        const Cell* c = &cell(voice, step);
        cells.push_back(toolkit::Button([self, c] { cellAction(*self, *c); }, toolkit::EmptyView())
                            .identified(QString::fromUtf8(c->name.data(), static_cast<qsizetype>(c->name.size())))
                            .padding(5)
                            .background((this->*(c->color)).get()));
    }
    return cells;
}

void ContentView::playAction(const ContentView& view) {
    transport("Start", view.bpm.get().value_or(defaultTempo));
    toggle(view.playHidden);
    toggle(view.stopHidden);
}

void ContentView::stopAction(const ContentView& view) {
    transport("Stop", view.bpm.get().value_or(defaultTempo));
    toggle(view.playHidden);
    toggle(view.stopHidden);
}

// A new tempo restarts the clock from step 1, and shows STOP if PLAY was showing.
void ContentView::tempoChanged(const ContentView& view, CellValue tempo) {
    const std::int64_t bpmValue = tempo.value_or(defaultTempo);
    transport("Stop", bpmValue);
    transport("Start", bpmValue);
    if (!view.playHidden.get()) {
        toggle(view.playHidden);
        toggle(view.stopHidden);
    }
}

// Chooses the next output port in the map's own order and prints it. The position counts
// places in the map, not ports, so a map that changed between presses is walked afresh.
// One snapshot serves both the count and the walk: a port that comes or goes during the press
// cannot make them disagree.
void ContentView::midiAction(const ContentView& view) {
    const auto entries = midi()->outputs().entries();
    const auto count = static_cast<std::int64_t>(entries.size());
    if (view.midiPort.get().value_or(0) >= count) view.midiPort.set(0);
    view.midiPort.modify([](CellValue& p) { p = p.value_or(0) + 1; });
    std::int64_t position = 0;
    for (const auto& entry : entries) {
        ++position;
        if (view.midiPort.get() == position) {
            output() = entry.second;
            printPortLine(output());
        }
    }
    if (view.midiPort.get().value_or(0) >= count) view.midiPort.set(0);
}

// One click moves the cell along off -> strike -> chance strike -> off and tells the engine.
void ContentView::cellAction(const ContentView& view, const Cell& c) {
    const auto& value = view.*(c.value);
    const auto& color = view.*(c.color);
    value.modify([](CellValue& v) {
        if (v) *v += 1;
    });
    if (value.get() == 3) {
        value.set(0);
        color.set(Color::white);
    }
    if (value.get() == 1) color.set(Color::red);
    if (value.get() == 2) color.set(Color::yellow);
    strikechange(std::string(c.name), value.get().value_or(1));
}

}  // namespace velmora
