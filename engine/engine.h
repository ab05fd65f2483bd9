#pragma once
// The sequencer engine: pattern table, drum-voice output and step clock.
// Everything here runs on the main thread. Module variables are created on first use.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "midi/midi_access.h"
#include "runloop/timer.h"

namespace velmora {

class testTimer : public std::enable_shared_from_this<testTimer> {
public:
    testTimer();
    virtual ~testTimer() = default;

    virtual void strikestatus(const std::string& note, std::int64_t val);
    virtual std::int64_t beatGet() const;
    virtual void beatSet(std::int64_t value);
    virtual std::int64_t& beatModify();
    virtual void gate(std::int64_t beat);
    virtual void run(std::int64_t bpm);
    virtual void playpause();
    virtual void fireTimer();
    virtual void nothing();

private:
    std::int64_t beat_ = 1;
};

// Window entries.
void transport(const std::string& status, std::int64_t bpm);
void strikechange(const std::string& note, std::int64_t val);

// Drum-voice output.
void striker(const std::string& note);
void ranDrum(const std::string& note);

// The draw ranDrum makes: an integer from 1 to 9. By default a uniform draw from an engine seeded
// once from std::random_device (not reproducible). Tests put in their own; an empty function puts
// the default back.
using DrawFunction = std::function<int()>;
void setRanDrumDraw(DrawFunction draw);

// Seconds between two steps at a tempo: a sixteenth note, in whole milliseconds. Only tempos
// from 1 to 15000 give a positive interval; the clock never passes others here.
double stepInterval(std::int64_t bpm);
inline constexpr std::int64_t minimumTempo = 1;
inline constexpr std::int64_t maximumTempo = 15000;

// Module variables (created on first use, in the order their initializers need them).
std::unordered_map<std::string, std::string>& pattern();
std::shared_ptr<midilayer::MIDIAccess>& midi();
midilayer::MIDIOutputMap& out();
std::shared_ptr<midilayer::MIDIOutput>& output();  // nullptr: none
std::shared_ptr<runloop::Timer>& mytimer();
std::string& playstatus();
std::int64_t& endloop();

inline constexpr std::int64_t defaultOutputId = -2059157209;

}  // namespace velmora
