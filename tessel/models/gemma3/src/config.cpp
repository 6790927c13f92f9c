/*
 * Turns a model folder's config.json into two settings structs, one for the text decoder and one
 * for the vision tower. The text side works from an already parsed ModelConfig, while the vision
 * side reads and parses the file itself. Missing keys mostly take defaults, and failures are kept
 * for settings the later loading steps could not index or divide by. A folder without a vision
 * section is no error: the vision side answers an empty optional.
 */
#include "tessel/models/gemma3/config.h"

#include <cmath>

#include "common/json_strict.h"
#include "common/read_file.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::gemma3 {
namespace {

using Value = loader::Json;

// A non-negative JSON integer member of `object`, else the fallback.
uint64_t member_count(const Value& object, const char* key, uint64_t fallback) {
  // A float such as 896.0 does not count as an integer and takes the fallback, as a negative value
  // does. Unsigned values are read first, as uint64, so that those above the int64 range keep
  // their value.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t v = it->get<int64_t>();
  return v < 0 ? fallback : static_cast<uint64_t>(v);
}

// Integers are accepted as well as floats; the value is read as a double and then narrowed.
float member_number(const Value& object, const char* key, float fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  return static_cast<float>(it->get<double>());
}

}  // namespace

Result<Gemma3TextConfig> Gemma3TextConfig::from_model_config(const loader::ModelConfig& config) {
  using namespace config_keys;
  if (!config.text_config) return common::fail(Error::config("gemma3: missing text_config in config.json"));
  const loader::TextConfig& t = *config.text_config;
  Gemma3TextConfig c;
  c.num_hidden_layers = t.num_hidden_layers.value_or(34);
  c.hidden_size = t.hidden_size.value_or(2560);
  c.num_attention_heads = t.num_attention_heads.value_or(8);
  c.num_key_value_heads = t.num_key_value_heads.value_or(4);
  c.sliding_window = t.sliding_window.value_or(1024);
  c.max_position_embeddings = t.max_position_embeddings.value_or(0);
  c.head_dim = optional_count(t, "head_dim").value_or(256);
  c.intermediate_size = optional_count(t, "intermediate_size").value_or(10240);
  c.vocab_size = optional_count(t, "vocab_size").value_or(262208);
  c.rms_norm_eps = number_or(t, "rms_norm_eps", 1e-6f);
  // The underscored spelling wins whenever it is present, even when it holds nothing usable.
  if (t.extra("_sliding_window_pattern") != nullptr) {
    c.sliding_window_pattern = optional_count(t, "_sliding_window_pattern").value_or(6);
  } else {
    c.sliding_window_pattern = optional_count(t, "sliding_window_pattern").value_or(6);
  }
  // The scale is the inverse square root of the scalar, so 256 gives 0.0625. A missing or
  // non-numeric key leaves the struct's own default in place.
  if (const auto* v = t.extra("query_pre_attn_scalar"); v != nullptr && v->is_number()) {
    c.attn_scale = std::pow(static_cast<float>(v->get<double>()), -0.5f);
  }
  // Kept optional, because the loader treats an undeclared value differently from a declared
  // false.
  c.tie_word_embeddings = optional_bool(t, "tie_word_embeddings");
  // An absent, zero or negative cap leaves the option empty, and forward_h then returns the logits
  // without a softcap.
  if (const float cap = number_or(t, "final_logit_softcapping", 0.0f); cap > 0.0f) c.final_logit_softcapping = cap;

  // A pattern of 0 matters only when the layer types have to be derived from it; with an explicit
  // layer_types list it is ignored.
  if (!t.layer_types && c.num_hidden_layers > 0 && c.sliding_window_pattern == 0) {
    return common::fail(Error::config("gemma3: sliding_window_pattern must be at least 1"));
  }
  c.layer_types = layers::layer_types_from(t.layer_types, c.num_hidden_layers, c.sliding_window_pattern);
  // The loader indexes layer_types by layer number, so a short list would be read past its end. A
  // longer list is accepted and its extra entries stay unused.
  if (c.layer_types.size() < c.num_hidden_layers) {
    return common::fail(Error::config("gemma3: layer_types lists " + std::to_string(c.layer_types.size()) +
                                      " layers but num_hidden_layers is " + std::to_string(c.num_hidden_layers)));
  }
  c.rope_local_base_freq = number_or(t, "rope_local_base_freq", 10000.0f);
  c.rope_theta = number_or(t, "rope_theta", 1000000.0f);

  // The quantization block wins when both are present, and it is the one that brings per-tensor
  // overrides. In quantization_config the mode sits among the extras, and a missing group size or
  // bit count becomes 64 or 8.
  if (config.quantization) {
    const auto& q = *config.quantization;
    c.quant_mode = q.mode.value_or("affine");
    c.group_size = static_cast<int32_t>(q.group_size);
    c.bits = q.bits;
    c.quant_overrides = config_keys::quant_overrides(config);
  } else if (config.quantization_config) {
    const auto& q = *config.quantization_config;
    if (auto mode = q.extras.find("mode"); mode != q.extras.end() && mode->is_string()) {
      c.quant_mode = mode->get<std::string>();
    }
    c.group_size = static_cast<int32_t>(q.group_size.value_or(64));
    c.bits = q.bits.value_or(8);
  }
  return c;
}

