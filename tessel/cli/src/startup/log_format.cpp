/*
 * Renders one log event as a finished line, either as a JSON object or as console text with
 * optional ANSI colours. Both forms share the UTC timestamp from rfc3339_micros() and end in a
 * line feed, so the result can be written as it is.
 */
#include "tessel/cli/startup/log_format.h"

#include <cstdio>
#include <ctime>

#include "common/json_write.h"

namespace tessel::startup {
namespace {

using common::LogLevel;

const char* level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "\x1b[35m";
    case LogLevel::Debug:
      return "\x1b[34m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Error:
      return "\x1b[31m";
  }
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

// Numbers and booleans are copied unquoted, so their `value` must already be valid JSON text; only
// Text is quoted and escaped.
void append_value(std::string& out, const common::LogField& field) {
  switch (field.kind) {
    case common::LogValueKind::Text:
      common::json::append_quoted(out, field.value);
      return;
    case common::LogValueKind::Integer:
    case common::LogValueKind::Float:
    case common::LogValueKind::Bool:
      out += field.value;
      return;
  }
}

}  // namespace

// Always UTC with six fraction digits, so lines of the same four-digit-year range sort by time as
// plain text.
std::string rfc3339_micros(LogClock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  // Division truncates towards zero, so times before the epoch leave a negative fraction. For -1
  // microsecond, seconds 0 and fraction -1 become -1 and 999999, printed as
  // 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(fraction));
  return buf;
}

// The level name goes in without escaping, so it must not hold quotes or backslashes. Fields keep
// the order of the event, after the message.
std::string json_log_line(const common::LogEvent& event, LogClock::time_point when) {
  std::string out = "{\"timestamp\":\"";
  out += rfc3339_micros(when);
  out += "\",\"level\":\"";
  out += common::log_level_name(event.level);
  out += "\",\"fields\":{\"message\":";
  common::json::append_quoted(out, event.message);
  for (const auto& field : event.fields) {
    out += ',';
    common::json::append_quoted(out, field.name);
    out += ':';
    append_value(out, field);
  }
  out += "},\"target\":";
  common::json::append_quoted(out, event.target);
  out += "}\n";
  return out;
}

std::string console_log_line(const common::LogEvent& event, LogClock::time_point when, bool colour) {
  std::string out;
  if (colour) out += kDim;
  out += rfc3339_micros(when);
  if (colour) out += kReset;
  out += ' ';
  const std::string_view level = common::log_level_name(event.level);
  // Right-aligns the level to five columns: "INFO" gets one extra space, "ERROR" none. Padding
  // comes before the colour code, whose bytes would otherwise upset the count.
  if (level.size() < 5) out.append(5 - level.size(), ' ');
  if (colour) out += level_colour(event.level);
  out += level;
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  out += event.target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += event.message;
  for (const auto& field : event.fields) {
    out += ' ';
    if (colour) out += kItalic;
    out += field.name;
    if (colour) out += kReset;
    out += '=';
    // Values are written raw here, even text with spaces or line feeds; only the JSON form escapes
    // them.
    out += field.value;
  }
  out += '\n';
  return out;
}

}  // namespace tessel::startup
