#pragma once
// Small steps on the loaded-model list, always taken under its lock.

#include <string_view>
#include <vector>

#include "tessel/server/app_state/app_state.h"

namespace tessel::server::slots {

inline constexpr const char* kTarget = "tessel_server::state";
inline constexpr size_t npos = static_cast<size_t>(-1);

// The first slot with exactly this id, or npos.
inline size_t find_slot(const std::vector<LoadedModel>& models, std::string_view id) {
  for (size_t i = 0; i < models.size(); ++i)
    if (models[i].id == id) return i;
  return npos;
}

// Takes the slot out; the last slot moves into its place.
inline LoadedModel take_slot(std::vector<LoadedModel>& models, size_t index) {
  LoadedModel slot = std::move(models[index]);
  if (index + 1 != models.size()) models[index] = std::move(models.back());
  models.pop_back();
  return slot;
}

}  // namespace tessel::server::slots
