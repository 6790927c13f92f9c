#pragma once
// Attaching the SSD tier at model load: the namespace's maintenance, then the family's prompt
// cache gets a spiller and a hydrator. Never fails: every problem is logged and leaves the
// prompt cache RAM-only or spill-only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/array.h"

namespace tessel::models {

// What the loaded model adds to its layout figures.
struct LoadedModel {
  // The identity the family's prompt cache keys this model's snapshots by (a hydrated prefix
  // must carry it to be found); 0: the model id's.
  uint64_t identity_key = 0;
  uint64_t max_context = 0;  // position limit in tokens; 0: unknown
};

// arch: the first entry of the configuration's architecture list ("" when it has none). The
// hydrator refuses a block that does not fit the layer count, KV heads, head size or context.
void attach_at_load(std::string_view arch, std::string_view model_id, const std::optional<kv_quant::KvQuant>& quant,
                    uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim, mlx::Device device,
                    const LoadedModel& loaded = {});

// At a clean stop: every family's snapshots made in this run are written to the tier (those
// whose prefix is on disk already are kept as they are), most recently used first, for at most
// `limit`; the next start reads them back. Whether all were written in time. Without the tier,
// nothing to do.
bool persist_prompt_caches(std::chrono::milliseconds limit);

// The family a name attaches to, by its canonical architecture name; nothing for names
// without a prompt-cache family.
std::optional<std::string_view> ssd_family_of(std::string_view arch);

}  // namespace tessel::models
