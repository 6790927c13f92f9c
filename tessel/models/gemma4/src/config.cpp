/*
 * Turns the loaded config.json into the settings the Gemma 4 text model is built from, filling
 * absent keys with defaults, and works out which layer's keys and values each layer attends over.
 * Parsing fails only when the text section is absent; inconsistent values pass through it and are
 * caught by check_buildable, so that check belongs between parsing and building. The check runs
 * the same layer mapping that build_previous_kvs returns, and reads a shared layer mapped to
 * itself as having no source.
 */
#include "tessel/models/gemma4/config.h"

#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::gemma4 {
namespace {

using loader::Json;

// Floats such as 32.0, strings and negative integers give nothing, so callers use their fallback.
// The unsigned case is read first so that values above the int64_t maximum survive.
std::optional<uint64_t> count_of(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  const int64_t s = v.get<int64_t>();
  return s < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(s));
}

// rope_parameters.<member>.<key> as f32 when every step is an object and the key a number.
float rope_number(const loader::TextConfig& t, const char* member, const char* key, float fallback) {
  // A missing or wrongly typed step at any depth gives the fallback rather than an error. Integers
  // count as numbers, so 10000 and 10000.0 read the same.
  const Json* block = t.extra("rope_parameters");
  if (block == nullptr || !block->is_object()) return fallback;
  auto m = block->find(member);
  if (m == block->end() || !m->is_object()) return fallback;
  auto v = m->find(key);
  if (v == m->end() || !v->is_number()) return fallback;
  return static_cast<float>(v->get<double>());
}

// Members of the raw quantization object named after tensor prefixes, each an object.
std::map<std::string, layers::QuantParams> override_members(const Json& raw, uint32_t group_size, uint32_t bits) {
  std::map<std::string, layers::QuantParams> out;
  for (const auto& [name, value] : raw.items()) {
    // These keys belong to the quantization object itself. "tensor_overrides" has to be named here
    // because, if it held an object, the test below would let it through as a tensor prefix.
    if (name == "bits" || name == "mode" || name == "group_size" || name == "tensor_overrides") continue;
    if (!value.is_object()) continue;
    layers::QuantParams p;
    // Unlike the two numbers below, an absent mode is not inherited from the model-wide settings;
    // the field keeps its initial value.
    if (auto mode = value.find("mode"); mode != value.end() && mode->is_string()) p.mode = mode->get<std::string>();
    auto gs = value.find("group_size");
    // An absent or unusable number takes the model-wide value: {"bits": 8} in a model with group
    // size 64 and 4 bits gives group size 64 and 8 bits.
    p.group_size = static_cast<int32_t>(gs != value.end() ? count_of(*gs).value_or(group_size) : group_size);
    auto b = value.find("bits");
    p.bits = static_cast<int32_t>(b != value.end() ? count_of(*b).value_or(bits) : bits);
    out[name] = std::move(p);
  }
  return out;
}

}  // namespace

Result<Gemma4TextConfig> Gemma4TextConfig::from_model_config(const loader::ModelConfig& config,
                                                             const loader::Json* raw_quantization) {
  using namespace config_keys;
  if (!config.text_config) return common::fail(Error::config("gemma4: missing text_config in config.json"));
  const loader::TextConfig& t = *config.text_config;
  Gemma4TextConfig c;
  if (config.quantization) {
    // "affine" applies only when a quantization section exists but names no mode; without a
    // section the config's initial values stay.
    c.quant_mode = config.quantization->mode.value_or("affine");
    c.group_size = config.quantization->group_size;
    c.bits = config.quantization->bits;
  }
  c.num_hidden_layers = t.num_hidden_layers.value_or(42);
  c.hidden_size = t.hidden_size.value_or(2560);
  c.num_attention_heads = t.num_attention_heads.value_or(8);
  c.num_key_value_heads = t.num_key_value_heads.value_or(2);
  c.sliding_window = t.sliding_window.value_or(512);
  c.max_position_embeddings = t.max_position_embeddings.value_or(0);
  // Falls back to the value resolved above, so num_key_value_heads must be set first.
  c.num_global_key_value_heads = optional_count(t, "num_global_key_value_heads").value_or(c.num_key_value_heads);
  c.head_dim = optional_count(t, "head_dim").value_or(256);
  c.global_head_dim = optional_count(t, "global_head_dim").value_or(512);
  c.intermediate_size = optional_count(t, "intermediate_size").value_or(10240);
  c.vocab_size = optional_count(t, "vocab_size").value_or(262144);
  // The default of 18 assumes a deep model: a 12-layer config without this key is rejected by
  // check_buildable.
  c.num_kv_shared_layers = optional_count(t, "num_kv_shared_layers").value_or(18);
  c.hidden_size_per_layer_input = optional_count(t, "hidden_size_per_layer_input").value_or(0);
  c.num_experts = optional_count(t, "num_experts").value_or(0);
  c.top_k_experts = optional_count(t, "top_k_experts").value_or(0);
  c.moe_intermediate_size = optional_count(t, "moe_intermediate_size").value_or(0);
  c.rms_norm_eps = number_or(t, "rms_norm_eps", 1e-6f);
  c.final_logit_softcapping = number_or(t, "final_logit_softcapping", 30.0f);
  c.tie_word_embeddings = optional_bool(t, "tie_word_embeddings").value_or(true);
  c.attention_k_eq_v = optional_bool(t, "attention_k_eq_v").value_or(false);
  c.enable_moe_block = optional_bool(t, "enable_moe_block").value_or(false);
  // Without a list, every sixth layer (5, 11, ...) attends globally.
  c.layer_types = layers::layer_types_from(t.layer_types, c.num_hidden_layers, 6);
  c.rope_theta_sliding = rope_number(t, "sliding_attention", "rope_theta", 10000.0f);
  c.rope_theta_full = rope_number(t, "full_attention", "rope_theta", 1000000.0f);
  const float factor = rope_number(t, "full_attention", "partial_rotary_factor", 0.25f);
  // Needs global_head_dim already resolved. The product is truncated: 0.25 of a 512-wide head
  // rotates 128 dimensions. The factor is not range-checked here, so a negative one gives a
  // negative count.
  c.partial_rotary_dims = static_cast<int32_t>(factor * static_cast<float>(c.global_head_dim));
  // Must follow the model-wide group size and bits, which the overrides inherit.
  if (raw_quantization != nullptr && raw_quantization->is_object()) {
    c.quant_overrides = override_members(*raw_quantization, c.group_size, c.bits);
  }
  return c;
}

