/*
 * Pins the exact output of the three formatters, prometheus_text, v1_summary and cache_report, and
 * the arithmetic of average_decode_rate. Snapshots are built by hand from fresh(), so no server,
 * clock or model is involved. Whole strings are compared in most tests, which means that a change
 * in block order, key order, number format or help text shows up here as a failure.
 */
#include "tessel/server/server_metrics/exposition.h"

#include <gtest/gtest.h>

#include "common/json_write.h"

namespace tessel::server {
namespace {

// Stands in for what gather_metrics returns on an idle server. The label loop is needed because
// the formatters print the names stored in error_counts, which a bare MetricsSnapshot does not get
// from gather_metrics here.
MetricsSnapshot fresh() {
  MetricsSnapshot s;
  for (size_t i = 0; i < kApiErrorCount; ++i) s.error_counts[i] = {api_error_label(static_cast<ApiError>(i)), 0};
  // A whole number on purpose: the Prometheus text prints it as 3, while the JSON summary prints
  // 3.0.
  s.uptime_s = 3;
  return s;
}

// Kept apart from the body because the token values follow directly after it; both full-text tests
// share these two lines and then diverge.
constexpr std::string_view kHead = R"(# HELP tessel_lifetime_tokens_total Lifetime cumulative token count since server start.
# TYPE tessel_lifetime_tokens_total counter
)";

// The category lines follow the numeric order of ApiError, since fresh() fills the array by
// casting the index. Reordering or extending the enum therefore changes this text. The final
// newline is part of the comparison.
constexpr std::string_view kFreshBody = R"(tessel_lifetime_tokens_total{direction="in"} 0
tessel_lifetime_tokens_total{direction="out"} 0
# HELP tessel_api_errors_total Lifetime API error count by category since server start.
# TYPE tessel_api_errors_total counter
tessel_api_errors_total{category="bad_request"} 0
tessel_api_errors_total{category="context_overflow"} 0
tessel_api_errors_total{category="not_found"} 0
tessel_api_errors_total{category="oom_load"} 0
tessel_api_errors_total{category="oom_kv_cache"} 0
tessel_api_errors_total{category="oom_mid_stream"} 0
tessel_api_errors_total{category="timeout"} 0
tessel_api_errors_total{category="upstream"} 0
tessel_api_errors_total{category="internal"} 0
tessel_api_errors_total{category="rate_limit"} 0
tessel_api_errors_total{category="admission_sla_503"} 0
# HELP tessel_prompt_cache_total Lifetime prompt-cache result count.
# TYPE tessel_prompt_cache_total counter
# HELP tessel_prompt_cache_ssd_hits_total Lifetime RAM-miss-served-from-SSD count.
# TYPE tessel_prompt_cache_ssd_hits_total counter
# HELP tessel_prompt_cache_bytes Current prompt-cache memory usage in bytes.
# TYPE tessel_prompt_cache_bytes gauge
# HELP tessel_prompt_cache_max_bytes Prompt-cache RAM cap in bytes; the snapshots stay under it.
# TYPE tessel_prompt_cache_max_bytes gauge
# HELP tessel_kv_cache_bytes Last-request KV-cache allocation in bytes.
# TYPE tessel_kv_cache_bytes gauge
# HELP tessel_metal_peak_alloc_bytes Metal allocator peak allocation in bytes.
# TYPE tessel_metal_peak_alloc_bytes gauge
# HELP tessel_uptime_seconds Server uptime in seconds since start.
# TYPE tessel_uptime_seconds gauge
tessel_uptime_seconds 3
# HELP tessel_in_flight Current number of in-flight (admitted) requests.
# TYPE tessel_in_flight gauge
tessel_in_flight 0
# HELP tessel_requests_total Lifetime request count by outcome since server start.
# TYPE tessel_requests_total counter
tessel_requests_total{outcome="started"} 0
tessel_requests_total{outcome="completed"} 0
tessel_requests_total{outcome="failed"} 0
)";

// A server that has served nothing: the fixed blocks, the comment lines of the per-model
// blocks, and none of the optional ones.
TEST(PrometheusText, FreshServerHasOnlyTheFixedBlocks) {
  EXPECT_EQ(prometheus_text(fresh(), {}), std::string(kHead) + std::string(kFreshBody));
}

