#pragma once
// The error answers of the Messages API: the {"error":{"message","type"}} body with this
// protocol's type names, and engine failures mapped onto status, type and, for out-of-memory
// failures, the process's memory figures.

#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/http/route.h"

namespace tessel::server::anthropic {

// status with {"error":{"message":…,"type":…}}, sent as JSON. Neither logs nor counts.
HttpResponse error_response(int status, std::string_view type, std::string_view message);

// An engine failure: out of memory by phase (507 with "Retry-After: 5" while loading, 503
// "oom_mid_stream" during generation, both with the memory members), a failed smoke probe as
// 500 "internal_server_error", anything else as 503 "service_unavailable_error" with the
// error's text. Neither logs nor counts.
HttpResponse engine_error_response(const Error& error);

// The process's memory as an out-of-memory answer reports it: VmRSS of /proc/self/status as
// the resident size, Pss of /proc/self/smaps_rollup as the footprint (the process's share of
// what it maps), no compressed figure (Linux has no compressed memory per process). All none
// when either file cannot be read.
OomMemoryFigures read_process_memory();

// The "type" of the error event that ends a stream on this failure.
std::string_view error_event_type(const Error& error);

// The type name of this protocol for an error type the shared answers use ("service_unavailable",
// "internal_error"); other names are the same in both.
std::string_view protocol_error_type(std::string_view shared_type);

// A refusal built by a piece shared with the chat completions route, with its error type
// renamed by protocol_error_type.
HttpResponse in_protocol_terms(HttpResponse response);

}  // namespace tessel::server::anthropic
