#pragma once
// One reading of the server's counters for the metrics endpoints: per-model prompt-cache and
// KV-cache figures from the loaded generators, the two latency rings, the request and error
// counters, process memory (from /proc) and uptime. Every lock is held only for its copy; the
// generators are asked outside every lock of the state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/core/proc_status.h"
#include "tessel/models/prompt_cache/prompt_cache.h"
#include "tessel/server/app_state/app_state.h"

namespace tessel::server {

struct ModelMetrics {
  std::string model_id;
  std::optional<models::PromptCacheStats> cache;  // when the generator reports cache statistics
  std::optional<uint64_t> peak_alloc_bytes;        // the runtime's peak, process-wide (same on every row)
  uint64_t kv_cache_bytes = 0;                     // the last request's KV-cache allocation
};

struct MetricsSnapshot {
  std::optional<proc_status::ProcMem> process_memory;  // absent when /proc cannot be read
  std::optional<double> avg_decode_tok_s;           // absent when no ITL entry qualifies
  std::vector<ModelMetrics> models;                 // loaded models that reported anything, in slot order
  std::vector<TtftSample> ttft;                     // oldest first
  std::vector<ItlSample> itl;                       // oldest first
  std::array<std::pair<std::string_view, uint64_t>, kApiErrorCount> error_counts{};  // in category order
  uint64_t tokens_in = 0;
  uint64_t tokens_out = 0;
  double uptime_s = 0;
  uint64_t in_flight = 0;
  uint64_t requests_started = 0;
  uint64_t requests_completed = 0;
  uint64_t requests_failed = 0;
};

// Cannot fail: a source that cannot be read leaves its member absent or zero.
MetricsSnapshot gather_metrics(const AppState& state);

// The mean of 1000 / mean latency over the ITL entries with at least 2 steps and a mean above
// 0 ms; absent when none qualifies.
std::optional<double> average_decode_rate(const std::vector<ItlSample>& itl);

}  // namespace tessel::server
