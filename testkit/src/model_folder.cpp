/*
 * Writes a synthetic model folder from a recipe: config.json, safetensors shards, an index where
 * needed, and optional tokenizer and processor files. The recipe's family or embedder selects a
 * pair of functions, one that plans tensors by name, role and shape and one that builds the
 * config. Both read the same recipe and must agree on the shapes. write_model_folder() walks the
 * plan with one seeded generator, quantizes or encodes the values, then spreads the tensors over
 * the shards. Since the draws follow plan order, reordering a plan changes the values for a given
 * seed.
 */
#include "testkit/model_folder.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/enum_rows.h"
#include "testkit/affine_quant.h"
#include "testkit/mxfp8.h"
#include "common/half.h"
#include "testkit/safetensors_writer.h"
#include "model_folder_plan.h"

namespace testkit {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// Shapes are {outputs, inputs}. The two families share this plan and differ in the attention
// block: Qwen2 has biases on q, k and v, while Qwen3 has none and normalizes q and k per head.
std::vector<PlannedTensor> plan_qwen(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const bool qwen3 = recipe.family == ModelFamily::Qwen3;
  // Qwen2's head size follows the config's head_dim when the recipe sets one.
  const Json& extra = recipe.extra_config;
  const uint64_t head_dim = qwen3                                              ? s.head_dim
                            : extra.is_object() && extra.contains("head_dim") ? extra["head_dim"].get<uint64_t>()
                                                                               : s.hidden_size / s.num_heads;
  // With hidden size 64, 4 heads, 2 key/value heads and no head_dim set, Qwen2 gets head_dim 16,
  // q_out 64 and kv_out 32.
  const uint64_t q_out = s.num_heads * head_dim;
  const uint64_t kv_out = s.num_kv_heads * head_dim;
  std::vector<PlannedTensor> out;
  out.push_back({"model.embed_tokens", ".weight", Role::Embedding, {s.vocab_size, s.hidden_size}});
  for (uint32_t i = 0; i < s.num_layers; ++i) {
    std::string layer = "model.layers." + std::to_string(i);
    std::string attn = layer + ".self_attn";
    out.push_back({layer + ".input_layernorm", ".weight", Role::Norm, {s.hidden_size}});
    out.push_back({attn + ".q_proj", ".weight", Role::Linear, {q_out, s.hidden_size}});
    out.push_back({attn + ".k_proj", ".weight", Role::Linear, {kv_out, s.hidden_size}});
    out.push_back({attn + ".v_proj", ".weight", Role::Linear, {kv_out, s.hidden_size}});
    if (!qwen3) {
      out.push_back({attn + ".q_proj", ".bias", Role::Bias, {q_out}});
      out.push_back({attn + ".k_proj", ".bias", Role::Bias, {kv_out}});
      out.push_back({attn + ".v_proj", ".bias", Role::Bias, {kv_out}});
    }
    // Maps the joined heads back to the hidden size, so its shape is the reverse of q_proj's.
    out.push_back({attn + ".o_proj", ".weight", Role::Linear, {s.hidden_size, q_out}});
    if (qwen3) {
      out.push_back({attn + ".q_norm", ".weight", Role::Norm, {head_dim}});
      out.push_back({attn + ".k_norm", ".weight", Role::Norm, {head_dim}});
    }
    out.push_back({layer + ".post_attention_layernorm", ".weight", Role::Norm, {s.hidden_size}});
    out.push_back({layer + ".mlp.gate_proj", ".weight", Role::Linear, {s.intermediate_size, s.hidden_size}});
    out.push_back({layer + ".mlp.up_proj", ".weight", Role::Linear, {s.intermediate_size, s.hidden_size}});
    out.push_back({layer + ".mlp.down_proj", ".weight", Role::Linear, {s.hidden_size, s.intermediate_size}});
  }
  out.push_back({"model.norm", ".weight", Role::Norm, {s.hidden_size}});
  // With tied embeddings the output layer shares the embedding table, so no separate tensor is
  // written.
  if (!recipe.tie_word_embeddings) out.push_back({"lm_head", ".weight", Role::Linear, {s.vocab_size, s.hidden_size}});
  return out;
}

// Differs from plan_qwen() in its name prefix, in having four norms around each layer's two blocks
// instead of two, and in using ShiftedNorm, whose stored values centre on 0. The head size comes
// from the shape, so q_out need not equal the hidden size.
std::vector<PlannedTensor> plan_gemma3(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const std::string text = "language_model.model";
  const uint64_t q_out = s.num_heads * s.head_dim;
  const uint64_t kv_out = s.num_kv_heads * s.head_dim;
  std::vector<PlannedTensor> out;
  out.push_back({text + ".embed_tokens", ".weight", Role::Embedding, {s.vocab_size, s.hidden_size}});
  for (uint32_t i = 0; i < s.num_layers; ++i) {
    const std::string layer = text + ".layers." + std::to_string(i);
    const std::string attn = layer + ".self_attn";
    out.push_back({layer + ".input_layernorm", ".weight", Role::ShiftedNorm, {s.hidden_size}});
    out.push_back({attn + ".q_proj", ".weight", Role::Linear, {q_out, s.hidden_size}});
    out.push_back({attn + ".k_proj", ".weight", Role::Linear, {kv_out, s.hidden_size}});
    out.push_back({attn + ".v_proj", ".weight", Role::Linear, {kv_out, s.hidden_size}});
    out.push_back({attn + ".o_proj", ".weight", Role::Linear, {s.hidden_size, q_out}});
    out.push_back({attn + ".q_norm", ".weight", Role::ShiftedNorm, {s.head_dim}});
    out.push_back({attn + ".k_norm", ".weight", Role::ShiftedNorm, {s.head_dim}});
    out.push_back({layer + ".post_attention_layernorm", ".weight", Role::ShiftedNorm, {s.hidden_size}});
    out.push_back({layer + ".pre_feedforward_layernorm", ".weight", Role::ShiftedNorm, {s.hidden_size}});
    out.push_back({layer + ".mlp.gate_proj", ".weight", Role::Linear, {s.intermediate_size, s.hidden_size}});
    out.push_back({layer + ".mlp.up_proj", ".weight", Role::Linear, {s.intermediate_size, s.hidden_size}});
    out.push_back({layer + ".mlp.down_proj", ".weight", Role::Linear, {s.hidden_size, s.intermediate_size}});
    out.push_back({layer + ".post_feedforward_layernorm", ".weight", Role::ShiftedNorm, {s.hidden_size}});
  }
  out.push_back({text + ".norm", ".weight", Role::ShiftedNorm, {s.hidden_size}});
  if (!recipe.tie_word_embeddings) {
    out.push_back({"language_model.lm_head", ".weight", Role::Linear, {s.vocab_size, s.hidden_size}});
  }
  // Comes after the text tensors, so appended vision tensors leave the random draws of the text
  // weights unchanged.
  if (recipe.vision) plan_gemma3_vision(recipe, out);
  return out;
}

}  // namespace

