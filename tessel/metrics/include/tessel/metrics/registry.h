/*
 * Holds a constant table of metric rows and declares the two functions that go with it: one turns
 * a direction into its stored text, the other finds a metric by name and answers with its unit and
 * direction. The table's text is made of string literals, so the views handed out stay valid for
 * the whole run of the program.
 */
#pragma once
// The metric registry: the closed vocabulary of benchmark metrics, each with its unit and
// which way is better. Fixed at build time.

#include <array>
#include <cstdint>
#include <string_view>

#include "tessel/metrics/error.h"

namespace tessel::metrics {

// HigherBetter has the value 0, so a zero-initialized direction reads as HigherBetter.
enum class Direction : uint8_t { HigherBetter, LowerBetter };

// "higher_better" or "lower_better", as stored in observations.direction.
std::string_view direction_text(Direction direction);

// The views do not own their text, so a row must be built from text that outlives it, as the
// literals below do.
struct MetricSpec {
  std::string_view name;
  std::string_view unit;
  Direction direction;
};

namespace detail {
// Short names for the table rows; they sit in detail so that H and L do not become names of
// tessel::metrics itself.
constexpr Direction H = Direction::HigherBetter;
constexpr Direction L = Direction::LowerBetter;
}  // namespace detail

// The declared size must follow the rows. A 56th row does not compile until the number is raised,
// but a number above the row count does compile and fills the rest with rows that have an empty
// name and unit and the direction HigherBetter.
inline constexpr std::array<MetricSpec, 55> METRIC_REGISTRY = {{
    {"decode_tps_warm", "tps", detail::H},
    {"decode_tps_cold", "tps", detail::H},
    {"prefill_tps", "tps", detail::H},
    {"overall_tps", "tps", detail::H},
    {"ttft_warm_ms", "ms", detail::L},
    {"ttft_cold_ms", "ms", detail::L},
    {"itl_p50_ms", "ms", detail::L},
    {"itl_p95_ms", "ms", detail::L},
    {"step_ms_mean", "ms", detail::L},
    {"model_load_ms", "ms", detail::L},
    {"peak_rss_mb", "mb", detail::L},
    {"metal_peak_alloc_mb", "mb", detail::L},
    {"kv_cache_bytes", "bytes", detail::L},
    {"tps_per_gb_ram", "ratio", detail::H},
    {"task_pass_at_1", "ratio", detail::H},
    {"prompt_cache_hits", "count", detail::H},
    {"prompt_cache_misses", "count", detail::L},
    {"prompt_cache_bytes", "bytes", detail::L},
    {"prompt_cache_block_hits", "count", detail::H},
    {"prompt_cache_block_misses", "count", detail::L},
    {"prompt_cache_partial_hits", "count", detail::H},
    {"prompt_cache_hot_cache_hits", "count", detail::H},
    {"prompt_cache_hot_cache_evictions", "count", detail::L},
    {"prompt_cache_ssd_hits", "count", detail::H},
    {"load_mmap_ms", "ms", detail::L},
    {"load_dequant_ms", "ms", detail::L},
    {"load_gpu_residency_ms", "ms", detail::L},
    {"load_first_kernel_ready_ms", "ms", detail::L},
    {"load_total_ms", "ms", detail::L},
    {"queue_wait_ms", "ms", detail::L},
    {"queue_depth", "count", detail::L},
    {"prompt_tokens_live", "count", detail::L},
    {"completion_tokens_live", "count", detail::L},
    {"itl_p99_ms", "ms", detail::L},
    {"itl_spikes", "count", detail::L},
    {"accept_rate", "ratio", detail::H},
    {"draft_tokens_total", "count", detail::H},
    {"accept_tokens_total", "count", detail::H},
    {"draft_rounds_total", "count", detail::H},
    {"accepted_per_step", "ratio", detail::H},
    {"ssd_bytes_used", "bytes", detail::L},
    {"ssd_evict_total", "count", detail::L},
    {"ssd_spill_ms", "ms", detail::L},
    {"ssd_hydrate_ms", "ms", detail::L},
    {"ssd_spill_mb_per_s", "mb/s", detail::H},
    {"ssd_hydrate_mb_per_s", "mb/s", detail::H},
    {"ppl_wikitext2", "ppl", detail::L},
    {"ppl_mean_nll", "nat", detail::L},
    {"ppl_scored_tokens", "count", detail::H},
    {"ppl_windows", "count", detail::H},
    {"ppl_score_ms", "ms", detail::L},
    {"prefill_duration_ms", "ms", detail::L},
    {"tpot_p50_ms", "ms", detail::L},
    {"tpot_p95_ms", "ms", detail::L},
    {"tpot_p99_ms", "ms", detail::L},
}};

// A table row without its name, which the caller of lookup already has.
struct MetricUnit {
  std::string_view unit;  // borrowed from the table
  // For ttft_warm_ms this is LowerBetter, with the unit ms.
  Direction direction;
};

// Exact, case-sensitive search by name; UnknownMetric carrying the name otherwise.
Result<MetricUnit> lookup(std::string_view name);

}  // namespace tessel::metrics
