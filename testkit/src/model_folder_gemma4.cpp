// Gemma 4 folders: sliding and full layers with their own head sizes, a shared KV tail, per-layer
// inputs, layer scalars and, optionally, routed experts beside the dense MLP.

#include "model_folder_plan.h"

namespace testkit::detail {
namespace {

// Lays out the tensors and the config of the text model, then lets the vision and audio functions
// extend the same list and object. Both halves take the layer count from gemma4_layers, where a
// non-empty layer_types overrides shape.num_layers, so that tensors and config agree. Each layer's
// kind then decides its head size and its key/value tensors. The config names the kinds only when
// the recipe lists them, so its reader must otherwise apply the default pattern of gemma4_full.
uint32_t gemma4_layers(const ModelFolderRecipe& recipe) {
  const auto& types = recipe.gemma4.layer_types;
  return types.empty() ? recipe.shape.num_layers : static_cast<uint32_t>(types.size());
}

// Without a list every sixth layer is full: 5, 11, 17 and so on. With one, any name other than
// "full_attention" counts as sliding, and layer must be below gemma4_layers because the index is
// not checked.
bool gemma4_full(const ModelFolderRecipe& recipe, uint32_t layer) {
  const auto& types = recipe.gemma4.layer_types;
  return types.empty() ? layer % 6 == 5 : types[layer] == "full_attention";
}

}  // namespace

std::vector<PlannedTensor> plan_gemma4(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const Gemma4Settings& g = recipe.gemma4;
  const std::string text = "language_model.model";
  const uint32_t layers = gemma4_layers(recipe);
  // Zero switches the per-layer inputs off, here and in each layer below.
  const uint64_t p = g.per_layer_input;
  std::vector<PlannedTensor> out;
  out.push_back({text + ".embed_tokens", ".weight", Role::Embedding, {s.vocab_size, s.hidden_size}});
  if (p > 0) {
    // One row holds the p values of all layers side by side, so 12 layers with p = 16 need 192
    // columns. The projection in the next entry has the same width as its output, while the norm
    // covers a single layer's p values.
    out.push_back({text + ".embed_tokens_per_layer", ".weight", Role::Embedding, {s.vocab_size, layers * p}});
    out.push_back({text + ".per_layer_model_projection", ".weight", Role::Linear, {layers * p, s.hidden_size}});
    out.push_back({text + ".per_layer_projection_norm", ".weight", Role::Norm, {p}});
  }
  for (uint32_t i = 0; i < layers; ++i) {
    const std::string layer = text + ".layers." + std::to_string(i);
    const std::string attn = layer + ".self_attn";
    const bool full = gemma4_full(recipe, i);
    // The last num_kv_shared_layers layers have no keys or values of their own. With 12 layers and
    // 4 shared, layer 7 gives 11 < 12 and has them, layer 8 gives 12 and does not. Adding instead
    // of subtracting avoids an unsigned wrap when the shared count exceeds the layer count; then
    // no layer has its own.
    const bool own_kv = i + g.num_kv_shared_layers < layers;
    // Sliding layers keep a separate v_proj even when the setting is on.
    const bool k_eq_v = g.attention_k_eq_v && full;
    const uint64_t d = full ? g.global_head_dim : s.head_dim;
    // The global head count applies only where keys double as values. Take head sizes 32 and 64,
    // two KV heads and one global KV head: a sliding layer gets 2 * 32 = 64, a full one 1 * 64 =
    // 64 with the setting on and 2 * 64 = 128 with it off.
    const uint64_t kv = (k_eq_v ? g.num_global_kv_heads : s.num_kv_heads) * d;
    out.push_back({layer + ".input_layernorm", ".weight", Role::Norm, {s.hidden_size}});
    out.push_back({attn + ".q_proj", ".weight", Role::Linear, {s.num_heads * d, s.hidden_size}});
    // A sharing layer still has its query and output projections and q_norm; only the key and
    // value side is left out.
    if (own_kv) {
      out.push_back({attn + ".k_proj", ".weight", Role::Linear, {kv, s.hidden_size}});
      if (!k_eq_v) out.push_back({attn + ".v_proj", ".weight", Role::Linear, {kv, s.hidden_size}});
      out.push_back({attn + ".k_norm", ".weight", Role::Norm, {d}});
    }
    out.push_back({attn + ".o_proj", ".weight", Role::Linear, {s.hidden_size, s.num_heads * d}});
    // The norm spans one head, so its size is d whatever the number of heads.
    out.push_back({attn + ".q_norm", ".weight", Role::Norm, {d}});
    out.push_back({layer + ".post_attention_layernorm", ".weight", Role::Norm, {s.hidden_size}});
    out.push_back({layer + ".pre_feedforward_layernorm", ".weight", Role::Norm, {s.hidden_size}});
    out.push_back({layer + ".mlp.gate_proj", ".weight", Role::Linear, {s.intermediate_size, s.hidden_size}});
    out.push_back({layer + ".mlp.up_proj", ".weight", Role::Linear, {s.intermediate_size, s.hidden_size}});
    out.push_back({layer + ".mlp.down_proj", ".weight", Role::Linear, {s.hidden_size, s.intermediate_size}});
    out.push_back({layer + ".post_feedforward_layernorm", ".weight", Role::Norm, {s.hidden_size}});
    if (p > 0) {
      // The gate narrows the hidden state to p and the projection below widens it back to
      // hidden_size.
      out.push_back({layer + ".per_layer_input_gate", ".weight", Role::Linear, {p, s.hidden_size}});
      out.push_back({layer + ".per_layer_projection", ".weight", Role::Linear, {s.hidden_size, p}});
      out.push_back({layer + ".post_per_layer_input_norm", ".weight", Role::Norm, {s.hidden_size}});
    }
    if (g.layer_scalar) out.push_back({layer + ".layer_scalar", "", Role::Scale, {1}});
    // The dense MLP above is planned in either case; the experts come in addition, with three more
    // norms of their own.
    if (g.num_experts > 0) {
      const uint64_t e = g.num_experts, w = g.moe_intermediate_size;
      const std::string experts = layer + ".experts.switch_glu";
      out.push_back({layer + ".router.proj", ".weight", Role::Linear, {e, s.hidden_size}});
      out.push_back({layer + ".router.scale", "", Role::Scale, {s.hidden_size}});
      out.push_back({layer + ".router.per_expert_scale", "", Role::Scale, {e}});
      // Experts are stacked in one tensor with the expert index first. With 4 experts, w = 32 and
      // a hidden size of 64, this is {4, 32, 64} and down_proj is {4, 64, 32}.
      out.push_back({experts + ".gate_proj", ".weight", Role::Linear, {e, w, s.hidden_size}});
      out.push_back({experts + ".up_proj", ".weight", Role::Linear, {e, w, s.hidden_size}});
      out.push_back({experts + ".down_proj", ".weight", Role::Linear, {e, s.hidden_size, w}});
      out.push_back({layer + ".post_feedforward_layernorm_1", ".weight", Role::Norm, {s.hidden_size}});
      out.push_back({layer + ".post_feedforward_layernorm_2", ".weight", Role::Norm, {s.hidden_size}});
      out.push_back({layer + ".pre_feedforward_layernorm_2", ".weight", Role::Norm, {s.hidden_size}});
    }
  }
  out.push_back({text + ".norm", ".weight", Role::Norm, {s.hidden_size}});
  if (recipe.vision) plan_gemma4_vision(recipe, out);
  if (recipe.audio) plan_gemma4_audio(recipe, out);
  return out;
}

Json config_gemma4(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const Gemma4Settings& g = recipe.gemma4;
  Json text = Json::object();
  text["model_type"] = "gemma4_text";
  text["hidden_size"] = s.hidden_size;
  // Takes the resolved count rather than shape.num_layers, which would disagree with a layer_types
  // list of another length.
  text["num_hidden_layers"] = gemma4_layers(recipe);
  text["intermediate_size"] = s.intermediate_size;
  text["num_attention_heads"] = s.num_heads;
  text["num_key_value_heads"] = s.num_kv_heads;
  text["num_global_key_value_heads"] = g.num_global_kv_heads;
  text["head_dim"] = s.head_dim;
  text["global_head_dim"] = g.global_head_dim;
  text["vocab_size"] = s.vocab_size;
  text["sliding_window"] = s.sliding_window;
  text["num_kv_shared_layers"] = g.num_kv_shared_layers;
  text["hidden_size_per_layer_input"] = g.per_layer_input;
  if (!g.layer_types.empty()) text["layer_types"] = g.layer_types;
  text["final_logit_softcapping"] = g.softcap;
  text["attention_k_eq_v"] = g.attention_k_eq_v;
  // The keys are the attention kinds, and each kind has its own rotary base. Only full layers take
  // the partial factor.
  text["rope_parameters"] = {{"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}},
                             {"full_attention",
                              {{"rope_type", "proportional"}, {"rope_theta", 1000000.0},
                               {"partial_rotary_factor", g.partial_rotary_factor}}}};
  // The same condition as in plan_gemma4, so these keys appear exactly when the expert tensors do.
  if (g.num_experts > 0) {
    text["enable_moe_block"] = true;
    text["num_experts"] = g.num_experts;
    text["top_k_experts"] = g.top_k;
    text["moe_intermediate_size"] = g.moe_intermediate_size;
  }
  if (!recipe.minimal_config) {
    text["max_position_embeddings"] = s.max_position_embeddings;
    text["rms_norm_eps"] = 1e-6;
    text["tie_word_embeddings"] = true;
    text["hidden_activation"] = "gelu_pytorch_tanh";
  }
  Json c = Json::object();
  c["architectures"] = Json::array({"Gemma4ForConditionalGeneration"});
  c["model_type"] = "gemma4";
  c["text_config"] = std::move(text);
  if (!recipe.minimal_config) {
    c["eos_token_id"] = Json::array({1, 106});
    c["torch_dtype"] = torch_dtype(recipe.dtype);
  }
  if (recipe.quant) {
    // The per-tensor settings stand as members of the block, named by tensor prefix.
    Json q = quant_json(*recipe.quant, true);
    // Runs after the block-wide settings are in place, so a stem equal to one of their keys would
    // replace it.
    for (const auto& [stem, settings] : recipe.quant_overrides) q[stem] = quant_json(settings, true);
    c["quantization"] = std::move(q);
  }
  if (recipe.vision) config_gemma4_vision(recipe, c);
  // Has to follow the assignments above, because the unified audio variant overwrites
  // "architectures".
  if (recipe.audio) config_gemma4_audio(recipe, c);
  return c;
}

}  // namespace testkit::detail
