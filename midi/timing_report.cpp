/*
 * Writes a session's timing figures as plain text: one line of counters from the clock's stats and
 * the report's own fields, then a line for each event in stored order, its kind turned into a word
 * by a switch.
 */
#include "midi/timing_report.h"

#include <fstream>

namespace velmora::midilayer {

namespace {

const char* kindName(FrameClock::Event::Kind kind) {
    switch (kind) {
        case FrameClock::Event::Kind::raise: return "raise";
        case FrameClock::Event::Kind::move: return "move";
        case FrameClock::Event::Kind::reanchor: return "reanchor";
        case FrameClock::Event::Kind::late: return "late";
        case FrameClock::Event::Kind::lower: return "lower";
    }
    // Reached when no case matches, so an event of another kind still gets its line.
    return "?";
}

}  // namespace

bool TimingReport::write(const std::string& path) const {
    std::ofstream out(path, std::ios::trunc);
    if (!out) return false;
    out << "counters ticks=" << clock.ticks << " moved=" << clock.ticksMoved << " raises=" << clock.latencyRaises
        << " slews=" << clock.slews << " slewed=" << clock.slewedTicks << " reanchors=" << clock.reanchors
        << " xruns=" << clock.xruns << " latency=" << clock.latency << " base=" << baseLatency
        << " late=" << lateEvents << " dropped=" << droppedEvents << " skipped=" << skippedTicks << " ppm=" << clock.correctionPpm
        << " callback_max_us=" << callbackMaxUs << " callback_cpu_max_us=" << callbackCpuMaxUs
        << " cycle_start_late_max_us=" << cycleStartLateMaxUs << "\n";
    for (const auto& e : events)
        out << kindName(e.kind) << " frame=" << e.frame << " amount=" << e.amount << " xrun=" << (e.xrun ? 1 : 0)
            << "\n";
    // Output may still sit in the stream's buffer, so a full disk can show up as late as this
    // flush; a failure in the destructor could not be returned.
    return static_cast<bool>(out.flush());
}

}  // namespace velmora::midilayer
