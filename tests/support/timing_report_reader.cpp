/*
 * Turns a text report into counters and a list of events, one line at a time. The first word of a
 * line decides what it is; the key=value words after it go into a map, from which the wanted keys
 * are looked up. Unknown lines and keys are passed over, so a report with additional entries can
 * still be read.
 */
#include "tests/support/timing_report_reader.h"

#include <fstream>
#include <map>
#include <sstream>

namespace velmora::testsupport {

using midilayer::FrameClock;
using midilayer::Frame;
using midilayer::TimingReport;

namespace {

// "key=value" words after the first one.
std::map<std::string, std::string> fields(std::istringstream& words) {
    std::map<std::string, std::string> out;
    std::string word;
    while (words >> word) {
        // Splits at the first '=', so a=b=c gives a the value b=c. A word without one is ignored,
        // and a repeated key keeps its last value.
        const auto eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

std::int64_t integer(const std::map<std::string, std::string>& f, const char* key) {
    const auto it = f.find(key);
    // A missing key reads as 0. stoll throws when there is no number or it is out of range, and
    // readTimingReport catches that.
    return it == f.end() ? 0 : std::stoll(it->second);
}

}  // namespace

std::optional<TimingReport> readTimingReport(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    TimingReport report;
    bool haveCounters = false;
    std::string line;
    try {
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string head;
            // A blank line has no first word.
            if (!(words >> head)) continue;
            const auto f = fields(words);
            if (head == "counters") {
                haveCounters = true;
                report.clock.ticks = integer(f, "ticks");
                report.clock.ticksMoved = integer(f, "moved");
                report.clock.latencyRaises = integer(f, "raises");
                report.clock.slews = integer(f, "slews");
                report.clock.slewedTicks = integer(f, "slewed");
                report.clock.reanchors = integer(f, "reanchors");
                report.clock.xruns = integer(f, "xruns");
                report.clock.latency = integer(f, "latency");
                report.baseLatency = integer(f, "base");
                report.lateEvents = integer(f, "late");
                report.droppedEvents = integer(f, "dropped");
                report.skippedTicks = integer(f, "skipped");
                // Read apart from the others because it may have a fraction; without the key the
                // default stays.
                if (f.count("ppm")) report.clock.correctionPpm = std::stod(f.at("ppm"));
                report.callbackMaxUs = integer(f, "callback_max_us");
                report.callbackCpuMaxUs = integer(f, "callback_cpu_max_us");
                report.cycleStartLateMaxUs = integer(f, "cycle_start_late_max_us");
                continue;
            }
            FrameClock::Event e{};
            if (head == "raise") e.kind = FrameClock::Event::Kind::raise;
            else if (head == "move") e.kind = FrameClock::Event::Kind::move;
            else if (head == "reanchor") e.kind = FrameClock::Event::Kind::reanchor;
            else if (head == "late") e.kind = FrameClock::Event::Kind::late;
            else if (head == "lower") e.kind = FrameClock::Event::Kind::lower;
            else continue;
            // For example, "move frame=480 amount=-3 xrun=1" becomes a move event at frame 480
            // with amount -3 and xrun true.
            e.frame = static_cast<Frame>(integer(f, "frame"));
            e.amount = integer(f, "amount");
            e.xrun = integer(f, "xrun") != 0;
            report.events.push_back(e);
        }
    } catch (const std::exception&) {
        return std::nullopt;  // a number that does not parse: a damaged file
    }
    // Without this check an empty file would pass as a report with default values.
    if (!haveCounters) return std::nullopt;
    return report;
}

}  // namespace velmora::testsupport
