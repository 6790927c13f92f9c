/*
 * Decides which log events pass, from a comma-separated text of directives such as
 * "info,tessel=debug". choose() takes the text of a variable if it is valid and otherwise a preset
 * for the command-line level; both go through parse(). The resulting directive list is then read
 * by enabled() for a single event and by max_level() for the most detailed level that could pass.
 */
#include "common/trim.h"
#include "tessel/cli/startup/log_filter.h"

#include <algorithm>
#include <cctype>

#include "common/utf8.h"

namespace tessel::startup {
namespace {

using common::LogLevel;

// A level word, case-insensitive: `valid` false for anything else; "off" is valid with no level.
struct LevelWord {
  // Separate from `level` because "off" is a valid word without a level; an empty level alone
  // could not be told from a typing error.
  bool valid = false;
  std::optional<LogLevel> level;
};

LevelWord level_word(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return {true, LogLevel::Trace};
  if (lower == "debug") return {true, LogLevel::Debug};
  if (lower == "info") return {true, LogLevel::Info};
  if (lower == "warn") return {true, LogLevel::Warn};
  if (lower == "error") return {true, LogLevel::Error};
  if (lower == "off") return {true, std::nullopt};
  return {};
}

bool is_target(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

// One bad item rejects the whole text. In "a=b=info" the first '=' splits, leaving "b=info" as the
// level, so the result is nullopt. Empty items are skipped, as in "info,,warn".
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  size_t start = 0;
  // `<=` lets the last round start at the end of the text; `start` then moves past it and the loop
  // ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = common::trim(text.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level words come first, so "info" is never a target. An unknown word such as "inf" passes
      // is_target() and becomes one.
      if (const LevelWord word = level_word(item); word.valid) {
        filter.directives_.push_back({"", word.level});
      } else if (is_target(item)) {
        // A bare target lets everything of that target through.
        filter.directives_.push_back({std::string(item), LogLevel::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = common::trim(item.substr(0, eq));
    const LevelWord word = level_word(common::trim(item.substr(eq + 1)));
    if (!is_target(target) || !word.valid) return std::nullopt;
    filter.directives_.push_back({std::string(target), word.level});
  }
  return filter;
}

std::string_view LogFilter::preset_text(cli::LogLevel level) {
  switch (level) {
    case cli::LogLevel::Info:
      return "info,tessel=info";
    case cli::LogLevel::Debug:
      return "debug,tessel=debug";
    case cli::LogLevel::Verbose:
      return "trace,tessel=trace";
    case cli::LogLevel::Count:
      break;
  }
  return "info,tessel=info";
}

// Dereferenced unchecked: each preset text has to stay parseable.
LogFilter LogFilter::preset(cli::LogLevel level) { return *parse(preset_text(level)); }

LogFilter LogFilter::choose(const std::optional<std::string>& variable, cli::LogLevel level) {
  if (variable && common::is_valid_utf8(*variable)) {
    if (auto parsed = parse(*variable)) return *parsed;
  }
  return preset(level);
}

// The longest matching prefix decides alone. With "info,tessel=off", an Error from tessel::startup
// is dropped, because "tessel" beats the empty target. No match means disabled.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Later directives win ties, so "info,info=debug"-style repeats behave as written last.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && best->level && level >= *best->level;
}

// Lower values are more detailed, so "warn,tessel=debug" gives Debug. Nullopt means that no
// directive lets anything through.
std::optional<LogLevel> LogFilter::max_level() const {
  std::optional<LogLevel> most;
  for (const auto& d : directives_)
    if (d.level && (!most || *d.level < *most)) most = d.level;
  return most;
}

}  // namespace tessel::startup
