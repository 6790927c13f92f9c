/*
 * Turns a model folder's config.json into the text, vision and quantization settings, and works
 * out how a packed tensor was quantized from its shapes. Parsing starts at the root: quantization
 * settings and token ids are read there, the text and vision settings from their own objects. Text
 * sizes without a usable default are required and stop parsing with an error that names the key,
 * while vision fields fall back to the struct's defaults. Two later questions rest on the parsed
 * values: which layers route to experts, and which bit width the configuration states for a
 * tensor. That stated width matters to the shape inference only when the shapes fit two answers.
 */
#include "tessel/models/qwen3_vl_moe/config.h"

#include <algorithm>
#include <limits>

#include "tessel/models/load_util/config_keys.h"
#include "tessel/models/load_util/load_util.h"

namespace tessel::models::qwen3_vl_moe {
namespace {

using Json = nlohmann::ordered_json;
using config_keys::bool_of;
using config_keys::count_of;
using config_keys::member;
using config_keys::number_of;

Error missing(std::string_view key) { return Error::config("qwen3_vl_moe text: missing " + std::string(key)); }

// Fails with the key's name when count_of finds no usable count, so an absent key and one of the
// wrong kind give the same message.
Result<uint64_t> required(const Json& object, std::string_view key) {
  auto v = count_of(member(object, key));
  if (!v) return common::fail(missing(key));
  return *v;
}

// The _or readers treat a value of the wrong kind like an absent one: the fallback stands and no
// error is raised.
uint64_t count_or(const Json& object, std::string_view key, uint64_t fallback) {
  return count_of(member(object, key)).value_or(fallback);
}
float float_or(const Json& object, std::string_view key, float fallback) {
  return number_of(member(object, key)).value_or(fallback);
}
bool bool_or(const Json& object, std::string_view key, bool fallback) {
  return bool_of(member(object, key)).value_or(fallback);
}

// Any JSON integer that fits a signed 64-bit value, negative ones included.
std::optional<int64_t> signed_of(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // The unsigned form is tested first because the JSON library also reports unsigned values as
  // integers. Read directly as signed, 2^63 would wrap to a negative number; here it gives
  // nullopt.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return v->get<int64_t>();
}
int64_t signed_or(const Json& object, std::string_view key, int64_t fallback) {
  return signed_of(member(object, key)).value_or(fallback);
}

// An array keeps its non-negative integers in order and drops the rest; anything else gives
// the fallback.
std::vector<uint64_t> list_or(const Json& object, std::string_view key, std::vector<uint64_t> fallback) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_array()) return fallback;
  std::vector<uint64_t> out;
  for (const Json& e : *v) {
    if (auto n = count_of(&e)) out.push_back(*n);
  }
  return out;
}

// An absent block leaves the defaults of QuantDefaults untouched. The block mixes two kinds of
// member: plain settings for the whole model, and objects that hold the settings of one tensor.
QuantDefaults read_quant(const Json& root) {
  QuantDefaults q;
  const Json* block = member(root, "quantization");
  if (block == nullptr || !block->is_object()) return q;
  q.group_size = static_cast<int32_t>(signed_or(*block, "group_size", 64));
  // bits_configured records that the file itself states a width, so that configured_bits does not
  // pass off the struct's default as a configured one.
  if (auto bits = signed_of(member(*block, "bits"))) {
    q.bits = static_cast<int32_t>(*bits);
    q.bits_configured = true;
  }
  const Json* mode = member(*block, "mode");
  if (mode != nullptr && mode->is_string()) q.mode = mode->get<std::string>();
  // Members that are objects are per-tensor settings keyed by the tensor's name.
  for (const auto& [name, value] : block->items()) {
    if (!value.is_object()) continue;
    layers::QuantParams p;
    const Json* m = member(value, "mode");
    // A tensor without its own mode inherits the model's, so q.mode has to be read before this
    // loop runs.
    p.mode = m != nullptr && m->is_string() ? m->get<std::string>() : q.mode;
    p.group_size = static_cast<int32_t>(signed_or(value, "group_size", 0));
    // 0 marks a width the entry does not give; configured_bits then moves on to the model-wide
    // one.
    p.bits = static_cast<int32_t>(signed_or(value, "bits", 0));
    q.overrides.emplace(name, std::move(p));
  }
  return q;
}

