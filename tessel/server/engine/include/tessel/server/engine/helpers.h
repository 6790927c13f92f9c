#pragma once
// The KV cache type decisions of the engine (at load, per request, and the automatic choice by
// prompt length), the label under which a cache type is reported, and the timestamp text of
// metric events.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/loader/config.h"

namespace tessel::server::engine {

using kv_quant::KvQuant;

// "auto" (any letter case, white space trimmed) gives nothing: the engine chooses. "mixed"
// (any case) gives 8-bit K and 4-bit V in groups of 64. Anything else is read by the cache-type
// grammar; its message is the error.
common::Result<std::optional<KvQuant>, std::string> parse_request_kv_quant(std::string_view text);

struct LoadKvQuant {
  KvQuant kv_quant;
  bool is_explicit = false;  // requested rather than taken from the per-architecture default
};

// The requested type unchanged, or the per-architecture default for the model's config.json.
LoadKvQuant resolve_kv_quant_for_load(const loader::ModelConfig& config, const std::optional<KvQuant>& requested,
                                      std::string_view model_id);

// One band of the automatic choice by prompt length: prompts up to `max_prompt_len` tokens.
struct AutoKvBand {
  uint64_t max_prompt_len;
  KvQuant kv_quant;
};

// The bands, shortest prompts first. No band uses more memory per token than the band before
// it, and a conversation that grows past 8,192 tokens keeps its cache type (a change would
// change the prompt-cache key and evict its snapshot).
std::span<const AutoKvBand> auto_kv_bands();
KvQuant auto_kv_quant_for_prompt(uint64_t prompt_len);

// The cache type as metrics report it: "auto" for none, "mixed" and "rot_k" without their
// parameters, every other type by its canonical text.
std::string kv_quant_label(const std::optional<KvQuant>& kv_quant);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string spsc_ts();

// An optional count as the load records print it: "Some(n)", or "None".
template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace tessel::server::engine
