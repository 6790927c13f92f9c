#pragma once
// What a generation handler (chat completions, messages) does with the admission controller:
// the check before a request queues, answered with a counted and logged 503 on refusal, and
// the GPU queue bound to admit with.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "tessel/server/engine/admission.h"
#include "tessel/server/http/route.h"

namespace tessel::server::admission {

// 503 {"error":{"message":"request rejected: predicted TTFT exceeds SLA threshold; retry after
// backoff","type":"admission_sla_exceeded"}} with "Retry-After: 5".
HttpResponse refusal_response();

// Without a controller, or when it admits: nothing. On refusal: counts admission_sla_503, logs
// `log_message` as a warning (with the reason, the prompt tokens and the KV bytes) and returns
// the refusal. `current_kv_bytes` is the loaded model's KV-cache bytes when exactly one model
// is loaded, else 0; `max_tokens` the request's generation budget.
std::optional<HttpResponse> check_request_admission(const AppState& state, uint64_t prompt_tokens,
                                                    uint64_t current_kv_bytes, uint64_t max_tokens,
                                                    std::string_view log_message);

// The KV-cache bytes the controller weighs a request against: the loaded model's when exactly
// one is loaded, else 0 (none loaded, or several, logged at debug level).
uint64_t current_kv_bytes(const AppState& state);

// The GPU queue bound: the controller's current depth when one runs, else --max-queue-depth.
uint64_t gpu_queue_limit(const AppState& state);

// Waits in the GPU queue until the request's turn, within `cancel` (its time limit, its client
// leaving). Refusals, counted: a full queue is 429 "server queue full" with "Retry-After: 1";
// a queue closed by the server's stop is 503 "server is shutting down"; a cancelled wait is
// the 408 of a request whose answer nobody reads any more. An interactive request waits ahead
// of the standard ones and stops a standard generation that holds the queue.
common::Result<engine::Admitted, HttpResponse> wait_for_gpu(
    const AppState& state, const common::CancelFlag& cancel,
    engine::RequestPriority priority = engine::RequestPriority::standard);

}  // namespace tessel::server::admission
