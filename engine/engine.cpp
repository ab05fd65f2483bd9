/*
 * Plays a sixteen-step drum pattern over MIDI from a repeating timer. Each tick goes from
 * fireTimer through gate, which reads the pattern table, to striker or ranDrum and on to the
 * output port. The table, the timer, the play status and the loop end are function-local statics
 * shared by all testTimer objects, while the beat belongs to the object. A Start schedules ticks
 * only in status "ready", which playpause restores.
 */
#include "engine/engine.h"

#include <random>
#include <utility>

#include "engine/voices.h"

namespace velmora {

namespace {

// Entries are text: "0" is silent, "1" strikes and "2" leaves it to ranDrum. All 8 * 16 = 128 keys
// are made here, and strikestatus only overwrites them.
std::unordered_map<std::string, std::string> initialPattern() {
    std::unordered_map<std::string, std::string> table;
    table.reserve(voices.size() * stepsPerBar);
    for (const Voice& voice : voices)
        for (std::int64_t step = 1; step <= stepsPerBar; ++step)
            table.emplace(std::string(voice.prefix) + std::to_string(step), "0");
    for (const char* on : {"b1", "b9", "s5", "s13", "h1", "h3", "h5", "h7", "h9", "h11", "h13", "h15"})
        table[on] = "1";
    return table;
}

// Cell name ("bass1" .. "ride16") to pattern key ("b1" .. "r16"); exact, case-sensitive.
const std::unordered_map<std::string, std::string>& cellKeys() {
    static const std::unordered_map<std::string, std::string> keys = [] {
        std::unordered_map<std::string, std::string> table;
        for (const Voice& voice : voices)
            for (std::int64_t step = 1; step <= stepsPerBar; ++step)
                table.emplace(std::string(voice.key) + std::to_string(step),
                              std::string(voice.prefix) + std::to_string(step));
        return table;
    }();
    return keys;
}

int defaultDraw() {
    static std::default_random_engine engine{std::random_device{}()};
    std::uniform_int_distribution<int> oneToNine(1, 9);
    return oneToNine(engine);
}

DrawFunction& drawFunction() {
    static DrawFunction draw;
    return draw;
}

bool isStrike(const std::string* entry, const char* value) { return entry && *entry == value; }

const std::string* lookup(const std::string& key) {
    auto& table = pattern();
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace

// ---- module variables ----

std::unordered_map<std::string, std::string>& pattern() {
    static std::unordered_map<std::string, std::string> table = initialPattern();
    return table;
}

std::shared_ptr<midilayer::MIDIAccess>& midi() {
    static std::shared_ptr<midilayer::MIDIAccess> access = midilayer::MIDIAccess::create();
    return access;
}

midilayer::MIDIOutputMap& out() {
    static midilayer::MIDIOutputMap& map = midi()->outputs();
    return map;
}

// The port is looked up once, on the first call, which also creates the access through out() and
// midi(). While it is null, striker sends nothing.
std::shared_ptr<midilayer::MIDIOutput>& output() {
    static std::shared_ptr<midilayer::MIDIOutput> port = out().get(defaultOutputId);
    return port;
}

// Holds an object from the first call, so run and playpause can invalidate it before anything was
// scheduled.
std::shared_ptr<runloop::Timer>& mytimer() {
    static std::shared_ptr<runloop::Timer> timer = std::make_shared<runloop::Timer>();
    return timer;
}

std::string& playstatus() {
    static std::string status = "ready";
    return status;
}

std::int64_t& endloop() {
    static std::int64_t last = 16;
    return last;
}

// ---- window entries ----

void transport(const std::string& status, std::int64_t bpm) {
    // Has to be owned by a shared_ptr, because run and playpause call shared_from_this. A new
    // object also starts at beat 1, so a Start plays from the first step.
    auto clock = std::make_shared<testTimer>();
    if (status == "Start") clock->run(bpm);
    if (status == "Stop") clock->playpause();
}

void strikechange(const std::string& note, std::int64_t val) {
    auto clock = std::make_shared<testTimer>();
    clock->strikestatus(note, val);
}

// ---- drum-voice output ----

void striker(const std::string& note) {
    const Voice* voice = nullptr;
    for (const Voice& candidate : voices)
        if (note == candidate.key) {
            voice = &candidate;
            break;
        }
    if (!voice) return;
    const std::vector<std::uint8_t> noteOn{0x90, voice->note, 0x7F};
    const std::vector<std::uint8_t> noteOff{0x80, voice->note, 0x7F};
    if (output()) output()->send(noteOn);
    // Stamped ahead instead of waited for: the tick never blocks on a sounding note.
    if (output()) output()->send(noteOff, 250.0);
}

void ranDrum(const std::string& note) {
    const DrawFunction& draw = drawFunction();
    const int drawn = draw ? draw() : defaultDraw();
    // Draws of 7, 8 and 9 strike, so the default draw plays about one time in three.
    if (drawn > 6) striker(note);
}

void setRanDrumDraw(DrawFunction draw) { drawFunction() = std::move(draw); }

// Both divisions drop the remainder: at 130 BPM, 60000 / 130 = 461 and 461 / 4 = 115, so 0.115 s.
// At 15000 it is 4 / 4 = 1 ms; 15001 would give 3 / 4 = 0, hence maximumTempo.
double stepInterval(std::int64_t bpm) { return ((60000 / bpm) / 4) / 1000.0; }

// ---- testTimer ----

testTimer::testTimer() : beat_(1) {}

// "bass5" with 2 stores "2" under "b5"; an unknown name changes nothing. The table is shared, so a
// running clock uses the new value when it next reaches that step.
void testTimer::strikestatus(const std::string& note, std::int64_t val) {
    const std::string text = std::to_string(val);
    auto& keys = cellKeys();
    auto it = keys.find(note);
    if (it != keys.end()) pattern()[it->second] = text;
}

std::int64_t testTimer::beatGet() const { return beat_; }

void testTimer::beatSet(std::int64_t value) { beat_ = value; }

std::int64_t& testTimer::beatModify() { return beat_; }

void testTimer::gate(std::int64_t beat) {
    // Beats past the bar are silent but still take a tick: with endloop() at 20, beats 17 to 20
    // play nothing.
    if (beat < 1 || beat > stepsPerBar) return;
    const std::string step = std::to_string(beat);
    for (const Voice& voice : voices) {
        const std::string key = std::string(voice.prefix) + step;
        const std::string voiceKey(voice.key);
        if (isStrike(lookup(key), "1")) striker(voiceKey);
        if (isStrike(lookup(key), "2")) ranDrum(voiceKey);
    }
}

void testTimer::run(std::int64_t bpm) {
    mytimer()->invalidate();
    if (playstatus() != "ready") return;
    // A tempo outside 1..15000 would divide by zero or give an interval that is not positive.
    // Such a Start schedules nothing and leaves the clock "ready", so the next valid Start plays.
    if (bpm < minimumTempo || bpm > maximumTempo) return;
    mytimer() = runloop::Timer::scheduled(stepInterval(bpm), shared_from_this(),
                                          &testTimer::fireTimer, true);
    playstatus() = "running";
}

void testTimer::playpause() {
    mytimer()->invalidate();
    mytimer() = runloop::Timer::scheduled(1000.0, shared_from_this(), &testTimer::nothing, false);
    playstatus() = "ready";
}

// The wrap is tested before playing, so a changed endloop() counts from the next tick: with the
// beat at 12 and the end lowered to 8, that tick plays step 1.
void testTimer::fireTimer() {
    if (beatGet() > endloop()) beatSet(1);
    gate(beatGet());
    beatSet(beatGet() + 1);
}

void testTimer::nothing() {}

}  // namespace velmora