// Draws one value per element. Quantized and plain tensors both get their values here, so turning
// quantization on or off keeps the same underlying weights for a seed.
std::vector<float> detail::random_values(Random& random, const PlannedTensor& t) {
  uint64_t count = 1;
  for (uint64_t d : t.shape) count *= d;
  float spread = 0.1f;
  // Scaling by the input width keeps a layer's output sums from growing with it: 64 inputs give a
  // spread of 0.125.
  if (t.role == Role::Linear || t.role == Role::Dense) spread = 1.0f / std::sqrt(static_cast<float>(t.shape.back()));
  if (t.role == Role::Embedding) spread = 0.5f;
  if (t.role == Role::Scale) spread = 0.25f;
  if (t.role == Role::Param) spread = 0.5f;
  float centre = t.role == Role::Norm || t.role == Role::Scale ? 1.0f : 0.0f;  // a shifted norm centres on 0
  // The clip bounds keep the default spread of 0.1, around -1 for the low one and 1 for the high
  // one.
  if (t.role == Role::ClipLow || t.role == Role::ClipHigh) centre = t.role == Role::ClipLow ? -1.0f : 1.0f;
  std::vector<float> values(count);
  for (auto& v : values) v = centre + spread * random.symmetric();
  return values;
}

namespace {

// Chooses the settings for one tensor, or nothing if it is to be stored as plain floats. The
// vision projection's own setting is looked at first and applies even when the recipe has no
// general quantization.
std::optional<AffineSettings> quant_for(const ModelFolderRecipe& recipe, const PlannedTensor& t) {
  if (recipe.vision && recipe.vision->embedder_quant && t.stem == "embed_vision.embedding_projection") {
    return recipe.vision->embedder_quant;
  }
  if (!recipe.quant || (t.role != Role::Linear && t.role != Role::Embedding)) return std::nullopt;
  if (recipe.family == ModelFamily::BitNet) return std::nullopt;  // the table stays as stored
  // Keyed by stem, without ".weight". An override counts only when recipe.quant is set, because of
  // the check above.
  auto override_it = recipe.quant_overrides.find(t.stem);
  return override_it != recipe.quant_overrides.end() ? override_it->second : *recipe.quant;
}

// A packed weight with its scales (and affine biases), and the dequantized values for reference.
void add_quantized(std::vector<BuiltTensor>& out, const PlannedTensor& t, const std::vector<float>& values,
                   const AffineSettings& q, WeightDtype dtype) {
  // A stack of matrices ([experts, out, in]) is quantized row by row like one tall matrix.
  const size_t cols = t.shape.back();
  size_t rows = 1;
  // A shape of [4, 8, 64] gives 32 rows of 64 columns. lead keeps the [4, 8], so the packed
  // tensors retain their stacking and differ in the last dimension only.
  for (size_t i = 0; i + 1 < t.shape.size(); ++i) rows *= t.shape[i];
  std::vector<uint64_t> lead(t.shape.begin(), t.shape.end() - 1);
  auto with_last = [&](uint64_t last) {
    std::vector<uint64_t> shape = lead;
    shape.push_back(last);
    return shape;
  };
  if (q.mode == "mxfp8") {
    // Codes take one byte, four to a U32, and there is one scale per 32 columns: 64 columns give
    // 16 words and 2 scales. The divisions truncate, so the column count should be a multiple of
    // 32.
    Mxfp8Quantized m = quantize_mxfp8(values, rows, cols);
    std::vector<float> scale_values(m.scales.begin(), m.scales.end());
    out.push_back({t.stem + ".weight", "U32", with_last(cols / 4), std::string(m.codes.begin(), m.codes.end()),
                   std::move(m.dequantized), {}});
    out.push_back({t.stem + ".scales", "U8", with_last(cols / 32), std::string(m.scales.begin(), m.scales.end()),
                   std::move(scale_values), {}});
    return;
  }
  if (q.mode == "mxfp4") {
    // Codes take four bits, eight to a U32, so 64 columns give 8 words and again 2 scales.
    Mxfp4Quantized m = quantize_mxfp4(values, rows, cols);
    std::vector<float> scale_values(m.scales.begin(), m.scales.end());
    out.push_back({t.stem + ".weight", "U32", with_last(cols / 8), bytes_of(m.packed), std::move(m.dequantized), {}});
    out.push_back({t.stem + ".scales", "U8", with_last(cols / 32), std::string(m.scales.begin(), m.scales.end()),
                   std::move(scale_values), {}});
    return;
  }
  AffineQuantized quantized = quantize_affine(values, rows, cols, q.bits, q.group_size);
  std::vector<float> scales, biases;
  // Scales and biases come back as the chosen dtype stores them. The reference values below use
  // these rounded numbers, so they match what a reader of the file would compute.
  std::string scale_bytes = encode_floats(quantized.scales, dtype, &scales);
  std::string bias_bytes = encode_floats(quantized.biases, dtype, &biases);
  const size_t groups = cols / q.group_size;
  std::vector<float> dequantized(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      // Groups are numbered row by row: with 64 columns in groups of 32, row 3 and column 40 fall
      // in group 3 * 2 + 1 = 7.
      size_t g = r * groups + c / q.group_size;
      // fma rounds once instead of after both the product and the sum, so a comparison with a
      // separate multiply and add may differ in the last bit.
      dequantized[r * cols + c] = std::fma(scales[g], static_cast<float>(quantized.codes[r * cols + c]), biases[g]);
    }
  }
  // The last dimension counts 32-bit words: 64 columns at 4 bits give 8.
  out.push_back({t.stem + ".weight", "U32", with_last(cols * q.bits / 32), bytes_of(quantized.packed), std::move(dequantized), {}});
  out.push_back({t.stem + ".scales", dtype_name(dtype), with_last(groups), std::move(scale_bytes), std::move(scales), {}});
  out.push_back({t.stem + ".biases", dtype_name(dtype), with_last(groups), std::move(bias_bytes), std::move(biases), {}});
}

