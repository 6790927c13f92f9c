/*
 * Turns one metrics snapshot into the three response bodies. The Prometheus text is appended piece
 * by piece to the string inside an Exposition, with the SSD tier's figures coming in as a separate
 * accumulator; the two JSON bodies are ordered_json objects, whose keys appear in the order they
 * are assigned. The functions only read their arguments and share no state, so they need no lock.
 * Numbers that JSON cannot hold are written as null.
 */
#include "tessel/server/server_metrics/exposition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "common/float_format.h"

namespace tessel::server {
namespace {

// Holds views only, so the text behind a label must live until the sample() call returns. A
// temporary string built inside the call does.
struct Label {
  std::string_view name;
  std::string_view value;
};

// Label values as the exposition format quotes them: backslash, double quote and line feed
// escaped.
void append_label_value(std::string& out, std::string_view value) {
  // A raw quote would end the value early and a raw line feed would break the sample line in two:
  // the id a"b is written as a\"b.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

class Exposition {
 public:
  Exposition() { out_.reserve(2048); }

  // Opens a metric family, so call it once, ahead of that family's samples. The help text goes out
  // unescaped and must hold no backslash or line feed.
  void header(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // Writes one line such as tessel_requests_total{outcome="started"} 5. With no labels the braces
  // are left out, and the value is taken as text that is already formatted.
  void sample(std::string_view name, std::initializer_list<Label> labels, std::string_view value) {
    out_.append(name);
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const Label& label : labels) {
        if (!first) out_ += ',';
        first = false;
        out_.append(label.name).append("=\"");
        append_label_value(out_, label.value);
        out_ += '"';
      }
      out_ += '}';
    }
    out_.append(" ").append(value).append("\n");
  }
  void sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
    sample(name, labels, std::string_view(std::to_string(value)));
  }

  // The buckets are stored cumulatively, which is what the format asks for, so they are written
  // without adding up. Observations of 80 and 2000000 microseconds give 1 in each of the nine
  // buckets and 2 for +Inf.
  void histogram(std::string_view name, std::string_view help, const LatencyHistogram& h) {
    header(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i < h.buckets.size(); ++i)
      sample(bucket, {{"le", std::to_string(LatencyHistogram::kBoundsUs[i])}}, h.buckets[i]);
    // Uses count and not the last bucket, because observations above the last bound are in no
    // bucket; +Inf and _count must agree.
    sample(bucket, {{"le", "+Inf"}}, h.count);
    sample(std::string(name) + "_sum", {}, h.sum);
    sample(std::string(name) + "_count", {}, h.count);
  }

