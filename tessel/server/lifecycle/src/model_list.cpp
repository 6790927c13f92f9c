#include <map>

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "slot_times.h"
#include "tessel/server/lifecycle/lifecycle.h"

namespace tessel::server {

HttpResponse list_models(AppState state, RouteRequest&) {
  const uint64_t now_unix = lifecycle::unix_now();
  std::map<std::string, lifecycle::SlotTimes, std::less<>> loaded;
  {
    // Only ids and times are copied under the lock; a model being loaded is not in the list yet.
    std::shared_lock lock(state.loaded_models->lock);
    const auto now = state.clock->now();
    for (const LoadedModel& slot : state.loaded_models->models)
      loaded.insert_or_assign(slot.id, lifecycle::slot_times(slot, now, now_unix));
  }
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const ModelEntry* entry : state.registry->list()) {
    nlohmann::ordered_json model;
    model["id"] = entry->id;
    model["object"] = "model";
    model["created"] = 0;
    model["owned_by"] = "tessel";
    auto times = loaded.find(entry->id);
    model["loaded"] = times != loaded.end();
    if (times != loaded.end()) {
      model["loaded_at"] = times->second.loaded_at;
      model["last_used"] = times->second.last_used;
    }
    data.push_back(std::move(model));
  }
  nlohmann::ordered_json body;
  body["object"] = "list";
  body["data"] = std::move(data);
  HttpResponse res;
  res.content_type = "application/json";
  res.body = common::json::dump(body);
  return res;
}

}  // namespace tessel::server
