// Telemetry events as run records of the metrics database.

#include <array>
#include <limits>
#include <system_error>

#include "common/enum_rows.h"
#include "common/log.h"
#include "tessel/core/warning_window.h"
#include "tessel/metrics/migrate.h"
#include "tessel/metrics/recorder.h"
#include "tessel/server/metrics_drainer/drainer_task.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel_server::metrics_drainer";

// The metric entries of each kind, in the order they are written.
struct KindRow {
  MetricKind kind;
  // Places left out of a row are empty views, which entries_of skips.
  std::array<std::string_view, 3> names;  // one name, or three for the ITL figures
};

constexpr KindRow kKindRows[] = {
    {MetricKind::KvCacheBytes, {"kv_cache_bytes"}},
    {MetricKind::TtftWarmMs, {"ttft_warm_ms"}},
    {MetricKind::PromptCacheHits, {"prompt_cache_hits"}},
    {MetricKind::PromptCacheMisses, {"prompt_cache_misses"}},
    {MetricKind::PromptCacheBytes, {"prompt_cache_bytes"}},
    {MetricKind::PromptCacheBlockHits, {"prompt_cache_block_hits"}},
    {MetricKind::PromptCacheBlockMisses, {"prompt_cache_block_misses"}},
    {MetricKind::PromptCachePartialHits, {"prompt_cache_partial_hits"}},
    {MetricKind::PromptCacheHotCacheHits, {"prompt_cache_hot_cache_hits"}},
    {MetricKind::PromptCacheHotCacheEvictions, {"prompt_cache_hot_cache_evictions"}},
    {MetricKind::PromptCacheSsdHits, {"prompt_cache_ssd_hits"}},
    {MetricKind::ItlStats, {"itl_p50_ms", "itl_p95_ms", "step_ms_mean"}},
    {MetricKind::QueueWaitMs, {"queue_wait_ms"}},
    {MetricKind::QueueDepth, {"queue_depth"}},
    {MetricKind::MetalPeakAllocMb, {"metal_peak_alloc_mb"}},
    {MetricKind::PromptTokensLive, {"prompt_tokens_live"}},
    {MetricKind::CompletionTokensLive, {"completion_tokens_live"}},
    {MetricKind::ItlP99Ms, {"itl_p99_ms"}},
    {MetricKind::ItlSpikes, {"itl_spikes"}},
};
// Stops the build when a kind is added without its row, which row_of relies on at run time.
static_assert(common::rows_cover_enum(kKindRows, &KindRow::kind));

// The type held in the value decides how many entries are tried, and the kind supplies just their
// names, so an emitter must pair the two correctly. ItlStats with {12.5, 30, 14} gives itl_p50_ms
// 12.5, itl_p95_ms 30 and step_ms_mean 14.
std::vector<metrics::MetricEntry> entries_of(const MetricEvent& event) {
  const auto& names = common::row_of(kKindRows, event.kind).names;
  std::vector<metrics::MetricEntry> entries;
  auto add = [&](std::string_view name, double value) {
    if (!name.empty()) entries.push_back({std::string(name), value, std::nullopt});
  };
  if (const auto* itl = std::get_if<ItlValues>(&event.value)) {
    add(names[0], itl->p50_ms);
    add(names[1], itl->p95_ms);
    add(names[2], itl->step_mean_ms);
  } else if (const auto* count = std::get_if<uint64_t>(&event.value)) {
    // Counts are stored as doubles, which are exact up to 2^53.
    add(names[0], static_cast<double>(*count));
  } else {
    add(names[0], std::get<double>(event.value));
  }
  return entries;
}

// The last component of a model id read as a path, when it is an ordinary name.
std::string_view model_name(std::string_view model_id) {
  // Trailing slashes go first, or "/models/a/" would end in an empty component; the size check
  // leaves a lone "/" as it is.
  std::string_view path = model_id;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // With no usable last component the whole id serves as the name: "/models/.." stays
  // "/models/..".
  if (last.empty() || last == "." || last == "..") return model_id;
  return last;
}

