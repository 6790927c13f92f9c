/*
 * Turns a parsed model configuration into a checked Qwen3_5MoeConfig. One KeySource answers the
 * key lookups of a conversion, either from the text_config object or from the extras of the
 * generic parse, without mixing the two. from_model_config reads the required sizes first because
 * the head size fallback divides by the head count, then fills the optional fields with their
 * defaults and takes the quantization from extract_quant. check_buildable runs last, once the
 * sizes it compares are in place.
 */
#include "tessel/models/qwen3_5_moe/config.h"

#include <cmath>
#include <string_view>

#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::qwen3_5_moe {
namespace {

using config_keys::bool_of;
using config_keys::count_of;
using config_keys::number_of;

// The top-level keys the generic configuration holds as typed fields: never among its extras.
bool typed_at_top_level(std::string_view key) {
  for (std::string_view typed : {"hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                                 "max_position_embeddings", "quantization", "quantization_config", "text_config"}) {
    if (key == typed) return true;
  }
  return false;
}

// The keys of one source: a text_config object, or the generic parse's top-level extras.
class KeySource {
 public:
  // A text_config that is present but not an object counts as absent, so the lookups need to test
  // only for null. Both arguments are kept by reference or pointer and must outlive this object.
  KeySource(const loader::ModelConfig& config, const loader::Json* text_config)
      : config_(config), text_(text_config != nullptr && text_config->is_object() ? text_config : nullptr) {}

  const loader::Json* get(std::string_view key) const {
    if (text_ == nullptr) return typed_at_top_level(key) ? nullptr : config_.extra(key);
    // A key absent from text_config is reported as absent even if the top level carries it; there
    // is no second lookup in the extras.
    auto it = text_->find(key);
    return it == text_->end() ? nullptr : &*it;
  }
  Result<uint64_t> required(std::string_view key) const {
    auto v = count_of(get(key));
    // A key that is present but that count_of cannot turn into a count gets this same message.
    if (!v) return common::fail(Error::config("qwen3_5_moe: missing " + std::string(key)));
    return *v;
  }
  uint64_t count_or(std::string_view key, uint64_t fallback) const { return count_of(get(key)).value_or(fallback); }
  bool bool_or(std::string_view key, bool fallback) const { return bool_of(get(key)).value_or(fallback); }

 private:
  const loader::ModelConfig& config_;
  const loader::Json* text_;
};

// A number as the configuration's double (number_of narrows to f32, which would move 0.3).
std::optional<double> double_of(const loader::Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

Error refuse(std::string text) { return Error::config("qwen3_5_moe: " + std::move(text)); }

// Sizes that would divide by zero or break the gated-delta kernel's contract.
Result<void> check_buildable(const Qwen3_5MoeConfig& c) {
  // Zero is refused before the early return below, so it fails even for a model with no layers.
  if (c.full_attention_interval == 0) return common::fail(refuse("full_attention_interval must be at least 1"));
  // An interval of 1 is taken to mean that no layer uses linear attention. The head sizes below
  // are then left unchecked.
  const bool any_linear = c.full_attention_interval > 1 && c.num_hidden_layers > 0;
  if (!any_linear) return {};
  if (c.linear_key_head_dim % 32 != 0) {
    return common::fail(refuse("linear_key_head_dim must be a multiple of 32, got " +
                               std::to_string(c.linear_key_head_dim)));
  }
  // The zero test comes first because the remainder would divide by it. The defaults of 64 value
  // heads and 16 key heads pass with 4 value heads per key head; 64 and 24 leave a remainder of 16
  // and are refused.
  if (c.linear_num_key_heads == 0 || c.linear_num_value_heads % c.linear_num_key_heads != 0) {
    return common::fail(refuse("linear_num_value_heads (" + std::to_string(c.linear_num_value_heads) +
                               ") must be a multiple of linear_num_key_heads (" +
                               std::to_string(c.linear_num_key_heads) + ")"));
  }
  return {};
}

}  // namespace

std::pair<layers::QuantParams, std::map<std::string, layers::QuantParams>> extract_quant(
    const loader::ModelConfig& config, const loader::Json* quantization) {
  const layers::QuantParams defaults = config_keys::model_wide_quant(config);
  std::map<std::string, layers::QuantParams> overrides;
  // Without a quantization object the model-wide parameters still come from config and the map is
  // empty; the Paro loader relies on this by passing null.
  if (quantization == nullptr || !quantization->is_object()) return {defaults, overrides};
  for (const auto& [key, value] : quantization->items()) {
    // These keys are not names of tensors to override. tensor_overrides needs the explicit skip,
    // since as an object it would pass the next test and become an entry of its own.
    if (key == "bits" || key == "mode" || key == "group_size" || key == "tensor_overrides") continue;
    if (!value.is_object()) continue;
    auto member = [&](const char* name) -> const loader::Json* {
      auto it = value.find(name);
      return it == value.end() ? nullptr : &*it;
    };
    layers::QuantParams p;
    const auto group = count_of(member("group_size"));
    const auto bits = count_of(member("bits"));
    // Each absent size is inherited on its own: an entry giving only 8 bits under defaults of 4
    // bits and group size 64 becomes 8 bits with group size 64. The mode further down is not
    // inherited from the defaults.
    p.group_size = group ? static_cast<int32_t>(static_cast<uint32_t>(*group)) : defaults.group_size;
    p.bits = bits ? static_cast<int32_t>(static_cast<uint32_t>(*bits)) : defaults.bits;
    const loader::Json* mode = member("mode");
    p.mode = mode != nullptr && mode->is_string() ? mode->get<std::string>() : "";
    overrides[key] = std::move(p);
  }
  return {defaults, overrides};
}

Result<Qwen3_5MoeConfig> Qwen3_5MoeConfig::from_model_config(const loader::ModelConfig& config,
                                                             const loader::Json* quantization,
                                                             const loader::Json* text_config) {
  const KeySource keys(config, text_config);
  Qwen3_5MoeConfig c;
  c.hidden_size = TRY(keys.required("hidden_size"));
  c.num_hidden_layers = TRY(keys.required("num_hidden_layers"));
  c.num_attention_heads = TRY(keys.required("num_attention_heads"));
  c.num_key_value_heads = TRY(keys.required("num_key_value_heads"));
  // The head size fallback divides by the head count, so a zero count is refused even when
  // head_dim is given.
  if (c.num_attention_heads == 0) return common::fail(refuse("num_attention_heads must be at least 1"));
  c.head_dim = keys.count_or("head_dim", c.hidden_size / c.num_attention_heads);
  c.vocab_size = TRY(keys.required("vocab_size"));

  // When the key gives no number, the initial value in the struct stays; rope_theta below is
  // handled the same way.
  if (auto eps = number_of(keys.get("rms_norm_eps"))) c.rms_norm_eps = *eps;
  c.tie_word_embeddings = keys.bool_or("tie_word_embeddings", false);
  c.full_attention_interval = keys.count_or("full_attention_interval", 4);
  c.num_experts = keys.count_or("num_experts", 0);
  c.num_experts_per_tok = keys.count_or("num_experts_per_tok", 1);
  // Kept only as the fallback for the two expert sizes below, and not stored in the result.
  const uint64_t intermediate = keys.count_or("intermediate_size", 0);
  c.moe_intermediate_size = keys.count_or("moe_intermediate_size", intermediate);
  c.shared_expert_intermediate_size = keys.count_or("shared_expert_intermediate_size", intermediate);
  c.norm_topk_prob = keys.bool_or("norm_topk_prob", true);
  c.linear_num_value_heads = keys.count_or("linear_num_value_heads", 64);
  c.linear_num_key_heads = keys.count_or("linear_num_key_heads", 16);
  c.linear_key_head_dim = keys.count_or("linear_key_head_dim", 128);
  c.linear_value_head_dim = keys.count_or("linear_value_head_dim", 128);
  c.linear_conv_kernel_dim = keys.count_or("linear_conv_kernel_dim", 4);

  double partial_rotary_factor = 0.25;
  if (const loader::Json* rope = keys.get("rope_parameters"); rope != nullptr && rope->is_object()) {
    if (auto it = rope->find("rope_theta"); it != rope->end()) {
      if (auto theta = number_of(&*it)) c.rope_theta = *theta;
    }
    if (auto it = rope->find("partial_rotary_factor"); it != rope->end()) {
      partial_rotary_factor = double_of(&*it).value_or(partial_rotary_factor);
    }
  }

  auto [quant, overrides] = extract_quant(config, quantization);
  c.quant = std::move(quant);
  c.quant_overrides = std::move(overrides);

  // The key source comes first, then the typed field of the generic parse's text_config; if
  // neither has a value the struct's initial one stays. Without a text_config object the first
  // lookup always gives null, because this key is among those typed at the top level.
  if (auto mpe = count_of(keys.get("max_position_embeddings"))) {
    c.max_position_embeddings = static_cast<uint32_t>(*mpe);
  } else if (config.text_config && config.text_config->max_position_embeddings) {
    c.max_position_embeddings = *config.text_config->max_position_embeddings;
  }

  // Halves round away from zero: 0.25 of a 10-wide head rotates 3 dimensions.
  const double rotated = std::round(partial_rotary_factor * static_cast<double>(c.head_dim));
  // Converting a negative double to an unsigned type is undefined, so a negative product becomes 0
  // here, as does a NaN. The default factor with a head size of 128 gives 32.
  c.rotary_dim = rotated > 0.0 ? static_cast<uint64_t>(rotated) : 0;
  TRY_VOID(check_buildable(c));
  return c;
}

}  // namespace tessel::models::qwen3_5_moe