// Reads the decoder's settings; the first missing required key ends the parse. The order matters
// where a default is computed from an earlier field, as with the head size and the key-value head
// count. The quant member is left for the caller, since its block sits at the root.
Result<Qwen3VlMoeTextConfig> parse_text(const Json& t) {
  Qwen3VlMoeTextConfig c;
  c.hidden_size = TRY(required(t, "hidden_size"));
  c.num_attention_heads = TRY(required(t, "num_attention_heads"));
  // A head count of 0 would make the default head size a division by zero.
  if (c.num_attention_heads == 0) {
    return common::fail(Error::config("qwen3_vl_moe text: num_attention_heads must be at least 1"));
  }
  // An explicit head_dim wins, as it need not equal the quotient. Without one, a hidden size of
  // 2048 over 32 heads gives 64.
  c.head_dim = count_or(t, "head_dim", c.hidden_size / c.num_attention_heads);
  // Without its own count each query head gets its own key-value head, which is plain multi-head
  // attention.
  c.num_key_value_heads = count_or(t, "num_key_value_heads", c.num_attention_heads);
  // Without a rope_scaling object both mrope fields keep the struct's defaults; with one, a
  // missing mrope_interleaved means false.
  if (const Json* rope = member(t, "rope_scaling"); rope != nullptr && rope->is_object()) {
    c.mrope_section = list_or(*rope, "mrope_section", c.mrope_section);
    c.mrope_interleaved = bool_or(*rope, "mrope_interleaved", false);
  }
  c.mlp_only_layers = list_or(t, "mlp_only_layers", {});
  c.num_hidden_layers = TRY(required(t, "num_hidden_layers"));
  c.intermediate_size = TRY(required(t, "intermediate_size"));
  c.vocab_size = TRY(required(t, "vocab_size"));
  c.rms_norm_eps = float_or(t, "rms_norm_eps", 1e-6f);
  c.tie_word_embeddings = bool_or(t, "tie_word_embeddings", false);
  c.num_experts = TRY(required(t, "num_experts"));
  c.num_experts_per_tok = TRY(required(t, "num_experts_per_tok"));
  c.decoder_sparse_step = count_or(t, "decoder_sparse_step", 1);
  // A step of 0 is accepted when there are no experts, because is_moe_layer then returns before it
  // takes the remainder.
  if (c.decoder_sparse_step == 0 && c.num_experts > 0) {
    return common::fail(
        Error::config("qwen3_vl_moe text: decoder_sparse_step must be at least 1 when num_experts is above 0"));
  }
  c.moe_intermediate_size = TRY(required(t, "moe_intermediate_size"));
  c.norm_topk_prob = bool_or(t, "norm_topk_prob", true);
  c.rope_theta = float_or(t, "rope_theta", 5000000.0f);
  // The low 32 bits of the JSON integer.
  c.max_position_embeddings = static_cast<uint32_t>(count_or(t, "max_position_embeddings", 0));
  return c;
}

// Cannot fail: unusable values give way to defaults, and a zero is kept as it stands.
// check_buildable is the place where zeros are refused.
Qwen3VlMoeVisionConfig parse_vision(const Json& v) {
  Qwen3VlMoeVisionConfig c;
  c.deepstack_visual_indexes = list_or(v, "deepstack_visual_indexes", {});
  c.depth = count_or(v, "depth", c.depth);
  c.hidden_size = count_or(v, "hidden_size", c.hidden_size);
  c.intermediate_size = count_or(v, "intermediate_size", c.intermediate_size);
  c.out_hidden_size = count_or(v, "out_hidden_size", c.out_hidden_size);
  c.num_heads = count_or(v, "num_heads", c.num_heads);
  c.in_channels = count_or(v, "in_channels", c.in_channels);
  c.patch_size = count_or(v, "patch_size", c.patch_size);
  c.spatial_merge_size = count_or(v, "spatial_merge_size", c.spatial_merge_size);
  c.temporal_patch_size = count_or(v, "temporal_patch_size", c.temporal_patch_size);
  c.num_position_embeddings = count_or(v, "num_position_embeddings", c.num_position_embeddings);
  c.layer_norm_eps = float_or(v, "layer_norm_eps", c.layer_norm_eps);
  return c;
}

}  // namespace

// The tensor's own entry comes first, then the model-wide width if the file states one. nullopt
// tells infer_quant that the configuration has no opinion.
std::optional<int32_t> QuantDefaults::configured_bits(const std::string& name) const {
  if (auto it = overrides.find(name); it != overrides.end() && it->second.bits > 0) return it->second.bits;
  if (bits_configured) return bits;
  return std::nullopt;
}

// Layers count from 0 but the step counts from 1: with a step of 2, layers 1, 3 and 5 are sparse
// and 0, 2 and 4 dense. With a step of 1 every layer is sparse except those listed in
// mlp_only_layers, which wins over the step.
bool Qwen3VlMoeTextConfig::is_moe_layer(uint64_t layer) const {
  if (num_experts == 0 || decoder_sparse_step == 0) return false;
  if (std::find(mlp_only_layers.begin(), mlp_only_layers.end(), layer) != mlp_only_layers.end()) return false;
  return (layer + 1) % decoder_sparse_step == 0;
}

