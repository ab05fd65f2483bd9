#pragma once
// Reads back the timing report a program under test wrote at exit (see midi/timing_report.h).
#include <optional>
#include <string>

#include "midi/timing_report.h"

namespace velmora::testsupport {

// Empty when the file is missing, has no counters line or a number that does not parse.
std::optional<midilayer::TimingReport> readTimingReport(const std::string& path);

}  // namespace velmora::testsupport
