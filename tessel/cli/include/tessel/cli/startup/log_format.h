#pragma once
// The two forms of a log event: one JSON object per line for the run's log file, and one
// compact human-readable line for standard error.

#include <chrono>
#include <string>

#include "common/log.h"

namespace tessel::startup {

using LogClock = std::chrono::system_clock;

// UTC in RFC 3339 form with six fractional digits: 2026-03-07T14:05:09.123456Z.
std::string rfc3339_micros(LogClock::time_point when);

// {"timestamp":...,"level":...,"fields":{"message":...,...},"target":...} and a line feed.
// Text fields are JSON strings; integer, float and boolean fields are JSON numbers and
// booleans.
std::string json_log_line(const common::LogEvent& event, LogClock::time_point when);

// "<timestamp> LEVEL target: message name=value ..." and a line feed; with colour, the level,
// target and field names carry terminal colour codes.
std::string console_log_line(const common::LogEvent& event, LogClock::time_point when, bool colour);

}  // namespace tessel::startup
