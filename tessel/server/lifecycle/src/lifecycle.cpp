/*
 * Answers the load, unload and status requests for a single model. Each handler takes the id from
 * the route and works on the shared state it is handed: the registry for known models, the loaded
 * list for those in memory, and the error counters. Loading goes through body, registry, load and
 * then keep-alive, so a request that fails early changes no policy. The status handler copies what
 * it needs under a shared lock and builds its answer afterwards.
 */
#include "tessel/server/lifecycle/lifecycle.h"

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/json_write.h"
#include "common/log.h"
#include "slot_times.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/logged_json/logged_json.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel_server::openai::lifecycle";

// The load route's optional body.
struct LoadBody {
  std::optional<int64_t> keep_alive;  // seconds; negative pins, 0 unloads once idle
};

}  // namespace
}  // namespace tessel::server

namespace common::json {

// This specialization has to be declared before parse_load_body, whose read_json<LoadBody> call
// uses it.
template <>
const Record<tessel::server::LoadBody>& json_record<tessel::server::LoadBody>() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const auto record =
      Record<tessel::server::LoadBody>("LoadBody").optional("keep_alive", &tessel::server::LoadBody::keep_alive);
  return record;
}

}  // namespace common::json

namespace tessel::server {
namespace {

// The ordered JSON type keeps the fields in the order they were inserted.
HttpResponse json_answer(int status, const nlohmann::ordered_json& body) {
  HttpResponse res;
  res.status = status;
  res.content_type = "application/json";
  res.body = common::json::dump(body);
  return res;
}

HttpResponse model_not_found(const AppState& state, const std::string& id) {
  // A model the registry knows but refused is not reported as missing: the client gets 503 with
  // the reason, and it counts as an upstream error instead of a not-found one.
  if (const std::string* refusal = state.registry->refusal(id)) {
    state.errors->add(ApiError::Upstream);
    return error_response(503, "service_unavailable", refused_model_message(id, *refusal));
  }
  state.errors->add(ApiError::NotFound);
  return error_response(404, "model_not_found", "model '" + echoed(id) + "' not found in registry");
}

// Negative values are handled first, so the cast to unsigned sees only positive seconds. For
// example, -1 pins, 0 unloads after use and 300 gives Idle(300s).
KeepAlivePolicy policy_of(int64_t seconds) {
  if (seconds < 0) return KeepAlivePolicy::pin();
  if (seconds == 0) return KeepAlivePolicy::unload_after();
  return KeepAlivePolicy::idle(static_cast<uint64_t>(seconds));
}

common::json::JsonResult<LoadBody> parse_load_body(std::string_view text) {
  return common::json::read_json<LoadBody>(text);
}

}  // namespace

HttpResponse load_model(AppState state, RouteRequest& request) {
  const std::string& id = request.params.at(0);
  // Without a Content-Type the body is not read at all.
  std::optional<LoadBody> body;
  if (request.http.header("content-type")) {
    auto extracted = LoggedJson<LoadBody>::from_request(request.http, parse_load_body);
    // The error held here is already a complete HTTP response and is returned as it stands. Since
    // this precedes the registry lookup, a bad body is answered before an unknown id.
    if (!extracted.ok()) return std::move(extracted).error();
    body = std::move(extracted)->value;
  }
  if (!state.registry->get(id)) return model_not_found(state, id);

  auto ensured = state.ensure_loaded(id);
  if (!ensured.ok()) {
    common::log(common::LogLevel::Error, kTarget, "load: failed", {{"model_id", id}, {"error", ensured.error()}});
    state.errors->add(ApiError::Upstream);
    return error_response(503, "service_unavailable", ensured.error());
  }
  // Otherwise the lease would live until the handler returns and span the keep-alive change below.
  ensured->lease.reset();  // no generation follows
  common::log(common::LogLevel::Info, kTarget, "load: model ready in slot", {{"model_id", id}});

  // Two things can be absent, the body and the field in it; in both cases the model's policy is
  // left alone.
  if (body && body->keep_alive) {
    KeepAlivePolicy policy = policy_of(*body->keep_alive);
    common::log(common::LogLevel::Info, kTarget, "load: applying per-request keep_alive override",
                {{"model_id", id}, {"policy", policy.debug()}, {"ttl_secs", std::to_string(policy.whole_seconds())}});
    // A model unloaded meanwhile keeps nothing of it; the load still succeeded.
    state.set_keep_alive(id, policy);
  }
  return json_answer(200, {{"ok", true}, {"model", id}});
}

HttpResponse unload_model(AppState state, RouteRequest& request) {
  const std::string& id = request.params.at(0);
  // The registry is not consulted, so an unknown id and a known model that is not loaded get the
  // same 404. That answer has its own {"ok": false} shape and does not add to the error counters.
  if (!state.unload_with_reason(id, UnloadReason::Explicit)) {
    common::log(common::LogLevel::Info, kTarget, "unload: model was not loaded", {{"model_id", id}});
    return json_answer(404, {{"ok", false}, {"message", "model '" + echoed(id) + "' is not loaded"}});
  }
  common::log(common::LogLevel::Info, kTarget, "unload: model evicted from slot", {{"model_id", id}});
  return json_answer(200, {{"ok", true}});
}

HttpResponse model_status(AppState state, RouteRequest& request) {
  const std::string& id = request.params.at(0);
  if (!state.registry->get(id)) return model_not_found(state, id);
  const uint64_t now_unix = lifecycle::unix_now();
  // Stays empty when no slot has this id, which is how the answer below tells "not loaded" from
  // loaded.
  std::optional<lifecycle::SlotTimes> times;
  {
    // A shared lock is enough for reading and lets other readers in; it ends with this block,
    // before any JSON is built.
    std::shared_lock lock(state.loaded_models->lock);
    const auto now = state.clock->now();
    for (const LoadedModel& slot : state.loaded_models->models) {
      if (slot.id == id) {
        times = lifecycle::slot_times(slot, now, now_unix);
        break;
      }
    }
  }
  nlohmann::ordered_json body;
  body["id"] = id;
  body["loaded"] = times.has_value();
  // Unloaded models keep the field with a null value. Both branches are spelled out as JSON values
  // because the conditional needs one common type.
  body["loaded_at"] = times ? nlohmann::ordered_json(times->loaded_at) : nlohmann::ordered_json(nullptr);
  body["last_used"] = times ? nlohmann::ordered_json(times->last_used) : nlohmann::ordered_json(nullptr);
  body["idle_secs"] = times ? nlohmann::ordered_json(times->idle_secs) : nlohmann::ordered_json(nullptr);
  return json_answer(200, body);
}

}  // namespace tessel::server
