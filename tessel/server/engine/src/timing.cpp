/*
 * Derives inter-token latency figures from token timestamps and writes request timings to the
 * event recorder, one row per metric. A failed write becomes a warning and is not returned, so
 * metrics cannot fail a request through an error result.
 */
#include "tessel/server/engine/timing.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/log.h"
#include "tessel/core/warning_window.h"

namespace tessel::server::engine {
namespace {

constexpr const char* kTarget = "tessel_server::engine::helpers";

void write_row(metrics::EventRecorder& recorder, std::string_view model_id, std::string_view quant_mode,
               std::string_view op, double value) {
  auto written = recorder.record(metrics::EventRecord{model_id, quant_mode, "request", op, "ms", "", value});
  if (!written.ok()) {
    const std::string error = written.error().message();
    warning_window::warn(kTarget, "events-table write failed", error, {{"error", error}, {"op", std::string(op)}});
  }
}

}  // namespace

std::optional<ItlStats> compute_itl_stats(std::span<const std::chrono::steady_clock::time_point> instants) {
  // Gaps lie between neighbours, so five instants give four gaps and a single one gives none.
  if (instants.size() < 2) return std::nullopt;
  std::vector<double> gaps;
  gaps.reserve(instants.size() - 1);
  for (size_t i = 0; i + 1 < instants.size(); ++i) {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(instants[i + 1] - instants[i]).count();
    if (d <= 0) {
      gaps.push_back(0.0);
      continue;
    }
    // Whole seconds and the remainder are converted apart: 1,500,000,000 ns gives 1 and
    // 500,000,000, hence (0.5 + 1) * 1000 = 1500 ms.
    const double seconds = static_cast<double>(d / 1'000'000'000);
    const double nanos = static_cast<double>(d % 1'000'000'000);
    gaps.push_back((nanos / 1e9 + seconds) * 1000.0);
  }
  std::sort(gaps.begin(), gaps.end());
  const double n = static_cast<double>(gaps.size());
  const auto nearest_rank = [&](double p) {
    // A zero-based nearest rank. For ten gaps p50 gives ceil(4) = 4, the fifth smallest, and p95
    // gives ceil(8.5) = 9, the largest. The clamp keeps the index inside the sorted list.
    const double rank = std::ceil(std::fma(p, n, -1.0));
    const double index = std::clamp(rank, 0.0, n - 1);
    return gaps[static_cast<size_t>(index)];
  };
  ItlStats stats;
  stats.p50 = nearest_rank(0.5);
  stats.p95 = nearest_rank(0.95);
  stats.p99 = nearest_rank(0.99);
  double sum = 0;
  for (double g : gaps) sum += g;
  stats.mean = sum / n;
  // Strictly above three times the median: with a p50 of 20 ms, a gap of 60 is no spike and 61 is.
  stats.spikes = static_cast<size_t>(std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g > 3 * stats.p50; }));
  return stats;
}

void record_ttft_and_prefill(metrics::EventRecorder& recorder, std::string_view model_id, bool cold, uint64_t ttft_ms) {
  const double value = static_cast<double>(ttft_ms);
  write_row(recorder, model_id, "n/a", cold ? "ttft_cold_ms" : "ttft_warm_ms", value);
  // Prefill is not measured separately: this row repeats the time to first token.
  write_row(recorder, model_id, "n/a", "prefill_duration_ms", value);
}

void record_itl_percentiles(metrics::EventRecorder& recorder, std::string_view model_id, std::string_view quant_mode,
                            double p50, double p95, double p99) {
  // The tpot rows carry the same values as the itl rows, under a second name.
  const std::pair<const char*, double> rows[] = {{"itl_p50_ms", p50},  {"itl_p95_ms", p95},  {"itl_p99_ms", p99},
                                                 {"tpot_p50_ms", p50}, {"tpot_p95_ms", p95}, {"tpot_p99_ms", p99}};
  for (const auto& [op, value] : rows) write_row(recorder, model_id, quant_mode, op, value);
}

}  // namespace tessel::server::engine