Result<std::optional<Gemma3VisionConfig>> Gemma3VisionConfig::from_model_dir(const std::filesystem::path& model_dir) {
  const auto path = model_dir / "config.json";
  auto text = common::read_whole_file(path);
  if (!text) {
    return common::fail(Error::config("gemma3: cannot read " + path.string() + ": " + text.error().message()));
  }
  // When a key is repeated in the file, its last occurrence counts.
  auto parsed = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
  if (!parsed) {
    return common::fail(
        Error::config("gemma3: malformed config.json at " + path.string() + ": " + parsed.error().text()));
  }
  const Value& root = *parsed;
  auto vision = root.find("vision_config");
  if (!root.is_object() || vision == root.end() || !vision->is_object()) {
    return std::optional<Gemma3VisionConfig>();
  }
  const Value& v = *vision;
  Gemma3VisionConfig c;
  c.hidden_size = member_count(v, "hidden_size", 1152);
  c.intermediate_size = member_count(v, "intermediate_size", 4304);
  c.num_hidden_layers = member_count(v, "num_hidden_layers", 27);
  c.num_attention_heads = member_count(v, "num_attention_heads", 16);
  // Checked here, ahead of check_buildable, because the head width below divides by it.
  if (c.num_attention_heads == 0) {
    return common::fail(Error::config("gemma3: vision_config.num_attention_heads must be at least 1"));
  }
  // Integer division: 1152 over 16 heads gives 72. A remainder is dropped here without complaint,
  // and check_buildable refuses it later.
  c.head_dim = c.hidden_size / c.num_attention_heads;
  c.patch_size = member_count(v, "patch_size", 14);
  c.image_size = member_count(v, "image_size", 896);
  c.num_channels = member_count(v, "num_channels", 3);
  // The soft-token count is read from the root object, not from vision_config.
  c.mm_tokens_per_image = member_count(root, "mm_tokens_per_image", 256);
  auto text_config = root.find("text_config");
  // The fallback width equals the one the text settings use, so both sides agree when the key is
  // absent.
  c.text_hidden_size = text_config != root.end() && text_config->is_object()
                           ? member_count(*text_config, "hidden_size", 2560)
                           : 2560;
  c.layer_norm_eps = member_number(v, "layer_norm_eps", 1e-6f);
  c.post_layer_norm_eps = c.layer_norm_eps;
  return std::optional<Gemma3VisionConfig>(c);
}

}  // namespace tessel::models::gemma3
