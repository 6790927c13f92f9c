#pragma once
// The config.json names the dense decoder runs, one row each: the words that name the checkpoint
// in events and errors, where its per-layer options come from (q, k and v biases, which layers
// rotate), and the config keys it accepts beyond the ones every row shares (kSharedKeys). A
// folder whose config.json carries any other key is refused at load naming it: a key that changes
// what a checkpoint computes is either read (honoured, or refused for a value the decoder cannot
// run) or the folder does not load, never run without it. Keys that cannot change the
// computation (ids, dtypes, versions, settings of training or of other runtimes) are listed as
// ignored on purpose.
//
// A new Llama-like name is one row here and its name in the family row (tessel/models/family);
// the coverage check below fails to compile until both agree. An option no row has yet is a field
// here, its reader in config.cpp and its use in the layer.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/enum_rows.h"
#include "tessel/models/family/family.h"

namespace tessel::models::dense {

// Which bias tensors the q, k and v projections take.
enum class Biases : uint8_t {
  AsStored,           // each projection's ".bias" where the folder has one (Qwen2 always biases them)
  ByAttentionBias,    // none unless "attention_bias" (which would also bias o_proj: refused) says so
};

// Which layers rotate their queries and keys.
enum class RopeLayers : uint8_t {
  All,
  // "no_rope_layers" lists 1 (rotates) or 0 per layer; without the list every
  // "no_rope_layer_interval"-th layer (default 4) does not rotate.
  NoRopeLayers,
};

// What the decoder does with a config key it accepts.
enum class KeyUse : uint8_t {
  Read,     // honoured, or the folder refused for a value the decoder cannot run
  Ignored,  // cannot change what the decoder computes
};

struct ConfigKey {
  std::string_view name;
  KeyUse use;
};

struct Variant {
  common::Required<std::string_view> architecture;  // config.json's name
  common::Required<std::string_view> word;          // "llama", as errors and events name the checkpoint
  common::Required<std::string_view> title;         // "Llama", as the loader's events name it
  common::Required<Biases> biases;
  common::Required<RopeLayers> rope_layers;
  // The keys this name accepts beyond kSharedKeys.
  common::Required<std::span<const ConfigKey>> keys;
};

// The keys every dense name accepts.
inline constexpr ConfigKey kSharedKeys[] = {
    // The sizes and settings the decoder reads.
    {"architectures", KeyUse::Read},
    {"hidden_size", KeyUse::Read},
    {"num_hidden_layers", KeyUse::Read},
    {"intermediate_size", KeyUse::Read},
    {"num_attention_heads", KeyUse::Read},
    {"num_key_value_heads", KeyUse::Read},
    {"vocab_size", KeyUse::Read},
    {"head_dim", KeyUse::Read},  // else hidden_size / num_attention_heads
    {"rms_norm_eps", KeyUse::Read},
    {"rope_theta", KeyUse::Read},
    {"tie_word_embeddings", KeyUse::Read},
    {"max_position_embeddings", KeyUse::Read},
    {"quantization", KeyUse::Read},
    {"quantization_config", KeyUse::Read},  // only as the copy of "quantization" converters write
    {"hidden_act", KeyUse::Read},           // silu only
    {"rope_scaling", KeyUse::Read},         // null only
    {"use_sliding_window", KeyUse::Read},   // false only, and then the two below say nothing
    {"sliding_window", KeyUse::Read},
    {"max_window_layers", KeyUse::Read},
    {"layer_types", KeyUse::Read},  // full_attention only
    // Facts for other readers: the tokenizer and the server read the ids, the registry the dtype.
    {"model_type", KeyUse::Ignored},
    {"torch_dtype", KeyUse::Ignored},
    {"dtype", KeyUse::Ignored},
    {"transformers_version", KeyUse::Ignored},
    {"bos_token_id", KeyUse::Ignored},
    {"eos_token_id", KeyUse::Ignored},
    {"pad_token_id", KeyUse::Ignored},
    {"use_cache", KeyUse::Ignored},
    // Training only: initial weights, dropout (off at inference), how the products were split
    // across devices (the same values).
    {"initializer_range", KeyUse::Ignored},
    {"attention_dropout", KeyUse::Ignored},
    {"pretraining_tp", KeyUse::Ignored},
    // Marks the training framework leaves in Llama checkpoints, which transformers does not read
    // either, and another runtime's settings.
    {"is_llama_config", KeyUse::Ignored},
    {"rope_interleaved", KeyUse::Ignored},
    {"transformers.js_config", KeyUse::Ignored},
};

namespace keys {
// Qwen2 biases q, k and v whatever the key says; tessel's own folders of Llama checkpoints in the
// Qwen2 layout carry it too.
inline constexpr ConfigKey kQwen2[] = {{"attention_bias", KeyUse::Ignored}};
// Both true are refused: attention_bias also biases o_proj, mlp_bias the feed-forward.
inline constexpr ConfigKey kLlama[] = {{"attention_bias", KeyUse::Read}, {"mlp_bias", KeyUse::Read}};
inline constexpr ConfigKey kSmolLM3[] = {{"attention_bias", KeyUse::Read},
                                         {"mlp_bias", KeyUse::Read},
                                         {"no_rope_layers", KeyUse::Read},
                                         {"no_rope_layer_interval", KeyUse::Read}};
}  // namespace keys

inline constexpr Variant kVariants[] = {
    {.architecture = "Qwen2ForCausalLM", .word = "qwen2", .title = "Qwen2", .biases = Biases::AsStored,
     .rope_layers = RopeLayers::All, .keys = std::span(keys::kQwen2)},
    {.architecture = "LlamaForCausalLM", .word = "llama", .title = "Llama", .biases = Biases::ByAttentionBias,
     .rope_layers = RopeLayers::All, .keys = std::span(keys::kLlama)},
    {.architecture = "SmolLM3ForCausalLM", .word = "smollm3", .title = "SmolLM3",
     .biases = Biases::ByAttentionBias, .rope_layers = RopeLayers::NoRopeLayers, .keys = std::span(keys::kSmolLM3)},
};

// The row of a config.json name; nothing for a name the dense decoder does not run.
constexpr const Variant* find_variant(std::string_view architecture) {
  for (const Variant& v : kVariants)
    if (*v.architecture == architecture) return &v;
  return nullptr;
}

// How the variant treats a key; nothing: the key is not one it accepts.
constexpr std::optional<KeyUse> key_use(const Variant& variant, std::string_view key) {
  for (const ConfigKey& k : *variant.keys)
    if (k.name == key) return k.use;
  for (const ConfigKey& k : kSharedKeys)
    if (k.name == key) return k.use;
  return std::nullopt;
}

namespace detail {
// Each key a name accepts is listed once, so how it is treated is never in doubt.
constexpr bool keys_listed_once() {
  for (const Variant& v : kVariants) {
    for (size_t i = 0; i < v.keys->size(); ++i) {
      for (size_t j = 0; j < i; ++j)
        if ((*v.keys)[i].name == (*v.keys)[j].name) return false;
      for (const ConfigKey& shared : kSharedKeys)
        if ((*v.keys)[i].name == shared.name) return false;
    }
  }
  for (size_t i = 0; i < std::size(kSharedKeys); ++i)
    for (size_t j = 0; j < i; ++j)
      if (kSharedKeys[i].name == kSharedKeys[j].name) return false;
  return true;
}
static_assert(keys_listed_once(), "a config key is listed twice for one name");

// The family row that loads this decoder names exactly the variants, in the same order.
constexpr bool variants_match_family_names() {
  const auto names = *family::row(family::Family::Qwen2).names;
  if (names.size() != std::size(kVariants)) return false;
  for (size_t i = 0; i < names.size(); ++i)
    if (*names[i].name != *kVariants[i].architecture) return false;
  return true;
}
}  // namespace detail
static_assert(detail::variants_match_family_names(),
              "kVariants holds one row per name of the dense decoder's family row, in its order");

}  // namespace tessel::models::dense
