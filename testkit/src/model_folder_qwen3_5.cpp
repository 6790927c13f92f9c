// Qwen3.5 hybrid folders: gated-delta layers (projections, a depthwise convolution, decay
// parameters) interleaved with gated full-attention layers, routed experts stacked per bank with
// a gated shared expert, or dense MLPs.

#include <algorithm>

#include "model_folder_plan.h"

namespace testkit::detail {
namespace {

// Turns one recipe into two results that have to agree: plan_qwen3_5 lists every tensor by name,
// role and shape, and config_qwen3_5 builds the config.json object. Both read the same recipe
// fields and share nothing else, so a size changed in one must be changed in the other. A layer's
// attention kind follows from its index, its MLP from dense_layer, which is true for every layer
// when num_experts is 0. When recipe.paro is set, a last pass over the finished list changes roles
// but no shapes.
bool dense_layer(const ModelFolderRecipe& recipe, uint32_t layer) {
  const Qwen3_5Settings& q = recipe.qwen3_5;
  return q.num_experts == 0 || std::find(q.dense_layers.begin(), q.dense_layers.end(), layer) != q.dense_layers.end();
}

// Serves both a dense layer's whole MLP and the shared expert, which differ only in stem and
// width. Shapes are [out, in], so down_proj is the reverse of the other two: width 64 and hidden
// 16 give {64, 16} twice, then {16, 64}.
void add_swiglu(std::vector<PlannedTensor>& out, const std::string& prefix, uint64_t width, uint64_t hidden) {
  out.push_back({prefix + ".gate_proj", ".weight", Role::Linear, {width, hidden}});
  out.push_back({prefix + ".up_proj", ".weight", Role::Linear, {width, hidden}});
  out.push_back({prefix + ".down_proj", ".weight", Role::Linear, {hidden, width}});
}

bool ends_with(const std::string& s, const char* tail) { return s.ends_with(tail); }

// A rotation-quantized checkpoint rotates its 2-D linears but the small gate projections, and
// stores the decoder's norms as w for 1 + w.
void apply_paro_roles(std::vector<PlannedTensor>& planned, const ParoSettings& paro) {
  for (PlannedTensor& t : planned) {
    // The norm inside linear_attn keeps its plain role; every other norm, q_norm and k_norm
    // included, becomes 1 + w. A tensor changed here is not Linear, so the next test skips it.
    if (t.role == Role::Norm && !ends_with(t.stem, ".linear_attn.norm")) t.role = Role::ShiftedNorm;
    // The size test leaves out the stacked expert banks, which are Linear but 3-D. dense_stems is
    // matched against the full stem, prefix included.
    if (t.role != Role::Linear || t.shape.size() != 2 || paro.dense_stems.contains(t.stem)) continue;
    // Matching is on the end of the stem, so ".mlp.gate" catches the router but not
    // ".mlp.gate_proj". "lm_head" has no leading dot because the head may stand at the top level,
    // where its stem is the bare word.
    if (ends_with(t.stem, ".in_proj_a") || ends_with(t.stem, ".in_proj_b") || ends_with(t.stem, ".mlp.gate") ||
        ends_with(t.stem, ".shared_expert_gate") || ends_with(t.stem, "lm_head")) {
      continue;
    }
    t.role = Role::Rotated;
  }
}

// With paro set, the prefix in the Qwen3.5 settings is ignored.
std::string text_prefix(const ModelFolderRecipe& recipe) {
  return recipe.paro ? "model.language_model" : recipe.qwen3_5.prefix;
}

// The untied head's stem; a rotation-quantized checkpoint keeps it at the top level by default.
std::string head_stem(const ModelFolderRecipe& recipe) {
  // The default is recognized by comparing with a freshly built settings object, so a recipe that
  // spells out the default head also gets "lm_head". Any other head is kept as given.
  const std::string& head = recipe.qwen3_5.head;
  return recipe.paro && head == Qwen3_5Settings{}.head ? "lm_head" : head;
}

}  // namespace

std::vector<PlannedTensor> plan_qwen3_5(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const Qwen3_5Settings& q = recipe.qwen3_5;
  const uint64_t h = s.hidden_size, d = s.head_dim;
  const uint64_t key_dim = uint64_t(q.linear_key_heads) * q.linear_key_head_dim;
  const uint64_t value_dim = uint64_t(q.linear_value_heads) * q.linear_value_head_dim;
  // Queries and keys share key_dim and values have their own width. With 2 heads of 8 on both
  // sides, key_dim and value_dim are 16 and conv_dim is 48.
  const uint64_t conv_dim = 2 * key_dim + value_dim;
  const std::string prefix = text_prefix(recipe);
  std::vector<PlannedTensor> out;
  out.push_back({prefix + ".embed_tokens", ".weight", Role::Embedding, {s.vocab_size, h}});
  for (uint32_t i = 0; i < s.num_layers; ++i) {
    const std::string layer = prefix + ".layers." + std::to_string(i);
    out.push_back({layer + ".input_layernorm", ".weight", Role::Norm, {h}});
    // The full-attention layer closes each group: an interval of 4 picks layers 3, 7, 11. The
    // interval must not be 0, as it is the divisor.
    if ((i + 1) % q.full_attention_interval == 0) {
      const std::string a = layer + ".self_attn";
      // Twice the rows that o_proj takes as columns, because the output carries the gate beside
      // the queries. With 4 heads of 8 this is 64 rows against 32 columns in o_proj.
      out.push_back({a + ".q_proj", ".weight", Role::Linear, {s.num_heads * 2 * d, h}});
      out.push_back({a + ".k_proj", ".weight", Role::Linear, {s.num_kv_heads * d, h}});
      out.push_back({a + ".v_proj", ".weight", Role::Linear, {s.num_kv_heads * d, h}});
      out.push_back({a + ".o_proj", ".weight", Role::Linear, {h, s.num_heads * d}});
      out.push_back({a + ".q_norm", ".weight", Role::Norm, {d}});
      out.push_back({a + ".k_norm", ".weight", Role::Norm, {d}});
    } else {
      const std::string a = layer + ".linear_attn";
      out.push_back({a + ".in_proj_qkv", ".weight", Role::Linear, {conv_dim, h}});
      out.push_back({a + ".in_proj_z", ".weight", Role::Linear, {value_dim, h}});
      out.push_back({a + ".in_proj_b", ".weight", Role::Linear, {q.linear_value_heads, h}});
      out.push_back({a + ".in_proj_a", ".weight", Role::Linear, {q.linear_value_heads, h}});
      // The same values in either layout: one of the two last axes is 1.
      out.push_back({a + ".conv1d", ".weight", Role::Param,
                     q.torch_conv_layout ? std::vector<uint64_t>{conv_dim, 1, q.conv_kernel}
                                         : std::vector<uint64_t>{conv_dim, q.conv_kernel, 1}});
      // The empty suffix makes the stem the complete tensor name. Both parameters hold one value
      // per value head.
      out.push_back({a + ".A_log", "", Role::Param, {q.linear_value_heads}});
      out.push_back({a + ".dt_bias", "", Role::Param, {q.linear_value_heads}});
      // Normalizes within a single value head, hence the head width and not value_dim.
      out.push_back({a + ".norm", ".weight", Role::Norm, {q.linear_value_head_dim}});
      out.push_back({a + ".out_proj", ".weight", Role::Linear, {h, value_dim}});
    }
    out.push_back({layer + ".post_attention_layernorm", ".weight", Role::Norm, {h}});
    const std::string mlp = layer + ".mlp";
    if (dense_layer(recipe, i)) {
      add_swiglu(out, mlp, s.intermediate_size, h);
      continue;
    }
    const uint64_t e = q.num_experts, w = q.moe_intermediate_size;
    out.push_back({mlp + ".gate", ".weight", Role::Linear, {e, h}});
    // The first axis is the expert index, so one tensor holds the projection of all experts; the
    // other two axes keep the [out, in] order.
    out.push_back({mlp + ".switch_mlp.gate_proj", ".weight", Role::Linear, {e, w, h}});
    out.push_back({mlp + ".switch_mlp.up_proj", ".weight", Role::Linear, {e, w, h}});
    out.push_back({mlp + ".switch_mlp.down_proj", ".weight", Role::Linear, {e, h, w}});
    add_swiglu(out, mlp + ".shared_expert", q.shared_expert_intermediate_size, h);
    out.push_back({mlp + ".shared_expert_gate", ".weight", Role::Linear, {1, h}});
  }
  out.push_back({prefix + ".norm", ".weight", Role::Norm, {h}});
  // A tied model gets no head tensor at all, since the embedding stands in for it.
  if (!recipe.tie_word_embeddings) out.push_back({head_stem(recipe), ".weight", Role::Linear, {s.vocab_size, h}});
  // Has to come last, because it only sees tensors already in the list, the head among them.
  if (recipe.paro) apply_paro_roles(out, *recipe.paro);
  return out;
}

Json config_qwen3_5(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const Qwen3_5Settings& q = recipe.qwen3_5;
  Json text = Json::object();
  text["model_type"] = q.num_experts > 0 ? "qwen3_5_moe_text" : "qwen3_5_text";
  text["hidden_size"] = s.hidden_size;
  text["num_hidden_layers"] = s.num_layers;
  text["num_attention_heads"] = s.num_heads;
  text["num_key_value_heads"] = s.num_kv_heads;
  text["head_dim"] = s.head_dim;
  text["vocab_size"] = s.vocab_size;
  text["intermediate_size"] = s.intermediate_size;
  text["full_attention_interval"] = q.full_attention_interval;
  text["linear_num_key_heads"] = q.linear_key_heads;
  text["linear_num_value_heads"] = q.linear_value_heads;
  text["linear_key_head_dim"] = q.linear_key_head_dim;
  text["linear_value_head_dim"] = q.linear_value_head_dim;
  text["linear_conv_kernel_dim"] = q.conv_kernel;
  text["tie_word_embeddings"] = recipe.tie_word_embeddings;
  text["rope_parameters"] = {{"rope_type", "default"}, {"rope_theta", 10000000.0},
                             {"partial_rotary_factor", q.partial_rotary_factor}};
  if (q.num_experts > 0) {
    text["num_experts"] = q.num_experts;
    text["num_experts_per_tok"] = q.top_k;
    text["moe_intermediate_size"] = q.moe_intermediate_size;
    text["shared_expert_intermediate_size"] = q.shared_expert_intermediate_size;
    text["norm_topk_prob"] = q.norm_topk_prob;
  }
  // A minimal config leaves these keys out, so its reader has to supply its own values for them.
  if (!recipe.minimal_config) {
    text["max_position_embeddings"] = s.max_position_embeddings;
    text["rms_norm_eps"] = 1e-6;
  }
  Json c = Json::object();
  c["architectures"] = Json::array({q.num_experts > 0 ? "Qwen3_5MoeForConditionalGeneration"
                                                      : "Qwen3_5ForConditionalGeneration"});
  c["model_type"] = q.num_experts > 0 ? "qwen3_5_moe" : "qwen3_5";
  c["text_config"] = std::move(text);
  if (!recipe.minimal_config) {
    // The last id of the vocabulary: a vocab_size of 128 gives 127.
    c["eos_token_id"] = s.vocab_size - 1;
    c["torch_dtype"] = torch_dtype(recipe.dtype);
  }
  if (recipe.paro) {
    Json block = {{"quant_method", "paroquant"}};
    // Without write_parameters the block holds quant_method alone, and bits, group size and krot
    // are absent from the config.
    if (recipe.paro->write_parameters) {
      block["bits"] = 4;
      block["group_size"] = recipe.paro->group_size;
      block["krot"] = recipe.paro->krot;
    }
    c["quantization_config"] = std::move(block);
  }
  if (recipe.quant) {
    // The per-tensor settings stand as members of the block, named by tensor prefix.
    Json block = quant_json(*recipe.quant, true);
    // Overrides name their mode even where it equals the model-wide one, so each entry can be read
    // alone.
    for (const auto& [stem, settings] : recipe.quant_overrides) block[stem] = quant_json(settings, true);
    c["quantization"] = std::move(block);
  }
  return c;
}

}  // namespace testkit::detail
