/*
 * Finds a metric's unit and direction by scanning METRIC_REGISTRY for an exact, case-sensitive
 * name, and fails with unknown_metric when no row has it.
 */
#include "tessel/metrics/registry.h"

namespace tessel::metrics {

std::string_view direction_text(Direction direction) {
  switch (direction) {
    case Direction::HigherBetter: return "higher_better";
    case Direction::LowerBetter: return "lower_better";
  }
  return "lower_better";
}

Result<MetricUnit> lookup(std::string_view name) {
  for (const MetricSpec& row : METRIC_REGISTRY)
    if (row.name == name) return MetricUnit{row.unit, row.direction};
  return common::fail(Error::unknown_metric(std::string(name)));
}

}  // namespace tessel::metrics
