#pragma once
// The OpenAI-style error answers of the server and the metric rows of API events.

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

// An engine failure as an HTTP answer: out-of-memory failures by phase with their memory
// figures (507 with "Retry-After: 5" while loading, 503 during generation), a failed smoke
// probe as 500, anything else as 503 with the error's text.
HttpResponse engine_error_response(const Error& error);

// Writes one count row through the recorder; without one, nothing. A failed write is logged,
// never reported to the client.
void record_metric(const std::shared_ptr<metrics::EventRecorder>& recorder, std::string_view op,
                   std::string_view notes, std::string_view model_path, double value);

}  // namespace tessel::server