Result<void> Gemma4TextConfig::check_buildable() const {
  // A longer list is accepted and its extra entries ignored; a shorter one would let the lookups
  // by layer index below run off its end.
  if (layer_types.size() < num_hidden_layers) {
    return common::fail(Error::config("gemma4: layer_types lists " + std::to_string(layer_types.size()) +
                                      " layers but num_hidden_layers is " + std::to_string(num_hidden_layers)));
  }
  // Also keeps the unsigned subtraction that starts the loop below from wrapping.
  if (num_kv_shared_layers > num_hidden_layers) {
    return common::fail(Error::config("gemma4: num_kv_shared_layers " + std::to_string(num_kv_shared_layers) +
                                      " exceeds num_hidden_layers " + std::to_string(num_hidden_layers)));
  }
  // Catches factors below 0 or above 1: 1.5 of a 512-wide head would ask for 768 dimensions.
  if (partial_rotary_dims < 0 || static_cast<uint64_t>(partial_rotary_dims) > global_head_dim) {
    return common::fail(Error::config("gemma4: partial_rotary_factor gives " + std::to_string(partial_rotary_dims) +
                                      " rotated dimensions for a head of " + std::to_string(global_head_dim)));
  }
  // A shared layer with no earlier layer of its kind would attend over keys nobody wrote.
  const auto previous = build_previous_kvs(*this);
  // Only the shared tail is checked, since the layers before it map to themselves by design. With
  // six layers, the last one full and two shared, layer 5 finds no full layer among 0 to 3 and is
  // refused.
  for (size_t i = num_hidden_layers - num_kv_shared_layers; i < num_hidden_layers; ++i) {
    if (previous[i] == i) {
      return common::fail(Error::config("gemma4: num_kv_shared_layers " + std::to_string(num_kv_shared_layers) +
                                        " leaves layer " + std::to_string(i) + " (" +
                                        std::string(layers::layer_type_debug(layer_types[i])) +
                                        ") without an earlier layer of its type to share"));
    }
  }
  return {};
}

// Entry i is the layer whose keys and values layer i uses. Layers before the shared tail keep
// their own index; a tail layer takes the last earlier unshared layer of its kind. With 42 layers,
// 18 shared and every sixth full, sliding layers from 24 on use layer 22 and full ones use layer
// 23.
std::vector<size_t> build_previous_kvs(const Gemma4TextConfig& config) {
  const size_t n = config.num_hidden_layers;
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  const size_t k = config.num_kv_shared_layers;
  // Guards n - k against wrapping when this is called on an unchecked config.
  if (k == 0 || k > n) return out;
  const size_t first = n - k;
  std::optional<size_t> last_sliding, last_full;
  // Stops before the tail so that a shared layer can't become a source.
  for (size_t i = 0; i < first && i < config.layer_types.size(); ++i) {
    (config.layer_types[i] == LayerType::FullAttention ? last_full : last_sliding) = i;
  }
  for (size_t i = first; i < n && i < config.layer_types.size(); ++i) {
    const auto& source = config.layer_types[i] == LayerType::FullAttention ? last_full : last_sliding;
    // With no source the layer keeps its own index, which check_buildable relies on to detect the
    // gap.
    if (source) out[i] = *source;
  }
  return out;
}

}  // namespace tessel::models::gemma4