  // The text must end with a line feed, even when nothing was written. The string is moved out, so
  // this is the last call on the object.
  std::string take() {
    if (out_.empty() || out_.back() != '\n') out_ += '\n';
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Nearest rank: the value at position ceil(n·p/100), counted from 1, of the sorted values.
uint64_t nearest_rank(const std::vector<uint64_t>& sorted, uint64_t percent) {
  // Needs at least one value: with n = 0 the index below would wrap around. prometheus_text checks
  // for an empty ring first.
  const uint64_t n = sorted.size();
  // Adding 99 before the division rounds up: 4 values at 50 percent give (200 + 99) / 100 = 2, at
  // 95 percent (380 + 99) / 100 = 4. The lower limit of 1 keeps the position from becoming 0.
  const uint64_t rank = std::max<uint64_t>((n * percent + 99) / 100, 1);
  return sorted[std::min(rank, n) - 1];
}

// Always three places, so 62.5 is written as 62.500.
std::string three_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// JSON has no NaN or infinity; null keeps the key in the body.
nlohmann::ordered_json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

// For keys that stay in the body when the value is absent, unlike keys that are left out
// altogether.
template <class T>
nlohmann::ordered_json optional_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The per-model families write their header even when no model has a sample; the latency, memory,
// decode rate and SSD families leave out header and samples together when there is no data.
std::string prometheus_text(const MetricsSnapshot& s, const SsdTierAccum& ssd) {
  Exposition e;

  e.header("tessel_lifetime_tokens_total", "counter", "Lifetime cumulative token count since server start.");
  e.sample("tessel_lifetime_tokens_total", {{"direction", "in"}}, s.tokens_in);
  e.sample("tessel_lifetime_tokens_total", {{"direction", "out"}}, s.tokens_out);

  e.header("tessel_api_errors_total", "counter", "Lifetime API error count by category since server start.");
  // The array has one entry per category, so a category without errors is still listed with 0.
  for (const auto& [category, count] : s.error_counts)
    e.sample("tessel_api_errors_total", {{"category", category}}, count);

  e.header("tessel_prompt_cache_total", "counter", "Lifetime prompt-cache result count.");
  for (const ModelMetrics& m : s.models) {
    // A model without cache statistics gets no sample, which keeps it distinct from one whose
    // counts are 0.
    if (!m.cache) continue;
    e.sample("tessel_prompt_cache_total", {{"model", m.model_id}, {"result", "hit"}}, m.cache->hits);
    e.sample("tessel_prompt_cache_total", {{"model", m.model_id}, {"result", "miss"}}, m.cache->misses);
  }

  e.header("tessel_prompt_cache_ssd_hits_total", "counter", "Lifetime RAM-miss-served-from-SSD count.");
  for (const ModelMetrics& m : s.models)
    if (m.cache) e.sample("tessel_prompt_cache_ssd_hits_total", {{"model", m.model_id}}, m.cache->ssd_hits);

  e.header("tessel_prompt_cache_bytes", "gauge", "Current prompt-cache memory usage in bytes.");
  for (const ModelMetrics& m : s.models)
    if (m.cache) e.sample("tessel_prompt_cache_bytes", {{"model", m.model_id}}, m.cache->bytes);

  e.header("tessel_prompt_cache_max_bytes", "gauge", "Prompt-cache RAM cap in bytes; the snapshots stay under it.");
  for (const ModelMetrics& m : s.models)
    if (m.cache) e.sample("tessel_prompt_cache_max_bytes", {{"model", m.model_id}}, m.cache->max_bytes);

  // A zero allocation is treated as nothing to report, so that model has no line here.
  e.header("tessel_kv_cache_bytes", "gauge", "Last-request KV-cache allocation in bytes.");
  for (const ModelMetrics& m : s.models)
    if (m.kv_cache_bytes != 0) e.sample("tessel_kv_cache_bytes", {{"model", m.model_id}}, m.kv_cache_bytes);

  // The peak belongs to the whole process and is repeated for each model, so adding up the samples
  // would count it several times.
  e.header("tessel_metal_peak_alloc_bytes", "gauge", "Metal allocator peak allocation in bytes.");
  for (const ModelMetrics& m : s.models)
    if (m.peak_alloc_bytes) e.sample("tessel_metal_peak_alloc_bytes", {{"model", m.model_id}}, *m.peak_alloc_bytes);

  if (!s.ttft.empty()) {
    // The ring is in order of arrival, so the times are copied and sorted. 120, 80, 300, 95
    // becomes 80, 95, 120, 300: the 0.50 quantile is the second value, 95, and the 0.95 quantile
    // the fourth, 300.
    std::vector<uint64_t> sorted;
    sorted.reserve(s.ttft.size());
    for (const TtftSample& t : s.ttft) sorted.push_back(t.ttft_ms);
    std::sort(sorted.begin(), sorted.end());
    e.header("tessel_ttft_ms", "gauge", "Time to first token in milliseconds (from ring buffer).");
    e.sample("tessel_ttft_ms", {{"quantile", "0.50"}}, nearest_rank(sorted, 50));
    e.sample("tessel_ttft_ms", {{"quantile", "0.95"}}, nearest_rank(sorted, 95));
    e.sample("tessel_ttft_ms", {{"quantile", "0.99"}}, nearest_rank(sorted, 99));
  }

  if (!s.itl.empty()) {
    // Entries are oldest first, so the last one is the newest. Its percentiles are already
    // computed for that request; nothing is merged across the ring, unlike the time to first token
    // above.
    const ItlSample& newest = s.itl.back();
    e.header("tessel_itl_ms", "gauge", "Inter-token latency in milliseconds (last request).");
    e.sample("tessel_itl_ms", {{"quantile", "0.50"}}, common::format_f64_plain(newest.p50_ms));
    e.sample("tessel_itl_ms", {{"quantile", "0.95"}}, common::format_f64_plain(newest.p95_ms));
  }

  if (s.process_memory) {
    e.header("tessel_process_rss_bytes", "gauge", "Process resident set size in bytes (VmRSS of /proc/self/status).");
    e.sample("tessel_process_rss_bytes", {}, s.process_memory->rss_bytes);
    e.header("tessel_process_phys_footprint_bytes", "gauge",
             "Process physical memory footprint in bytes (RssAnon + RssShmem + VmSwap of /proc/self/status).");
    e.sample("tessel_process_phys_footprint_bytes", {}, s.process_memory->phys_footprint_bytes);
  }

  e.header("tessel_uptime_seconds", "gauge", "Server uptime in seconds since start.");
  e.sample("tessel_uptime_seconds", {}, common::format_f64_plain(s.uptime_s));

  e.header("tessel_in_flight", "gauge", "Current number of in-flight (admitted) requests.");
  e.sample("tessel_in_flight", {}, s.in_flight);

  if (s.avg_decode_tok_s) {
    e.header("tessel_avg_decode_tok_s", "gauge",
             "Mean decode throughput in tokens/s (avg of ITL ring, formula: 1000/mean_itl_ms).");
    e.sample("tessel_avg_decode_tok_s", {}, three_decimals(*s.avg_decode_tok_s));
  }

  e.header("tessel_requests_total", "counter", "Lifetime request count by outcome since server start.");
  e.sample("tessel_requests_total", {{"outcome", "started"}}, s.requests_started);
  e.sample("tessel_requests_total", {{"outcome", "completed"}}, s.requests_completed);
  e.sample("tessel_requests_total", {{"outcome", "failed"}}, s.requests_failed);

  if (!ssd.bytes_used.empty()) {
    e.header("tessel_ssd_bytes_used", "gauge", "Current on-disk KV-block cache footprint in bytes.");
    for (const auto& [name_space, bytes] : ssd.bytes_used) e.sample("tessel_ssd_bytes_used", {{"namespace", name_space}}, bytes);
  }

  // One sign of SSD activity is enough to write the eviction and spill families, even if the spill
  // histogram is all zeros.
  const bool ssd_active = !ssd.bytes_used.empty() || !ssd.evict_total.empty() || ssd.spill.count > 0 ||
                          ssd.hydrate.count > 0;
  if (ssd_active) {
    e.header("tessel_ssd_evict_total", "counter", "Lifetime SSD-tier LRU eviction count.");
    for (const auto& [name_space, count] : ssd.evict_total) e.sample("tessel_ssd_evict_total", {{"namespace", name_space}}, count);
    // Namespaces with a footprint but no evictions get an explicit 0. The contains check avoids a
    // second line with the same labels: with footprints for a and b and 3 evictions in a, the
    // output is a 3 and b 0.
    for (const auto& [name_space, bytes] : ssd.bytes_used)
      if (!ssd.evict_total.contains(name_space)) e.sample("tessel_ssd_evict_total", {{"namespace", name_space}}, 0);
    e.histogram("tessel_ssd_spill_us", "Per-spill duration in microseconds.", ssd.spill);
    if (ssd.hydrate.count > 0) e.histogram("tessel_ssd_hydrate_us", "Per-hydrate duration in microseconds.", ssd.hydrate);
  }

  return e.take();
}

// Every key is present in every answer; a value that is not available is null.
nlohmann::ordered_json v1_summary(const MetricsSnapshot& s) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["uptime_s"] = finite_or_null(s.uptime_s);
  body["in_flight"] = s.in_flight;
  body["requests_started"] = s.requests_started;
  body["requests_completed"] = s.requests_completed;
  body["requests_failed"] = s.requests_failed;
  body["avg_request_tok_s"] = nullptr;
  // An absent rate and a rate that is not finite both end up as null.
  body["avg_decode_tok_s"] = s.avg_decode_tok_s ? finite_or_null(*s.avg_decode_tok_s) : nlohmann::ordered_json(nullptr);
  body["tokens_in"] = s.tokens_in;
  body["tokens_out"] = s.tokens_out;
  body["last_error"] = nullptr;
  return body;
}

// Builds one row per model in the snapshot and joins the load phases to it by model id; phases of
// a model that has no row are not reported.
nlohmann::ordered_json cache_report(const MetricsSnapshot& s, const LoadPhasesById& load_phases) {
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const ModelMetrics& m : s.models) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["model_id"] = m.model_id;
    if (m.cache) {
      const models::PromptCacheStats& c = *m.cache;
      row["hits"] = c.hits;
      row["misses"] = c.misses;
      row["evictions"] = c.evictions;
      row["bytes"] = c.bytes;
      row["max_bytes"] = c.max_bytes;
      // Before the first lookup the rate is 0.0, since 0 / 0 would give NaN. 3 hits and 1 miss
      // give 0.75.
      const uint64_t lookups = c.hits + c.misses;
      row["hit_rate"] = lookups == 0 ? 0.0 : static_cast<double>(c.hits) / static_cast<double>(lookups);
      row["kv_cache_bytes"] = m.kv_cache_bytes;
      row["metal_peak_alloc_bytes"] = optional_or_null(m.peak_alloc_bytes);
      // The generator's statistics carry every count or none, so the block counts are known here.
      row["block_hits"] = c.block_hits;
      row["block_misses"] = c.block_misses;
      row["partial_hits"] = c.partial_hits;
      // A share of the hits, not of all lookups: 1 partial hit among 4 hits gives 0.25 however
      // many misses there were.
      row["partial_hit_rate"] = c.hits == 0 ? 0.0 : static_cast<double>(c.partial_hits) / static_cast<double>(c.hits);
      row["ssd_hits"] = c.ssd_hits;
    } else {
      // Without cache statistics the two memory figures appear only when there is something to
      // tell; in the branch above they are always present, as 0 or null if need be.
      if (m.kv_cache_bytes != 0) row["kv_cache_bytes"] = m.kv_cache_bytes;
      if (m.peak_alloc_bytes) row["metal_peak_alloc_bytes"] = *m.peak_alloc_bytes;
    }
    for (const auto& [id, phases] : load_phases) {
      // The first entry with the model's id wins; without one the row has no load_phases key.
      if (id != m.model_id) continue;
      // Each inner pair starts with a string, so the JSON library reads the list as an object and
      // not as an array of arrays. The ttft and itl entries below rely on the same rule.
      row["load_phases"] = {{"mmap_ms", phases.mmap_ms},
                            {"dequant_ms", phases.dequant_ms},
                            {"gpu_residency_ms", phases.gpu_residency_ms},
                            {"first_kernel_ready_ms", phases.first_kernel_ready_ms},
                            {"total_load_ms", phases.total_load_ms}};
      break;
    }
    models.push_back(std::move(row));
  }

  nlohmann::ordered_json ttft = nlohmann::ordered_json::array();
  for (const TtftSample& t : s.ttft) ttft.push_back({{"model_id", t.model_id}, {"ttft_ms", t.ttft_ms}});

  nlohmann::ordered_json itl = nlohmann::ordered_json::array();
  for (const ItlSample& i : s.itl)
    itl.push_back({{"model_id", i.model_id},
                   {"p50_ms", finite_or_null(i.p50_ms)},
                   {"p95_ms", finite_or_null(i.p95_ms)},
                   {"step_mean_ms", finite_or_null(i.mean_ms)},
                   {"step_count", i.step_count}});

  nlohmann::ordered_json errors = nlohmann::ordered_json::object();
  // The category is a string_view, so a std::string is made for the key; the keys keep the order
  // of the array.
  for (const auto& [category, count] : s.error_counts) errors[std::string(category)] = count;

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["models"] = std::move(models);
  body["ttft"] = std::move(ttft);
  body["itl"] = std::move(itl);
  body["tokens_in"] = s.tokens_in;
  body["tokens_out"] = s.tokens_out;
  body["error_counts"] = std::move(errors);
  return body;
}

}  // namespace tessel::server