// Parsing does not call this, so a configuration with a zero here still parses; code that builds
// the tower has to ask first. The error names the first zero in the order of the table.
Result<void> Qwen3VlMoeVisionConfig::check_buildable() const {
  const std::pair<const char*, uint64_t> positive[] = {{"patch_size", patch_size},
                                                       {"spatial_merge_size", spatial_merge_size},
                                                       {"temporal_patch_size", temporal_patch_size},
                                                       {"num_heads", num_heads},
                                                       {"num_position_embeddings", num_position_embeddings}};
  for (const auto& [key, value] : positive) {
    if (value == 0) return common::fail(Error::config("qwen3_vl_moe vision: " + std::string(key) + " must be at least 1"));
  }
  return {};
}

// Both sub-objects must be present, but an empty vision_config is enough because its fields all
// have defaults. The token ids are signed and keep the struct's value when the root does not give
// them.
Result<Qwen3VlMoeConfig> parse_config_qwen3_vl(const Json& root) {
  if (!root.is_object()) return common::fail(Error::config("qwen3_vl_moe: config.json is not an object"));
  QuantDefaults quant = read_quant(root);
  const Json* text = member(root, "text_config");
  if (text == nullptr || !text->is_object()) return common::fail(Error::config("qwen3_vl_moe: missing text_config"));
  const Json* vision = member(root, "vision_config");
  if (vision == nullptr || !vision->is_object()) {
    return common::fail(Error::config("qwen3_vl_moe: missing vision_config"));
  }
  Qwen3VlMoeConfig c;
  c.text = TRY(parse_text(*text));
  c.text.quant = std::move(quant);
  c.vision = parse_vision(*vision);
  c.image_token_id = signed_or(root, "image_token_id", c.image_token_id);
  c.video_token_id = signed_or(root, "video_token_id", c.video_token_id);
  c.vision_start_token_id = signed_or(root, "vision_start_token_id", c.vision_start_token_id);
  c.vision_end_token_id = signed_or(root, "vision_end_token_id", c.vision_end_token_id);
  return c;
}

Result<Qwen3VlMoeConfig> load_config_qwen3_vl(const std::filesystem::path& model_dir) {
  const Json root = TRY(read_raw_config(model_dir));
  return parse_config_qwen3_vl(root);
}

namespace {

std::string shape_text(const std::vector<int32_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The group sizes the inference accepts. This filter is what makes most shape pairs unambiguous.
bool group_ok(int64_t g) { return g == 32 || g == 64 || g == 128 || g == 256; }

// The group size of `bits`-bit codes packed w words per row into s groups; 0 when none fits.
int64_t group_for(int64_t w, int64_t s, int64_t bits) {
  // Weights are packed into 32-bit words, so a word holds 8 codes of 4 bits or 4 codes of 8 bits.
  // With w = 128 and s = 16, 4 bits gives 1024 / 16 = 64 and 8 bits gives 512 / 16 = 32. The
  // caller must have ruled out s = 0.
  const int64_t values = w * (32 / bits);
  if (values % s != 0) return 0;
  const int64_t g = values / s;
  return group_ok(g) ? g : 0;
}

}  // namespace

// Only the last axes decide: words per row in the weight against groups per row in the scales.
// Both widths are tried and a width counts when its group size is an accepted one. Malformed
// shapes give a configuration error, well-formed shapes that fit neither width a loader error.
Result<InferredQuant> infer_quant(const std::vector<int32_t>& weight_shape, const std::vector<int32_t>& scales_shape,
                                  std::optional<int32_t> configured_bits) {
  const std::string text = "qwen3_vl_moe: cannot infer (group_size, bits) from weight " + shape_text(weight_shape) +
                           " scales " + shape_text(scales_shape);
  // Shapes that would be divided by, or compared across unequal axes, are refused outright.
  if (weight_shape.empty() || weight_shape.size() != scales_shape.size() || scales_shape.back() <= 0 ||
      weight_shape.back() <= 0) {
    return common::fail(Error::config(text));
  }
  const int64_t w = weight_shape.back(), s = scales_shape.back();
  const int64_t g4 = group_for(w, s, 4), g8 = group_for(w, s, 8);
  if (g4 != 0 && g8 != 0) {
    // An 8-bit tensor of group g has the shapes of a 4-bit tensor of group 2g: only the
    // configuration can tell them apart.
    if (configured_bits == 8) return InferredQuant{static_cast<int32_t>(g8), 8};
    // Without a stated width of 8 the 4-bit reading is taken, so w = 128 and s = 16 gives group 64
    // at 4 bits, or group 32 at 8 bits when the configuration says 8.
    return InferredQuant{static_cast<int32_t>(g4), 4};
  }
  // With a single fit the shapes overrule the configured width. For w = 64 and s = 16, 4 bits
  // gives 32 while 8 bits gives 16, which is not accepted, so the answer is 4 bits.
  if (g4 != 0) return InferredQuant{static_cast<int32_t>(g4), 4};
  if (g8 != 0) return InferredQuant{static_cast<int32_t>(g8), 8};
  return common::fail(Error::loader(text));
}

}  // namespace tessel::models::qwen3_vl_moe