// Changes A to Z alone, whatever the locale; other bytes, UTF-8 sequences included, pass through.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first known weight format named anywhere in the id; the more specific names first.
std::string weight_quant_of(std::string_view model_id) {
  // The order decides when an id names two formats: "model-mxfp4-4bit" contains both mxfp4 and
  // 4bit, and the earlier token wins.
  static constexpr std::string_view kTokens[] = {"mxfp8", "mxfp4", "nvfp4", "q4_k_m", "q8_0", "8bit", "4bit",
                                                 "2bit",  "3bit",  "5bit",  "6bit",   "fp16", "bf16", "paro"};
  const std::string id = lower_ascii(model_id);
  for (std::string_view token : kTokens)
    if (id.find(token) != std::string::npos) return std::string(token);
  // An id without a known token counts as bf16. "gemma-3-4b-it" ends up here, because "4b-it" does
  // not contain "4bit".
  return "bf16";
}

}  // namespace

// Fails when the cache type cannot be canonicalized. The other fields are copied unchecked, the
// timestamp among them, so a caller has to validate the record before storing it.
metrics::Result<metrics::RunRecord> run_record_for(const MetricEvent& event, const metrics::RunIdentity& identity) {
  metrics::RunRecord record;
  record.schema_version = 1;
  record.backend = identity.backend;
  record.backend_version = identity.backend_version;
  record.build_profile = identity.build_profile;
  record.hardware_tag = identity.hardware_tag;

  const std::string_view name = model_name(event.model_id);
  // The first "__" splits namespace from model, and further underscores are stripped: "org___name"
  // gives "org" and "_name", then "name". Without a separator the namespace is "local".
  if (const size_t split = name.find("__"); split != std::string_view::npos) {
    record.model_namespace = std::string(name.substr(0, split));
    std::string_view model = name.substr(split + 2);
    while (!model.empty() && model.front() == '_') model.remove_prefix(1);
    record.model = std::string(model);
  } else {
    record.model_namespace = "local";
    record.model = std::string(name);
  }
  // Searches the full id and not just its last component, so a format named by a parent folder
  // counts too.
  record.weight_quant = weight_quant_of(event.model_id);
  record.kv_quant = TRY(metrics::canonicalize_kv_quant(event.kv_quant));
  // The clamp comes before the cast, so a limit above the int64 maximum is stored as that maximum
  // and does not turn negative.
  record.ctx_max = static_cast<int64_t>(std::min<uint64_t>(event.ctx_max, std::numeric_limits<int64_t>::max()));
  // These texts are the same for each event, which lets all live requests share one prompt row.
  record.prompt = metrics::PromptByBody{"live_request", "(live_request)", "per-request telemetry from SPSC drainer",
                                        std::nullopt};
  record.ts_utc = event.ts_utc;
  record.notes = "spsc_drainer";
  record.metrics = entries_of(event);
  return record;
}

// Fails as a whole when the folder, the database or its migrations fail; from then on a bad event
// costs only itself. The result counts observations, not events, so one ItlStats event adds three.
metrics::Result<uint64_t> write_batch_to_db(const std::filesystem::path& db_path, std::span<const MetricEvent> events) {
  // A bare file name has no parent, hence no folder to create.
  if (db_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) return common::fail(metrics::Error::io(ec));
  }
  // Pending migrations must run before the recorder writes, since the file may be new or have an
  // older schema.
  metrics::Connection conn = TRY(metrics::schema::open(db_path));
  (void)TRY(metrics::run_pending(conn));
  const metrics::RunIdentity& identity = metrics::RunIdentity::get();
  metrics::Recorder recorder = metrics::Recorder::for_server(conn);

  uint64_t observations = 0;
  for (const MetricEvent& event : events) {
    auto record = run_record_for(event, identity);
    if (record.ok()) {
      // A validation failure replaces the record with its error, so both kinds of failure take the
      // skip path below.
      if (auto valid = record.value().validate_with(false); !valid.ok()) record = common::fail(valid.error());
    }
    // Each event fails alike while the cause lasts: said once per cause, then each minute.
    if (!record.ok()) {
      const std::string error = record.error().message();
      warning_window::warn(kTarget, "metrics_drainer: could not build RunRecord for event, skipping", error,
                           {{"model_id", event.model_id}, {"error", error}});
      continue;
    }
    auto stored = recorder.record_run(record.value());
    // A record that cannot be stored is logged and left out of the count; the call itself still
    // succeeds.
    if (!stored.ok()) {
      const std::string error = stored.error().message();
      warning_window::warn(kTarget, "metrics_drainer: record_run error for event, skipping", error,
                           {{"model_id", event.model_id}, {"error", error}});
      continue;
    }
    observations += stored.value().observation_ids.size();
  }
  return observations;
}

}  // namespace tessel::server
