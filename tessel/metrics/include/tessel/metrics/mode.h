#pragma once
// The process-wide metrics mode, set once at start-up from --metrics before any event
// recorder is opened.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel::metrics {

enum class MetricsMode : uint8_t {
  Off,     // no database is opened; nothing is written
  Events,  // events are written; the server writes no run records
  Full,    // events and the server's run records (the default)
};

// The --metrics word of a mode: "off", "events", "full".
std::string_view metrics_mode_word(MetricsMode mode);
std::optional<MetricsMode> parse_metrics_mode(std::string_view word);

// The first setting wins; returns whether this call set it.
bool set_metrics_mode(MetricsMode mode);
// Full when never set, the same as the option's default.
MetricsMode metrics_mode();

}  // namespace tessel::metrics