// Fills in every optional source and checks the full text, which fixes where the optional blocks
// go: TTFT, ITL and process memory before the uptime, the decode rate between in-flight and
// request totals, and the SSD blocks at the end.
TEST(PrometheusText, EveryOptionalBlockInItsPlace) {
  MetricsSnapshot s = fresh();
  s.tokens_in = 1200;
  s.tokens_out = 340;
  s.error_counts[2].second = 4;  // not_found
  // In order: hits, misses, evictions, bytes, block hits, block misses, partial hits, SSD hits and
  // the byte cap. The distinct values make a swapped field visible; evictions and the block and
  // partial counts do not appear in the Prometheus text.
  models::PromptCacheStats stats{3, 1, 2, 4096, 5, 6, 1, 7, 2147483648};
  // The last two values are the peak allocation, 1u << 30 or 1073741824, and the KV-cache size.
  s.models.push_back({"mlx-community__Qwen3-8B-4bit", stats, 1u << 30, 65536});
  // This id contains a quote, a backslash and a newline, the three characters that the text format
  // requires to be escaped in label values. With no cache statistics and no peak, the model
  // appears in the KV-cache block alone.
  s.models.push_back({"odd \"id\"\\\nx", std::nullopt, std::nullopt, 512});
  // Deliberately unsorted. Sorted they are 90, 250, 400, so the median is rank 2, 250, and both
  // upper quantiles take rank 3, 400.
  s.ttft = {{"m", 250}, {"m", 90}, {"m", 400}};
  // Two entries show that the ITL gauges use the last one, 35 and 61, instead of merging the ring.
  s.itl = {{"m", 18.5, 30.25, 20, 64}, {"m", 35, 61, 40, 8}};
  // Set by hand, because prometheus_text prints the stored rate; the expected 37.500 shows its
  // three fixed decimals.
  s.avg_decode_tok_s = 37.5;
  proc_status::ProcMem memory;
  memory.rss_bytes = 1000;
  // Has no line in the expected text, which reports just the resident size and the physical
  // footprint.
  memory.virtual_bytes = 9000;
  memory.phys_footprint_bytes = 800;
  s.process_memory = memory;
  s.uptime_s = 12.25;
  s.in_flight = 2;
  s.requests_started = 9;
  s.requests_completed = 7;
  s.requests_failed = 1;
  SsdTierAccum ssd;
  // Inserted in reverse alphabetical order, while the output lists gemma4 before qwen3.
  ssd.bytes_used["qwen3/k8v4"] = 5000;
  ssd.bytes_used["gemma4/fp16"] = 300;
  // qwen3 gets no eviction entry, yet the expected text has a 0 line for it: a namespace known
  // from bytes_used is still listed among the evictions.
  ssd.evict_total["gemma4/fp16"] = 2;
  // 700 is above the bounds 100 and 500 and fits 1000, so the buckets read 0, 0 and then 1 up to
  // +Inf, with sum 700 and count 1.
  ssd.spill.record(700);

  const std::string text = prometheus_text(s, ssd);
  const std::string expected = std::string(kHead) + R"(tessel_lifetime_tokens_total{direction="in"} 1200
tessel_lifetime_tokens_total{direction="out"} 340
# HELP tessel_api_errors_total Lifetime API error count by category since server start.
# TYPE tessel_api_errors_total counter
tessel_api_errors_total{category="bad_request"} 0
tessel_api_errors_total{category="context_overflow"} 0
tessel_api_errors_total{category="not_found"} 4
tessel_api_errors_total{category="oom_load"} 0
tessel_api_errors_total{category="oom_kv_cache"} 0
tessel_api_errors_total{category="oom_mid_stream"} 0
tessel_api_errors_total{category="timeout"} 0
tessel_api_errors_total{category="upstream"} 0
tessel_api_errors_total{category="internal"} 0
tessel_api_errors_total{category="rate_limit"} 0
tessel_api_errors_total{category="admission_sla_503"} 0
# HELP tessel_prompt_cache_total Lifetime prompt-cache result count.
# TYPE tessel_prompt_cache_total counter
tessel_prompt_cache_total{model="mlx-community__Qwen3-8B-4bit",result="hit"} 3
tessel_prompt_cache_total{model="mlx-community__Qwen3-8B-4bit",result="miss"} 1
# HELP tessel_prompt_cache_ssd_hits_total Lifetime RAM-miss-served-from-SSD count.
# TYPE tessel_prompt_cache_ssd_hits_total counter
tessel_prompt_cache_ssd_hits_total{model="mlx-community__Qwen3-8B-4bit"} 7
# HELP tessel_prompt_cache_bytes Current prompt-cache memory usage in bytes.
# TYPE tessel_prompt_cache_bytes gauge
tessel_prompt_cache_bytes{model="mlx-community__Qwen3-8B-4bit"} 4096
# HELP tessel_prompt_cache_max_bytes Prompt-cache RAM cap in bytes; the snapshots stay under it.
# TYPE tessel_prompt_cache_max_bytes gauge
tessel_prompt_cache_max_bytes{model="mlx-community__Qwen3-8B-4bit"} 2147483648
# HELP tessel_kv_cache_bytes Last-request KV-cache allocation in bytes.
# TYPE tessel_kv_cache_bytes gauge
tessel_kv_cache_bytes{model="mlx-community__Qwen3-8B-4bit"} 65536
tessel_kv_cache_bytes{model="odd \"id\"\\\nx"} 512
# HELP tessel_metal_peak_alloc_bytes Metal allocator peak allocation in bytes.
# TYPE tessel_metal_peak_alloc_bytes gauge
tessel_metal_peak_alloc_bytes{model="mlx-community__Qwen3-8B-4bit"} 1073741824
# HELP tessel_ttft_ms Time to first token in milliseconds (from ring buffer).
# TYPE tessel_ttft_ms gauge
tessel_ttft_ms{quantile="0.50"} 250
tessel_ttft_ms{quantile="0.95"} 400
tessel_ttft_ms{quantile="0.99"} 400
# HELP tessel_itl_ms Inter-token latency in milliseconds (last request).
# TYPE tessel_itl_ms gauge
tessel_itl_ms{quantile="0.50"} 35
tessel_itl_ms{quantile="0.95"} 61
# HELP tessel_process_rss_bytes Process resident set size in bytes (VmRSS of /proc/self/status).
# TYPE tessel_process_rss_bytes gauge
tessel_process_rss_bytes 1000
# HELP tessel_process_phys_footprint_bytes Process physical memory footprint in bytes (RssAnon + RssShmem + VmSwap of /proc/self/status).
# TYPE tessel_process_phys_footprint_bytes gauge
tessel_process_phys_footprint_bytes 800
# HELP tessel_uptime_seconds Server uptime in seconds since start.
# TYPE tessel_uptime_seconds gauge
tessel_uptime_seconds 12.25
# HELP tessel_in_flight Current number of in-flight (admitted) requests.
# TYPE tessel_in_flight gauge
tessel_in_flight 2
# HELP tessel_avg_decode_tok_s Mean decode throughput in tokens/s (avg of ITL ring, formula: 1000/mean_itl_ms).
# TYPE tessel_avg_decode_tok_s gauge
tessel_avg_decode_tok_s 37.500
# HELP tessel_requests_total Lifetime request count by outcome since server start.
# TYPE tessel_requests_total counter
tessel_requests_total{outcome="started"} 9
tessel_requests_total{outcome="completed"} 7
tessel_requests_total{outcome="failed"} 1
# HELP tessel_ssd_bytes_used Current on-disk KV-block cache footprint in bytes.
# TYPE tessel_ssd_bytes_used gauge
tessel_ssd_bytes_used{namespace="gemma4/fp16"} 300
tessel_ssd_bytes_used{namespace="qwen3/k8v4"} 5000
# HELP tessel_ssd_evict_total Lifetime SSD-tier LRU eviction count.
# TYPE tessel_ssd_evict_total counter
tessel_ssd_evict_total{namespace="gemma4/fp16"} 2
tessel_ssd_evict_total{namespace="qwen3/k8v4"} 0
# HELP tessel_ssd_spill_us Per-spill duration in microseconds.
# TYPE tessel_ssd_spill_us histogram
tessel_ssd_spill_us_bucket{le="100"} 0
tessel_ssd_spill_us_bucket{le="500"} 0
tessel_ssd_spill_us_bucket{le="1000"} 1
tessel_ssd_spill_us_bucket{le="5000"} 1
tessel_ssd_spill_us_bucket{le="10000"} 1
tessel_ssd_spill_us_bucket{le="50000"} 1
tessel_ssd_spill_us_bucket{le="100000"} 1
tessel_ssd_spill_us_bucket{le="500000"} 1
tessel_ssd_spill_us_bucket{le="1000000"} 1
tessel_ssd_spill_us_bucket{le="+Inf"} 1
tessel_ssd_spill_us_sum 700
tessel_ssd_spill_us_count 1
)";
  EXPECT_EQ(text, expected);

  // A hydration adds the last block after the spill histogram.
  ssd.hydrate.record(2'000'000);
  const std::string with_hydrate = prometheus_text(s, ssd);
  // rfind with position 0 is a prefix test. It is an ASSERT because substr below throws if the
  // text is shorter than expected.
  ASSERT_EQ(with_hydrate.rfind(expected, 0), 0u);
  EXPECT_EQ(with_hydrate.substr(expected.size()), R"(# HELP tessel_ssd_hydrate_us Per-hydrate duration in microseconds.
# TYPE tessel_ssd_hydrate_us histogram
tessel_ssd_hydrate_us_bucket{le="100"} 0
tessel_ssd_hydrate_us_bucket{le="500"} 0
tessel_ssd_hydrate_us_bucket{le="1000"} 0
tessel_ssd_hydrate_us_bucket{le="5000"} 0
tessel_ssd_hydrate_us_bucket{le="10000"} 0
tessel_ssd_hydrate_us_bucket{le="50000"} 0
tessel_ssd_hydrate_us_bucket{le="100000"} 0
tessel_ssd_hydrate_us_bucket{le="500000"} 0
tessel_ssd_hydrate_us_bucket{le="1000000"} 0
tessel_ssd_hydrate_us_bucket{le="+Inf"} 1
tessel_ssd_hydrate_us_sum 2000000
tessel_ssd_hydrate_us_count 1
)");
}