// Dereferences recipe.quant, so callers check it first. Per-tensor overrides are nested under
// their own key by stem, the same key that quant_for() looks up.
Json quantization_json(const ModelFolderRecipe& recipe) {
  Json q = quant_json(*recipe.quant, !recipe.minimal_config);
  if (!recipe.quant_overrides.empty()) {
    Json overrides = Json::object();
    for (const auto& [stem, settings] : recipe.quant_overrides) overrides[stem] = quant_json(settings, !recipe.minimal_config);
    q["tensor_overrides"] = std::move(overrides);
  }
  return q;
}

Json config_qwen(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const bool qwen3 = recipe.family == ModelFamily::Qwen3;
  Json c = Json::object();
  c["architectures"] = Json::array({qwen3 ? "Qwen3ForCausalLM" : "Qwen2ForCausalLM"});
  c["model_type"] = qwen3 ? "qwen3" : "qwen2";
  c["hidden_size"] = s.hidden_size;
  c["num_hidden_layers"] = s.num_layers;
  c["intermediate_size"] = s.intermediate_size;
  c["num_attention_heads"] = s.num_heads;
  c["num_key_value_heads"] = s.num_kv_heads;
  c["vocab_size"] = s.vocab_size;
  // A minimal config drops head_dim when hidden_size / num_heads gives the same number. With
  // hidden size 64 and 4 heads, 16 is left out but 32 is written, since a reader that divides
  // would get 16.
  if (qwen3 && (!recipe.minimal_config || s.head_dim * s.num_heads != s.hidden_size)) c["head_dim"] = s.head_dim;
  // A minimal config names the tie flag only when it is false.
  if (!recipe.minimal_config || !recipe.tie_word_embeddings) c["tie_word_embeddings"] = recipe.tie_word_embeddings;
  if (!recipe.minimal_config) {
    c["max_position_embeddings"] = s.max_position_embeddings;
    c["rms_norm_eps"] = 1e-6;
    c["rope_theta"] = 1000000.0;
    c["hidden_act"] = "silu";
    // Has to agree with plan_qwen(), which writes bias tensors for Qwen2 only.
    c["attention_bias"] = !qwen3;
    c["attention_dropout"] = 0.0;
    c["initializer_range"] = 0.02;
    // The special tokens sit at the end of the vocabulary: a size of 1000 gives 997 and 999. The
    // size must be at least 3 for the subtraction to hold.
    c["bos_token_id"] = s.vocab_size - 3;
    c["eos_token_id"] = s.vocab_size - 1;
    c["rope_scaling"] = nullptr;
    c["sliding_window"] = nullptr;
    c["use_sliding_window"] = false;
    c["max_window_layers"] = s.num_layers;
    c["use_cache"] = true;
    c["torch_dtype"] = torch_dtype(recipe.dtype);
  }
  // Written in a minimal config too, because the packed tensors cannot be interpreted without
  // their bits and group size.
  if (recipe.quant) c["quantization"] = quantization_json(recipe);
  return c;
}

