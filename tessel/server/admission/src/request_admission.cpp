/*
 * Puts the admission controller and the GPU queue in front of a request and turns their refusals
 * into HTTP responses. check_request_admission refuses on predicted time, before any queueing;
 * wait_for_gpu then waits for a turn, within a depth that the controller may have moved.
 */
#include "tessel/server/admission/request_admission.h"

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/admission/controller.h"
#include "tessel/server/http/errors.h"

namespace tessel::server::admission {

HttpResponse refusal_response() {
  HttpResponse res = error_response(503, "admission_sla_exceeded",
                                    "request rejected: predicted TTFT exceeds SLA threshold; retry after backoff");
  res.headers.push_back({"Retry-After", "5"});
  return res;
}

std::optional<HttpResponse> check_request_admission(const AppState& state, uint64_t prompt_tokens,
                                                    uint64_t current_kv_bytes, uint64_t max_tokens,
                                                    std::string_view log_message) {
  // Without a controller each request passes, and gpu_queue_limit uses the configured bound.
  if (!state.admission) return std::nullopt;
  const auto refusal = state.admission->check_admission(prompt_tokens, current_kv_bytes, max_tokens);
  if (!refusal) return std::nullopt;
  // Counted and logged here, once per refusal, so callers just return the response.
  state.errors->add(ApiError::AdmissionSla503);
  common::log(common::LogLevel::Warn, "tessel_server::admission", std::string(log_message),
              {{"reason", std::string(as_str(*refusal))},
               {"prompt_tokens", std::to_string(prompt_tokens)},
               {"current_kv_bytes", std::to_string(current_kv_bytes)}});
  return refusal_response();
}

// The figure is a feature for the estimate. With two or more models loaded there is no single
// cache to report, so it is 0, the same as with none.
uint64_t current_kv_bytes(const AppState& state) {
  auto generators = state.loaded_models->generators();
  if (generators.size() >= 2) {
    COMMON_LOG(common::LogLevel::Debug, "tessel_server::admission",
               "admission: multi-model (" + std::to_string(generators.size()) + " slots); skipping per-model kv_bytes");
    return 0;
  }
  return generators.empty() ? 0 : generators.front().second->kv_cache_bytes();
}

uint64_t gpu_queue_limit(const AppState& state) {
  return state.admission ? state.admission->queue_depth() : state.max_queue_depth;
}

common::Result<engine::Admitted, HttpResponse> wait_for_gpu(const AppState& state, const common::CancelFlag& cancel,
                                                            engine::RequestPriority priority) {
  // The limit is read once, on entry; a later depth change applies to later requests. The wait has
  // no deadline and ends early through cancel.
  auto admitted = engine::admit_request(*state.gpu_queue, state.in_flight, gpu_queue_limit(state),
                                        async::Wait::forever().or_cancelled(cancel), priority);
  if (admitted.ok()) return std::move(admitted).value();
  switch (admitted.error()) {
    case engine::AdmitRefusal::QueueFull: {
      state.errors->add(ApiError::RateLimit);
      HttpResponse res = error_response(429, "rate_limit_error", "server queue full");
      // A full queue asks for a retry after 1 second, where a predicted overrun asks for 5.
      res.set_header("Retry-After", "1");
      return common::fail(std::move(res));
    }
    case engine::AdmitRefusal::Closed:
      state.errors->add(ApiError::Upstream);
      return common::fail(error_response(503, "service_unavailable", "server is shutting down"));
    case engine::AdmitRefusal::TimedOut:
    // Neither case adds to state.errors; both leave the switch for the 408 below.
    case engine::AdmitRefusal::Cancelled: break;
  }
  return common::fail(error_response(408, "timeout", "request left the GPU queue before its turn"));
}

}  // namespace tessel::server::admission