// Nearest rank means taking the sorted value at position ceil(q * n), without interpolation, so
// each quantile is a value that was really measured.
TEST(PrometheusText, TtftQuantilesAreNearestRanks) {
  struct Row {
    std::vector<uint64_t> values;
    uint64_t p50, p95, p99;
  };
  std::vector<uint64_t> twenty;
  for (uint64_t v = 20; v >= 1; --v) twenty.push_back(v * 10);  // pushed newest-largest-first
  // For twenty values 10 to 200 the ranks are 10, 19 and 20, giving 100, 190 and 200. For {7, 3}
  // the median is rank 1, the smaller value 3. A single sample answers all three quantiles.
  const Row rows[] = {{{250}, 250, 250, 250}, {twenty, 100, 190, 200}, {{7, 3}, 3, 7, 7}};
  for (const Row& row : rows) {
    MetricsSnapshot s = fresh();
    for (uint64_t v : row.values) s.ttft.push_back({"m", v});
    const std::string text = prometheus_text(s, {});
    // The first element names the pair type; the braced ones after it are converted to that type.
    for (const auto& [quantile, value] : {std::pair{"0.50", row.p50}, {"0.95", row.p95}, {"0.99", row.p99}}) {
      // The trailing newline in the search text matters: without it an expected 10 would also
      // match 100.
      EXPECT_NE(text.find("tessel_ttft_ms{quantile=\"" + std::string(quantile) + "\"} " + std::to_string(value) + "\n"),
                std::string::npos)
          << row.values.size() << " values, quantile " << quantile;
    }
  }
}

