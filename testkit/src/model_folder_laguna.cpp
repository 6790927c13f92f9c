// Laguna folders: per-layer attention kinds and head counts, an output gate per head, dense or
// sparse MLPs with stacked routed experts, a router score bias and a shared expert.

#include "model_folder_plan.h"

namespace testkit::detail {
namespace {

// Plans and describes a model whose layers may differ in head count and MLP kind. Without a list
// of MLP kinds the first layer is dense and the rest are sparse. plan_laguna works from these
// resolved values, but config_laguna writes the lists only as the recipe gives them, so a reader
// of the config must arrive at the same defaults. The attention kinds in layer_types reach only
// the config, as they change no tensor shape here.
std::vector<std::string> mlp_types(const ModelFolderRecipe& recipe) {
  if (!recipe.laguna.mlp_layer_types.empty()) return recipe.laguna.mlp_layer_types;
  std::vector<std::string> out(recipe.shape.num_layers, "sparse");
  if (!out.empty()) out[0] = "dense";
  return out;
}

// The list may be shorter than the model: {4, 8} with num_heads = 2 gives 4, 8, and then 2 for
// every later layer.
uint32_t heads_of(const ModelFolderRecipe& recipe, size_t layer) {
  const auto& listed = recipe.laguna.heads_per_layer;
  return layer < listed.size() ? listed[layer] : recipe.shape.num_heads;
}

}  // namespace

std::vector<PlannedTensor> plan_laguna(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const LagunaLayout& moe = recipe.laguna;
  // head_dim is a setting of its own, not hidden_size / num_heads, so the attention width may
  // differ from h.
  const uint64_t d = s.head_dim, h = s.hidden_size;
  // Computed once, because the number of key/value heads is the same in all layers even where the
  // query heads vary.
  const uint64_t kv_out = s.num_kv_heads * d;
  const auto kinds = mlp_types(recipe);
  std::vector<PlannedTensor> out;
  out.push_back({"model.embed_tokens", ".weight", Role::Embedding, {s.vocab_size, h}});
  for (uint32_t i = 0; i < s.num_layers; ++i) {
    const std::string layer = "model.layers." + std::to_string(i);
    const std::string attn = layer + ".self_attn";
    const std::string mlp = layer + ".mlp";
    const uint64_t heads = heads_of(recipe, i);
    out.push_back({layer + ".input_layernorm", ".weight", Role::Norm, {h}});
    // Uses this layer's own head count, as o_proj and g_proj must too. With 8 heads, d = 16 and h
    // = 64, q_proj is 128 by 64, o_proj 64 by 128 and g_proj 8 by 64.
    out.push_back({attn + ".q_proj", ".weight", Role::Linear, {heads * d, h}});
    out.push_back({attn + ".k_proj", ".weight", Role::Linear, {kv_out, h}});
    out.push_back({attn + ".v_proj", ".weight", Role::Linear, {kv_out, h}});
    out.push_back({attn + ".o_proj", ".weight", Role::Linear, {h, heads * d}});
    out.push_back({attn + ".g_proj", ".weight", Role::Linear, {heads, h}});
    out.push_back({attn + ".q_norm", ".weight", Role::Norm, {d}});
    out.push_back({attn + ".k_norm", ".weight", Role::Norm, {d}});
    out.push_back({layer + ".post_attention_layernorm", ".weight", Role::Norm, {h}});
    // A layer past the end of a short list, or one with any word other than "dense", is planned as
    // sparse.
    if (i < kinds.size() && kinds[i] == "dense") {
      out.push_back({mlp + ".gate_proj", ".weight", Role::Linear, {s.intermediate_size, h}});
      out.push_back({mlp + ".up_proj", ".weight", Role::Linear, {s.intermediate_size, h}});
      out.push_back({mlp + ".down_proj", ".weight", Role::Linear, {h, s.intermediate_size}});
      continue;
    }
    const uint64_t e = moe.num_experts, mi = moe.moe_intermediate_size,
                   si = moe.shared_expert_intermediate_size;
    // The router is "gate.proj" with a dot, not to be confused with the "gate_proj" of a dense
    // MLP. It has one output row per expert.
    out.push_back({mlp + ".gate.proj", ".weight", Role::Linear, {e, h}});
    // The config has no key for this setting, so only the presence of the tensor tells a reader
    // that the bias is used.
    if (moe.score_bias) out.push_back({mlp + ".gate.e_score_correction_bias", "", Role::Bias, {e}});
    // All experts lie in one tensor, expert index first: 4 experts with mi = 32 and h = 64 give
    // {4, 32, 64}, and down_proj swaps the last two to {4, 64, 32}.
    out.push_back({mlp + ".switch_mlp.gate_proj", ".weight", Role::Linear, {e, mi, h}});
    out.push_back({mlp + ".switch_mlp.up_proj", ".weight", Role::Linear, {e, mi, h}});
    out.push_back({mlp + ".switch_mlp.down_proj", ".weight", Role::Linear, {e, h, mi}});
    // A single expert with its own width si, hence no leading expert dimension.
    out.push_back({mlp + ".shared_expert.gate_proj", ".weight", Role::Linear, {si, h}});
    out.push_back({mlp + ".shared_expert.up_proj", ".weight", Role::Linear, {si, h}});
    out.push_back({mlp + ".shared_expert.down_proj", ".weight", Role::Linear, {h, si}});
  }
  out.push_back({"model.norm", ".weight", Role::Norm, {h}});
  // With tied embeddings no head is stored, and the embedding matrix takes its place.
  if (!recipe.tie_word_embeddings) out.push_back({"lm_head", ".weight", Role::Linear, {s.vocab_size, h}});
  return out;
}

Json config_laguna(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const LagunaLayout& moe = recipe.laguna;
  Json c = Json::object();
  c["architectures"] = Json::array({"LagunaForCausalLM"});
  c["model_type"] = "laguna";
  c["hidden_size"] = s.hidden_size;
  c["num_hidden_layers"] = s.num_layers;
  c["intermediate_size"] = s.intermediate_size;
  c["num_attention_heads"] = s.num_heads;
  c["num_key_value_heads"] = s.num_kv_heads;
  // A minimal config leaves the key out only if it can be derived: 4 heads of 16 make a hidden
  // size of 64. Heads of 32 would make 128, so there the key is written.
  if (!recipe.minimal_config || s.head_dim * s.num_heads != s.hidden_size) c["head_dim"] = s.head_dim;
  c["vocab_size"] = s.vocab_size;
  c["num_experts"] = moe.num_experts;
  c["num_experts_per_tok"] = moe.num_experts_per_tok;
  c["moe_intermediate_size"] = moe.moe_intermediate_size;
  c["shared_expert_intermediate_size"] = moe.shared_expert_intermediate_size;
  c["sliding_window"] = s.sliding_window;
  if (!moe.layer_types.empty()) c["layer_types"] = moe.layer_types;
  if (!moe.mlp_layer_types.empty()) c["mlp_layer_types"] = moe.mlp_layer_types;
  if (!moe.heads_per_layer.empty()) c["num_attention_heads_per_layer"] = moe.heads_per_layer;
  // A minimal config drops the key only when the embeddings are not tied, so here a missing key
  // stands for false.
  if (!recipe.minimal_config || recipe.tie_word_embeddings)
    c["tie_word_embeddings"] = recipe.tie_word_embeddings;
  if (!recipe.minimal_config) {
    c["max_position_embeddings"] = s.max_position_embeddings;
    c["rms_norm_eps"] = 1e-6;
    // Written only to a full config; with minimal_config set, this factor and the partial rotary
    // factor below leave no trace in the folder's config.
    c["moe_routed_scaling_factor"] = moe.routed_scaling_factor;
    c["rope_parameters"] = {{"full_attention",
                             {{"rope_type", "default"},
                              {"rope_theta", 500000.0},
                              {"partial_rotary_factor", moe.partial_rotary_factor}}},
                            {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}}};
    c["hidden_act"] = "silu";
    c["bos_token_id"] = s.vocab_size - 3;
    c["eos_token_id"] = s.vocab_size - 1;
    c["torch_dtype"] = torch_dtype(recipe.dtype);
  }
  if (recipe.quant) {
    // Per-tensor settings are members of the quantization object, named by tensor prefix.
    Json q = quant_json(*recipe.quant, !recipe.minimal_config);
    // Overrides pass false whatever minimal_config says, while the block-wide settings follow it.
    // They are added last, so a stem equal to an existing key would replace it.
    for (const auto& [stem, settings] : recipe.quant_overrides) q[stem] = quant_json(settings, false);
    c["quantization"] = std::move(q);
  }
  return c;
}

}  // namespace testkit::detail
