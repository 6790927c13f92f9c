#pragma once
// Typed readers of config.json keys that every decoder family configuration shares.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"
#include "tessel/models/layers/quant.h"

namespace tessel::models {

namespace config_keys {
// One raw value (null when absent): a non-negative JSON integer, any JSON number as f32, a JSON
// boolean; nothing for anything else.
std::optional<uint64_t> count_of(const loader::Json* v);
std::optional<float> number_of(const loader::Json* v);
std::optional<bool> bool_of(const loader::Json* v);
// The member `key` of a JSON object; null when `object` is not an object or has no such member.
const loader::Json* member(const loader::Json& object, std::string_view key);
// count_of and number_of of an object's member, else the fallback.
uint64_t count_or(const loader::Json& object, std::string_view key, uint64_t fallback);
float number_or(const loader::Json& object, std::string_view key, float fallback);

// A required non-negative JSON integer; anything else is Error::Config "{family}: missing {key}".
Result<uint64_t> required_count(const loader::ModelConfig& config, std::string_view family, std::string_view key);
// A non-negative JSON integer, or nothing.
std::optional<uint64_t> optional_count(const loader::ModelConfig& config, std::string_view key);
// Any JSON number as f32, else the fallback.
float number_or(const loader::ModelConfig& config, std::string_view key, float fallback);
// A JSON boolean, else the fallback.
bool bool_or(const loader::ModelConfig& config, std::string_view key, bool fallback);

// The same readers over the raw keys of a text_config block.
std::optional<uint64_t> optional_count(const loader::TextConfig& text, std::string_view key);
float number_or(const loader::TextConfig& text, std::string_view key, float fallback);
std::optional<bool> optional_bool(const loader::TextConfig& text, std::string_view key);
// The quantization section's model-wide settings ("affine", 64, 8 without a section).
layers::QuantParams model_wide_quant(const loader::ModelConfig& config);
// The section's per-tensor overrides; an override without a mode of its own keeps the
// model-wide mode.
std::map<std::string, layers::QuantParams> quant_overrides(const loader::ModelConfig& config);

// The sizes and defaults every decoder family configuration reads alike, required counts in this
// order (the first missing one is the error). Config: a family configuration with these fields.
template <typename Config>
Result<void> read_decoder_basics(const loader::ModelConfig& config, std::string_view family, Config& c) {
  c.hidden_size = TRY(required_count(config, family, "hidden_size"));
  c.num_hidden_layers = TRY(required_count(config, family, "num_hidden_layers"));
  c.intermediate_size = TRY(required_count(config, family, "intermediate_size"));
  c.num_attention_heads = TRY(required_count(config, family, "num_attention_heads"));
  c.num_key_value_heads = TRY(required_count(config, family, "num_key_value_heads"));
  c.vocab_size = TRY(required_count(config, family, "vocab_size"));
  c.rms_norm_eps = number_or(config, "rms_norm_eps", 1e-6f);
  c.rope_theta = number_or(config, "rope_theta", 1000000.0f);
  c.tie_word_embeddings = bool_or(config, "tie_word_embeddings", true);
  return {};
}
}  // namespace config_keys

}  // namespace tessel::models