// A multimodal checkpoint: the text decoder in text_config, a small vision tower beside it.
Json config_gemma3(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  Json text = Json::object();
  text["model_type"] = "gemma3_text";
  text["hidden_size"] = s.hidden_size;
  text["num_hidden_layers"] = s.num_layers;
  text["intermediate_size"] = s.intermediate_size;
  text["num_attention_heads"] = s.num_heads;
  text["num_key_value_heads"] = s.num_kv_heads;
  text["head_dim"] = s.head_dim;
  text["vocab_size"] = s.vocab_size;
  // The window settings stay in a minimal config, unlike the block of optional keys below.
  text["sliding_window"] = s.sliding_window;
  text["sliding_window_pattern"] = s.sliding_window_pattern;
  text["tie_word_embeddings"] = recipe.tie_word_embeddings;
  if (!recipe.minimal_config) {
    text["max_position_embeddings"] = s.max_position_embeddings;
    text["rms_norm_eps"] = 1e-6;
    text["rope_theta"] = 1000000.0;
    text["rope_local_base_freq"] = 10000.0;
    text["query_pre_attn_scalar"] = s.head_dim;
    text["final_logit_softcapping"] = nullptr;
    text["hidden_activation"] = "gelu_pytorch_tanh";
    text["rope_scaling"] = nullptr;
  }
  Json c = Json::object();
  c["architectures"] = Json::array({"Gemma3ForConditionalGeneration"});
  c["model_type"] = "gemma3";
  c["text_config"] = std::move(text);
  if (!recipe.minimal_config) {
    // Present even without recipe.vision, in which case the plan adds no vision tensors. A
    // 56-pixel image in 14-pixel patches gives 4 × 4 = 16 patches, against the 4 tokens per image
    // set below.
    c["vision_config"] = {{"model_type", "siglip_vision_model"}, {"hidden_size", 64}, {"intermediate_size", 128},
                          {"num_hidden_layers", 2}, {"num_attention_heads", 4}, {"patch_size", 14},
                          {"image_size", 56}};
    c["mm_tokens_per_image"] = 4;
    c["boi_token_index"] = 255999;
    c["eoi_token_index"] = 256000;
    c["image_token_index"] = 262144;
    c["eos_token_id"] = Json::array({1, 106});
    c["torch_dtype"] = torch_dtype(recipe.dtype);
  }
  if (recipe.quant) c["quantization"] = quantization_json(recipe);
  // Runs last, so it sees the finished config and can replace the vision defaults set above.
  if (recipe.vision) config_gemma3_vision(recipe, c);
  return c;
}