TEST(AverageDecodeRate, OnlyEntriesWithTwoStepsAndAPositiveMean) {
  EXPECT_FALSE(average_decode_rate({}));
  // One entry has a single step and the other a zero mean. With nothing left to average the result
  // is nullopt, which avoids a division by zero.
  EXPECT_FALSE(average_decode_rate({{"m", 5, 5, 5, 1}, {"m", 5, 5, 0, 9}}));
  // The 20 ms and 40 ms entries give 50 and 25 tok/s, averaging 37.5. The middle entry has one
  // step, so its 9 ms mean is ignored, and the 30 steps of the last one carry no extra weight.
  EXPECT_DOUBLE_EQ(*average_decode_rate({{"m", 0, 0, 20, 2}, {"m", 0, 0, 9, 1}, {"m", 0, 0, 40, 30}}), 37.5);
}

// Dumps the ordered JSON to a string, so key order is checked as well as values. avg_request_tok_s
// and last_error are null in both cases, while the decode rate changes from null to a number once
// the snapshot has one.
TEST(V1Summary, KeysInOrderWithNullsForWhatIsUnknown) {
  MetricsSnapshot s = fresh();
  EXPECT_EQ(common::json::dump(v1_summary(s)),
            R"({"uptime_s":3.0,"in_flight":0,"requests_started":0,"requests_completed":0,"requests_failed":0,)"
            R"("avg_request_tok_s":null,"avg_decode_tok_s":null,"tokens_in":0,"tokens_out":0,"last_error":null})");
  s.avg_decode_tok_s = 37.5;
  s.uptime_s = 1.5;
  s.tokens_in = 10;
  s.requests_started = 2;
  EXPECT_EQ(common::json::dump(v1_summary(s)),
            R"({"uptime_s":1.5,"in_flight":0,"requests_started":2,"requests_completed":0,"requests_failed":0,)"
            R"("avg_request_tok_s":null,"avg_decode_tok_s":37.5,"tokens_in":10,"tokens_out":0,"last_error":null})");
}

