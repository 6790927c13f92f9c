#pragma once
// The event filter in front of both log outputs: comma-separated directives, each a bare level
// for every target ("debug") or a target prefix and a level ("tessel=trace"); the directive
// with the longest matching target decides, and an event no directive matches is dropped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "tessel/cli/value_types.h"

namespace tessel::startup {

// The environment variable whose directives replace the --log preset.
inline constexpr const char* kLogFilterVariable = "TESSEL_LOG";

class LogFilter {
 public:
  // Nothing when any directive is malformed; empty items are skipped, so "" gives a filter
  // without directives, which lets nothing through.
  static std::optional<LogFilter> parse(std::string_view text);
  // The directives a --log value stands for ("info,tessel=info", ...).
  static std::string_view preset_text(cli::LogLevel level);
  static LogFilter preset(cli::LogLevel level);
  // The variable's value when it is set and parses, else the preset.
  static LogFilter choose(const std::optional<std::string>& variable, cli::LogLevel level);

  bool enabled(common::LogLevel level, std::string_view target) const;
  // The most verbose level any directive lets through; nothing when all are off.
  std::optional<common::LogLevel> max_level() const;

 private:
  struct Directive {
    std::string target;                     // empty: every target
    std::optional<common::LogLevel> level;  // nothing: off
  };
  std::vector<Directive> directives_;
};

}  // namespace tessel::startup