// The tensors a folder writes and its config.json.
struct FolderWriter {
  // Plan and config travel as a pair, so one lookup cannot combine the tensors of one model with
  // the config of another. Plain function pointers let the table be constexpr.
  std::vector<PlannedTensor> (*plan)(const ModelFolderRecipe&);
  Json (*config)(const ModelFolderRecipe&);
};

// One row per family.
struct FamilyRow {
  ModelFamily family;
  FolderWriter writer;
};

// A new family needs its row at the same place as in the enum, or the static_assert below stops
// the build.
constexpr FamilyRow kFamilyRows[] = {
    {ModelFamily::Gemma4, {plan_gemma4, config_gemma4}},
    {ModelFamily::Gemma3, {plan_gemma3, config_gemma3}},
    {ModelFamily::Qwen2, {plan_qwen, config_qwen}},
    {ModelFamily::Qwen3, {plan_qwen, config_qwen}},
    {ModelFamily::Laguna, {plan_laguna, config_laguna}},
    {ModelFamily::Qwen3_5Moe, {plan_qwen3_5, config_qwen3_5}},
    {ModelFamily::Qwen3VlMoe, {plan_qwen3_vl_moe, config_qwen3_vl_moe}},
    {ModelFamily::BitNet, {plan_bitnet, config_bitnet}},
};
static_assert(common::rows_cover_enum(kFamilyRows, &FamilyRow::family),
              "kFamilyRows holds one row per family, in declaration order");

// Selected by embedder rather than by family, so it stands outside the table and writer_of() tests
// for it first.
constexpr FolderWriter kJinaV4{plan_jina_v4, config_jina_v4};

const FolderWriter& writer_of(const ModelFolderRecipe& recipe) {
  if (recipe.embedder == Embedder::JinaV4) return kJinaV4;
  // Count marks a recipe without a family and has no row, so it is turned away before the lookup.
  if (recipe.family == ModelFamily::Count) throw std::invalid_argument("write_model_folder: no model family");
  return common::row_of(kFamilyRows, recipe.family).writer;
}