TEST(CacheReport, RowsWithRatesOrOnlyWhatIsKnown) {
  MetricsSnapshot empty = fresh();
  // Empty lists are written as [] and every error category is present with 0, so a reader of the
  // report need not handle absent keys there.
  EXPECT_EQ(common::json::dump(cache_report(empty, {})),
            R"({"models":[],"ttft":[],"itl":[],"tokens_in":0,"tokens_out":0,"error_counts":{"bad_request":0,)"
            R"("context_overflow":0,"not_found":0,"oom_load":0,"oom_kv_cache":0,"oom_mid_stream":0,"timeout":0,)"
            R"("upstream":0,"internal":0,"rate_limit":0,"admission_sla_503":0}})");

  MetricsSnapshot s = fresh();
  // Cache statistics without a peak: the row keeps the peak key as null. The hit rate is 3 / (3 +
  // 1) = 0.75.
  s.models.push_back({"a", models::PromptCacheStats{3, 1, 0, 100, 2, 1, 1, 0, 1000}, std::nullopt, 64});
  // All-zero statistics are still statistics, so the full row is written, and both rates come out
  // as 0.0 although there were no lookups to divide by.
  s.models.push_back({"b", models::PromptCacheStats{}, 4096, 0});
  // Nothing but load phases is known for this model, so its row has neither cache keys nor a KV
  // size or peak.
  s.models.push_back({"c", std::nullopt, std::nullopt, 0});
  // Without cache statistics the row shrinks to the KV size and the peak.
  s.models.push_back({"d", std::nullopt, 2048, 8});
  s.ttft = {{"a", 120}};
  // JSON has no NaN, so the p95 is expected as null, while the whole-number mean 11 keeps its
  // decimal as 11.0.
  s.itl = {{"a", 10.5, std::nan(""), 11, 40}};
  // The phases arrive in a separate list and are matched to the row by model id; the other three
  // rows get no load_phases key.
  const LoadPhasesById phases = {{"c", {1, 2, 0, 3, 6}}};
  const auto report = cache_report(s, phases);
  EXPECT_EQ(common::json::dump(report["models"]),
            R"([{"model_id":"a","hits":3,"misses":1,"evictions":0,"bytes":100,"max_bytes":1000,"hit_rate":0.75,)"
            R"("kv_cache_bytes":64,)"
            R"("metal_peak_alloc_bytes":null,"block_hits":2,"block_misses":1,"partial_hits":1,)"
            R"("partial_hit_rate":0.3333333333333333,"ssd_hits":0},)"
            R"({"model_id":"b","hits":0,"misses":0,"evictions":0,"bytes":0,"max_bytes":0,"hit_rate":0.0,)"
            R"("kv_cache_bytes":0,)"
            R"("metal_peak_alloc_bytes":4096,"block_hits":0,"block_misses":0,"partial_hits":0,"partial_hit_rate":0.0,)"
            R"("ssd_hits":0},)"
            R"({"model_id":"c","load_phases":{"mmap_ms":1,"dequant_ms":2,"gpu_residency_ms":0,)"
            R"("first_kernel_ready_ms":3,"total_load_ms":6}},)"
            R"({"model_id":"d","kv_cache_bytes":8,"metal_peak_alloc_bytes":2048}])");
  EXPECT_EQ(common::json::dump(report["ttft"]), R"([{"model_id":"a","ttft_ms":120}])");
  EXPECT_EQ(common::json::dump(report["itl"]),
            R"([{"model_id":"a","p50_ms":10.5,"p95_ms":null,"step_mean_ms":11.0,"step_count":40}])");
}

}  // namespace
}  // namespace tessel::server
