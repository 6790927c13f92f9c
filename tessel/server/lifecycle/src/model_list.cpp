/*
 * Builds the model list and the single-model answer from two sources: the registry says which
 * models exist, the loaded list says which are in memory and since when. The loaded times are
 * first copied into a map keyed by id, and each registry entry is then joined with it. Both
 * endpoints share that join, so an entry looks the same in either.
 */
#include <map>

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "slot_times.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/lifecycle/lifecycle.h"

namespace tessel::server {

namespace {

using LoadedTimes = std::map<std::string, lifecycle::SlotTimes, std::less<>>;

// Only ids and times are copied under the lock; a model being loaded is not in the list yet.
LoadedTimes loaded_times(const AppState& state) {
  // Read once, so the times of all slots are worked out from the same wall-clock second.
  const uint64_t now_unix = lifecycle::unix_now();
  LoadedTimes loaded;
  std::shared_lock lock(state.loaded_models->lock);
  const auto now = state.clock->now();
  for (const LoadedModel& slot : state.loaded_models->models)
    loaded.insert_or_assign(slot.id, lifecycle::slot_times(slot, now, now_unix));
  return loaded;
}

// The two time fields are left out for a model that is not loaded, unlike in the status answer,
// where they are null.
nlohmann::ordered_json model_object(const ModelEntry& entry, const LoadedTimes& loaded) {
  nlohmann::ordered_json model;
  model["id"] = entry.id;
  model["object"] = "model";
  model["created"] = 0;
  model["owned_by"] = "tessel";
  auto times = loaded.find(entry.id);
  model["loaded"] = times != loaded.end();
  if (times != loaded.end()) {
    model["loaded_at"] = times->second.loaded_at;
    model["last_used"] = times->second.last_used;
  }
  return model;
}

HttpResponse json_answer(const nlohmann::ordered_json& body) {
  HttpResponse res;
  res.content_type = "application/json";
  res.body = common::json::dump(body);
  return res;
}

}  // namespace

HttpResponse list_models(AppState state, RouteRequest&) {
  // Taken once before the loop, so all entries describe the same moment and the lock is not
  // retaken for each model.
  const LoadedTimes loaded = loaded_times(state);
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const ModelEntry* entry : state.registry->list()) data.push_back(model_object(*entry, loaded));
  nlohmann::ordered_json body;
  body["object"] = "list";
  body["data"] = std::move(data);
  return json_answer(body);
}

HttpResponse retrieve_model(AppState state, RouteRequest& request) {
  const std::string& id = request.params.at(0);
  const ModelEntry* entry = state.registry->get(id);
  // The refusal is looked up only when there is no usable entry, and it must come before the 404
  // below, or a refused model would be reported as unknown.
  if (entry == nullptr && state.registry->refusal(id)) {
    state.errors->add(ApiError::Upstream);
    return error_response(503, "service_unavailable", refused_model_message(id, *state.registry->refusal(id)));
  }
  if (entry == nullptr) {
    state.errors->add(ApiError::NotFound);
    return error_response(404, "model_not_found", "model '" + echoed(id) + "' not found in registry");
  }
  // By this point the entry is not null, so it can be dereferenced.
  return json_answer(model_object(*entry, loaded_times(state)));
}

}  // namespace tessel::server