// The recipe's extra keys over the family's config.json: an object given for an object merges
// into it (a null member there removes the key); anything else replaces the value.
Json make_config(const ModelFolderRecipe& recipe) {
  Json c = writer_of(recipe).config(recipe);
  // For example, {"text_config": {"head_dim": 8}} changes that one member and keeps the rest of
  // text_config. A null given at the top level is stored as null; it does not remove the key.
  for (const auto& [key, value] : recipe.extra_config.items()) {
    if (value.is_object() && c.contains(key) && c[key].is_object()) {
      c[key].merge_patch(value);
    } else {
      c[key] = value;
    }
  }
  return c;
}

std::string shard_name(size_t k, size_t n) {
  char buffer[64];
  // k counts from 0 but the names count from 1: k = 0 of n = 2 gives
  // "model-00001-of-00002.safetensors".
  std::snprintf(buffer, sizeof buffer, "model-%05zu-of-%05zu.safetensors", k + 1, n);
  return buffer;
}

}  // namespace

const char* dtype_name(WeightDtype dtype) {
  // There is no default label, so a compiler can warn when a new enumerator lacks a case. The
  // return after the switch serves values outside the enum.
  switch (dtype) {
    case WeightDtype::F32: return "F32";
    case WeightDtype::F16: return "F16";
    case WeightDtype::BF16: return "BF16";
    case WeightDtype::F64: return "F64";
  }
  return "F32";
}

// Returns the raw bytes to write. If stored is given, it receives the values as a reader will see
// them, after any loss of precision.
std::string encode_floats(const std::vector<float>& values, WeightDtype dtype, std::vector<float>* stored) {
  if (stored) stored->resize(values.size());
  if (dtype == WeightDtype::F32) {
    if (stored) *stored = values;
    return bytes_of(values);
  }
  if (dtype == WeightDtype::F64) {
    // Widening float to double is exact, so the stored values equal the input.
    if (stored) *stored = values;
    return bytes_of(std::vector<double>(values.begin(), values.end()));
  }
  std::vector<uint16_t> halves(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    halves[i] = dtype == WeightDtype::F16 ? common::f32_to_f16(values[i]) : common::f32_to_bf16(values[i]);
    // Converts back from the 16-bit form to record the rounding: 0.1 in F16 reads back as
    // 0.0999755859375.
    if (stored) (*stored)[i] = dtype == WeightDtype::F16 ? common::f16_to_f32(halves[i]) : common::bf16_to_f32(halves[i]);
  }
  return bytes_of(halves);
}

