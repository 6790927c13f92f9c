/*
 * Converts metrics modes to words and back by array index, and holds one process-wide mode in a
 * set-once cell that reads as Full until it is set.
 */
#include "tessel/metrics/mode.h"

#include <array>

#include "tessel/metrics/set_once.h"

namespace tessel::metrics {
namespace {

// The order must follow the enum's values, since index and enum are cast into each other.
constexpr std::array<std::string_view, 3> kWords = {"off", "events", "full"};
static_assert(kWords.size() == static_cast<size_t>(MetricsMode::Full) + 1, "one word per mode");

SetOnce<MetricsMode>& mode_cell() {
  static SetOnce<MetricsMode> cell;
  return cell;
}

}  // namespace

std::string_view metrics_mode_word(MetricsMode mode) { return kWords[static_cast<size_t>(mode)]; }

std::optional<MetricsMode> parse_metrics_mode(std::string_view word) {
  for (size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == word) return static_cast<MetricsMode>(i);
  return std::nullopt;
}

bool set_metrics_mode(MetricsMode mode) { return mode_cell().set(mode); }

MetricsMode metrics_mode() { return mode_cell().get().value_or(MetricsMode::Full); }

}  // namespace tessel::metrics
