#pragma once
// The OpenAI-style error answers of the server and the metric rows of API events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/server/http/route.h"

namespace tessel::server {

// A value the client sent, as error messages quote it back: whole when short, else its first
// 64 bytes (never cutting a UTF-8 sequence) and "…", so that a huge value is not echoed whole.
std::string echoed(std::string_view value);

// status with the body {"error":{"message":…,"type":…}}, sent as JSON.
HttpResponse error_response(int status, std::string_view type, std::string_view message);

// What an out-of-memory answer reports of the process, in bytes (written in whole MiB); null
// where unknown.
struct OomMemoryFigures {
  std::optional<uint64_t> rss_bytes;
  std::optional<uint64_t> footprint_bytes;
  std::optional<uint64_t> compressed_bytes;
};

// The error type of an out-of-memory failure by phase: "oom_during_load", "oom_kv_cache",
// "oom_mid_stream".
std::string_view oom_error_type(OomPhase phase);

// The out-of-memory answer: 507 with "Retry-After: 5" while loading, 503 during generation;
// {"error":{"type","message","peak_alloc_mb","requested_bytes","process_rss_mb",
// "phys_footprint_mb","compressed_mb"}}.
HttpResponse oom_error_response(const Error::OomDetail& oom, const OomMemoryFigures& figures);

// An engine failure as an HTTP answer: out-of-memory failures by phase with their memory
// figures (507 with "Retry-After: 5" while loading, 503 during generation), a failed smoke
// probe as 500, anything else as 503 with the error's text.
HttpResponse engine_error_response(const Error& error);

// Writes one count row through the recorder; without one, nothing. A failed write is logged,
// never reported to the client.
void record_metric(const std::shared_ptr<metrics::EventRecorder>& recorder, std::string_view op,
                   std::string_view notes, std::string_view model_path, double value);

}  // namespace tessel::server
