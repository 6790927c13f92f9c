/*
 * Collects one MetricsSnapshot from the loaded generators, the sample rings, the atomic counters,
 * the process memory figures and the clock. Rings are copied under their own mutex and counters
 * are read one by one, so the result is not a single atomic cut across all sources. Sources that
 * are missing or fail mostly become zero, empty or nullopt instead of failing the whole gathering.
 */
#include "tessel/server/server_metrics/snapshot.h"

#include <mutex>

#include "common/log.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/runtime.h"

namespace tessel::server {
namespace {

// A failed query gives nullopt instead of 0, which keeps "unknown" apart from a measured zero.
std::optional<uint64_t> read_peak_alloc() {
  mlx::install_error_handler();
  auto peak = mlx::memory::peak_memory();
  if (!peak.ok()) return std::nullopt;
  return peak.value();
}

template <class Ring>
auto copy_ring(const std::shared_ptr<Ring>& ring) {
  using Sample = typename decltype(ring->samples)::value_type;
  // The decltype above is unevaluated, so naming ring->samples is fine even for a null ring, which
  // yields an empty vector. Holding the lock just for the copy lets callers sort and format
  // without blocking writers.
  std::vector<Sample> copy;
  if (!ring) return copy;
  std::lock_guard lock(ring->mutex);
  copy.assign(ring->samples.begin(), ring->samples.end());
  return copy;
}

// Relaxed order suffices for independent totals, but two counters read in a row may disagree
// slightly under load.
uint64_t load(const Counter& counter) { return counter ? counter->load(std::memory_order_relaxed) : 0; }

}  // namespace

// Averages the per-request rates, not the latencies: means of 20 ms and 40 ms give 50 and 25
// tok/s, so 37.5, whereas 1000/30 would give 33.3.
std::optional<double> average_decode_rate(const std::vector<ItlSample>& itl) {
  double sum = 0;
  size_t qualifying = 0;
  for (const ItlSample& entry : itl) {
    // Written as a negated comparison so that a NaN mean is rejected along with zero and negative
    // ones.
    if (entry.step_count < 2 || !(entry.mean_ms > 0)) continue;
    sum += 1000.0 / entry.mean_ms;
    ++qualifying;
  }
  if (qualifying == 0) return std::nullopt;
  return sum / static_cast<double>(qualifying);
}

MetricsSnapshot gather_metrics(const AppState& state) {
  MetricsSnapshot s;

  // The vector holds shared_ptr copies, which keep each generator alive while it is being read.
  auto loaded = state.loaded_models ? state.loaded_models->generators()
                                    : std::vector<std::pair<std::string, std::shared_ptr<engine::Generator>>>{};
  // The outer optional says whether the read was tried, the inner one whether it succeeded, so a
  // failed read is not repeated for the next model.
  std::optional<std::optional<uint64_t>> peak;  // read once: the figure is process-wide
  for (const auto& [id, generator] : loaded) {
    if (!generator) continue;
    ModelMetrics row;
    row.model_id = id;
    row.cache = generator->cache_stats();
    row.kv_cache_bytes = generator->kv_cache_bytes();
    if (!peak) peak = read_peak_alloc();
    row.peak_alloc_bytes = *peak;
    // Since the peak is shared, one successful read gives every non-null generator a row.
    if (!row.cache && row.kv_cache_bytes == 0 && !row.peak_alloc_bytes) continue;
    if (row.cache && common::log_enabled(common::LogLevel::Debug)) {
      common::log(common::LogLevel::Debug, "tessel_server::metrics", "gather_metrics: prompt-cache (N19) + kv-cache (N16)",
                  {{"model_id", id},
                   {"hits", std::to_string(row.cache->hits)},
                   {"misses", std::to_string(row.cache->misses)},
                   {"evictions", std::to_string(row.cache->evictions)},
                   {"bytes", std::to_string(row.cache->bytes)},
                   {"kv_cache_bytes", std::to_string(row.kv_cache_bytes)}});
    }
    s.models.push_back(std::move(row));
  }
  // Drops the references early, so that the rest of the gathering does not prolong a generator's
  // life.
  loaded.clear();

  s.ttft = copy_ring(state.ttft_ring);
  s.itl = copy_ring(state.itl_ring);

  s.tokens_in = load(state.tokens_in);
  s.tokens_out = load(state.tokens_out);
  // Labels are filled in even without an error counter, so the formatters find every category
  // present.
  for (size_t i = 0; i < kApiErrorCount; ++i) {
    const auto category = static_cast<ApiError>(i);
    s.error_counts[i] = {api_error_label(category), state.errors ? state.errors->get(category) : 0};
  }

  if (auto memory = proc_status::read_proc_mem(); memory.ok()) s.process_memory = memory.value();

  // The clock is dereferenced without a null check, so the caller must set it.
  const async::TimePoint now = state.clock->now();
  // A clock behind started_at leaves uptime at its default instead of going negative.
  if (now >= state.started_at) s.uptime_s = std::chrono::duration<double>(now - state.started_at).count();

  s.in_flight = load(state.in_flight);
  s.requests_started = load(state.requests_started);
  s.requests_completed = load(state.requests_completed);
  s.requests_failed = load(state.requests_failed);

  // Must follow the copy of the ITL ring, so that the rate matches the samples in this snapshot.
  s.avg_decode_tok_s = average_decode_rate(s.itl);
  return s;
}

}  // namespace tessel::server
