#pragma once
// Joins a family's process-wide prompt cache to the shared text generation driver: the look-up
// under the family's reuse rules, the snapshot push and the last-generation KV byte figure.

#include <functional>

#include "tessel/models/prompt_cache/prompt_cache.h"
#include "tessel/models/text_generation/generate.h"

namespace tessel::models {

// What a family logs once its snapshot was admitted.
struct SavedSnapshot {
  size_t prompt_len = 0;
  uint32_t token = 0;
  bool resumed = false;  // the run continued a stored prefix
  PromptCacheStats stats;  // after the push
  size_t n_slots = 0;
};
using SavedSnapshotLog = std::function<void(const SavedSnapshot&)>;

// Binds the cache of `family.family` (see family_prompt_cache.h), whose snapshots are scoped by
// model_key. saved_log: the family's record of an admitted snapshot; by default the shared
// miss-path record.
void bind_prompt_cache(TextFamily& family, uint64_t model_key, SavedSnapshotLog saved_log = {});

}  // namespace tessel::models
