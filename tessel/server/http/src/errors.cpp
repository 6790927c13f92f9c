/*
 * Builds the JSON error answers and writes metric rows. Engine failures are sorted by kind: an
 * out-of-memory failure is joined with memory figures read at that moment, the others go through
 * the general error body. Both paths end in the same JSON helper, which sets status, content type
 * and body.
 */
#include "tessel/server/http/errors.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/log.h"
#include "common/utf8.h"
#include "tessel/core/warning_window.h"
#include "tessel/core/proc_status.h"

namespace tessel::server {
namespace {

using ordered_json = nlohmann::ordered_json;

HttpResponse json_response(int status, const ordered_json& body) {
  HttpResponse res;
  res.status = status;
  res.content_type = "application/json";
  res.body = common::json::dump(body);
  return res;
}

// An absent number is written as JSON null, so its key is present in the answer either way.
ordered_json optional_number(const std::optional<uint64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

std::string echoed(std::string_view value) {
  constexpr size_t kEchoBytes = 64;
  // A value of exactly 64 bytes is still returned whole; one of 65 is shortened.
  if (value.size() <= kEchoBytes) return std::string(value);
  // The cut falls between characters.
  const size_t cut = common::utf8_char_start(value, kEchoBytes);
  // The three bytes are "…" in UTF-8, so a shortened value takes at most 67 bytes.
  return std::string(value.substr(0, cut)) + "\xE2\x80\xA6";
}

HttpResponse error_response(int status, std::string_view type, std::string_view message) {
  ordered_json error;
  error["message"] = message;
  error["type"] = type;
  return json_response(status, ordered_json{{"error", error}});
}

std::string_view oom_error_type(OomPhase phase) {
  switch (phase) {
    case OomPhase::LoadWeights: return "oom_during_load";
    case OomPhase::LoadKvCache: return "oom_kv_cache";
    case OomPhase::Generation: return "oom_mid_stream";
  }
  return "oom_mid_stream";
}

HttpResponse oom_error_response(const Error::OomDetail& oom, const OomMemoryFigures& figures) {
  // The shift divides by 1,048,576 and rounds down: 1,572,864 bytes become 1. Unknown stays null
  // rather than a misleading 0.
  const auto mib = [](const std::optional<uint64_t>& bytes) {
    return bytes ? ordered_json(*bytes >> 20) : ordered_json(nullptr);
  };
  ordered_json error;
  error["type"] = oom_error_type(oom.phase);
  error["message"] = oom.msg;
  // Passed on unshifted, unlike the process figures below, which arrive in bytes.
  error["peak_alloc_mb"] = optional_number(oom.peak_alloc_mb);
  error["requested_bytes"] = optional_number(oom.requested_bytes);
  error["process_rss_mb"] = mib(figures.rss_bytes);
  error["phys_footprint_mb"] = mib(figures.footprint_bytes);
  error["compressed_mb"] = mib(figures.compressed_bytes);
  // Both load phases, weights and KV cache, count as loading.
  bool loading = oom.phase != OomPhase::Generation;
  auto res = json_response(loading ? 507 : 503, ordered_json{{"error", error}});
  if (loading) res.set_header("Retry-After", "5");
  return res;
}

HttpResponse engine_error_response(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Oom: {
      OomMemoryFigures figures;
      // When the process figures can't be read, all three stay empty and the answer is still sent,
      // with nulls.
      if (auto mem = proc_status::read_proc_mem(); mem.ok()) {
        figures = {mem->rss_bytes, mem->phys_footprint_bytes, mem->compressed_bytes};
      }
      // The dereference relies on an error of kind Oom carrying its detail.
      return oom_error_response(*error.oom_detail(), figures);
    }
    case Error::Kind::SmokeProbe:
      return error_response(500, "internal_error", "NaN logits during generation: " + std::string(error.text()));
    // Input the engine rejects is the client's to correct, hence 400 and not the 503 of the
    // default case.
    case Error::Kind::InvalidInput: return error_response(400, "invalid_request_error", error.display());
    default: return error_response(503, "service_unavailable", error.display());
  }
}

void record_metric(const std::shared_ptr<metrics::EventRecorder>& recorder, std::string_view op,
                   std::string_view notes, std::string_view model_path, double value) {
  if (!recorder) return;
  metrics::EventRecord row;
  row.model_path = model_path;
  row.quant_mode = "n/a";
  row.stage = "stage1";
  row.op = op;
  row.value_unit = "count";
  row.notes = notes;
  row.value = value;
  auto written = recorder->record(row);
  if (!written.ok()) {
    const std::string error = written.error().message();
    warning_window::warn("tessel_server::openai::errors", "failed to record metric", error, {{"error", error}});
  }
}

}  // namespace tessel::server