// The pointer refers into tensors, so it is valid only until that vector changes. A name that is
// absent, or was omitted by the recipe, gives null.
const BuiltTensor* ModelFolder::find(const std::string& name) const {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

ModelFolder write_model_folder(const fs::path& dir, const ModelFolderRecipe& recipe) {
  // Zero shards would make n - 1 wrap around in the shard choice below.
  if (recipe.shards == 0) throw std::invalid_argument("write_model_folder: at least one shard");
  fs::create_directories(dir);
  ModelFolder folder;
  folder.dir = dir;
  folder.config = make_config(recipe);
  write_bytes(dir / "config.json", folder.config.dump(2));

  // One generator serves the whole folder, so the same recipe and seed repeat the same values.
  Random random(recipe.seed);
  for (const auto& planned : writer_of(recipe).plan(recipe)) {
    // Ternary tensors get their values and encoding from their own helper, so the quantization and
    // dtype choices below are skipped.
    if (planned.role == Role::Ternary) {
      add_ternary(folder.tensors, planned, random, recipe.dtype);
      continue;
    }
    // Marks where this entry's tensors begin, since a single quantized entry can add a weight,
    // scales and biases.
    const size_t first_new = folder.tensors.size();
    if (planned.role == Role::Rotated) {
      // Needs recipe.paro to be set. The plan's shape is {outputs, inputs}, and the builder takes
      // the last dimension first.
      ParoLinear p = make_paro_linear(planned.stem, planned.shape[1], planned.shape[0], recipe.paro->group_size,
                                      recipe.paro->krot, [&] { return random.symmetric(); });
      for (auto& t : p.tensors) {
        const bool weight = t.name.ends_with(".qweight");
        // The bytes are moved out, but the weight is copied because p is kept in folder.paro
        // below. Only the ".qweight" tensor carries reference values.
        folder.tensors.push_back({t.name, t.dtype, t.shape, std::move(t.bytes), weight ? p.weight : std::vector<float>(), {}});
      }
      // Drops the entries whose bytes were just moved away, so folder.paro does not hold hollow
      // tensors.
      p.tensors.clear();
      folder.paro[planned.stem] = std::move(p);
    } else if (auto q = quant_for(recipe, planned)) {
      add_quantized(folder.tensors, planned, random_values(random, planned), *q, recipe.dtype);
    } else {
      const std::string name = planned.stem + planned.suffix;
      // Keyed by the full name with its suffix, unlike the quantization overrides. Quantized
      // tensors do not get here, so their scales and biases use recipe.dtype.
      const auto override_it = recipe.dtype_overrides.find(name);
      const WeightDtype dtype = override_it != recipe.dtype_overrides.end() ? override_it->second : recipe.dtype;
      BuiltTensor t{name, dtype_name(dtype), planned.shape, {}, {}, {}};
      t.bytes = encode_floats(random_values(random, planned), dtype, &t.values);
      folder.tensors.push_back(std::move(t));
    }
    // Omitted tensors are removed after their values were drawn, so leaving one out does not
    // change the tensors that follow.
    std::erase_if(folder.tensors, [&](const BuiltTensor& t) { return recipe.omit.contains(t.name); });
    if (!recipe.keep_values) {
      // Swapping with an empty vector gives the memory back, where clear() would keep the
      // capacity. The encoded bytes stay.
      for (size_t i = first_new; i < folder.tensors.size(); ++i) std::vector<float>().swap(folder.tensors[i].values);
    }
  }

  const size_t n = recipe.shards;
  const bool single = n == 1 && !recipe.index_for_single_shard;
  std::vector<SafetensorsWriter> writers(n);
  for (size_t i = 0; i < folder.tensors.size(); ++i) {
    // Splits by tensor count, not by size, into consecutive runs: 10 tensors over 3 shards go 4, 3
    // and 3. With fewer tensors than shards some shards stay empty but are still written.
    size_t k = std::min(n - 1, i * n / folder.tensors.size());
    auto& t = folder.tensors[i];
    t.shard = single ? "model.safetensors" : shard_name(k, n);
    writers[k].add(t.name, t.dtype, t.shape, t.bytes);
  }
  uint64_t total = 0;
  for (size_t k = 0; k < n; ++k) {
    writers[k].set_metadata({{"format", "mlx"}});
    std::string name = single ? "model.safetensors" : shard_name(k, n);
    writers[k].write(dir / name);
    folder.shard_files.push_back(name);
    total += writers[k].data_size();
  }
  // index_for_single_shard also leads here with one shard, which is then named
  // "model-00001-of-00001.safetensors". The map relies on the shard names set in the loop above.
  if (!single) {
    std::map<std::string, std::string> weight_map;
    for (const auto& t : folder.tensors) weight_map[t.name] = t.shard;
    Json index = {{"metadata", {{"total_size", total}}}, {"weight_map", weight_map}};
    write_bytes(dir / "model.safetensors.index.json", index.dump(2));
  }
  if (recipe.tokenizer) write_tokenizer_files(dir, recipe.shape.vocab_size);
  if (recipe.vision) write_vision_processor(dir, recipe);
  // Shares the generator but draws after the whole plan, so the adapters do not alter the base
  // weights.
  if (recipe.embedder == Embedder::JinaV4) write_jina_v4_adapters(recipe, random, folder);
  if (recipe.audio && recipe.family == ModelFamily::Gemma4) write_audio_processor(dir, recipe);
  return folder;
}

}  // namespace testkit
