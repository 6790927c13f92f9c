// Qwen3.5 hybrid folders: gated-delta layers (projections, a depthwise convolution, decay
// parameters) interleaved with gated full-attention layers, routed experts stacked per bank with
// a gated shared expert, or dense MLPs.

#include <algorithm>

#include "model_folder_plan.h"

namespace testkit::detail {
namespace {

bool dense_layer(const ModelFolderRecipe& recipe, uint32_t layer) {
  const Qwen3_5Settings& q = recipe.qwen3_5;
  return q.num_experts == 0 || std::find(q.dense_layers.begin(), q.dense_layers.end(), layer) != q.dense_layers.end();
}

void add_swiglu(std::vector<PlannedTensor>& out, const std::string& prefix, uint64_t width, uint64_t hidden) {
  out.push_back({prefix + ".gate_proj", ".weight", Role::Linear, {width, hidden}});
  out.push_back({prefix + ".up_proj", ".weight", Role::Linear, {width, hidden}});
  out.push_back({prefix + ".down_proj", ".weight", Role::Linear, {hidden, width}});
}

}  // namespace

std::vector<PlannedTensor> plan_qwen3_5(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const Qwen3_5Settings& q = recipe.qwen3_5;
  const uint64_t h = s.hidden_size, d = s.head_dim;
  const uint64_t key_dim = uint64_t(q.linear_key_heads) * q.linear_key_head_dim;
  const uint64_t value_dim = uint64_t(q.linear_value_heads) * q.linear_value_head_dim;
  const uint64_t conv_dim = 2 * key_dim + value_dim;
  std::vector<PlannedTensor> out;
  out.push_back({q.prefix + ".embed_tokens", ".weight", Role::Embedding, {s.vocab_size, h}});
  for (uint32_t i = 0; i < s.num_layers; ++i) {
    const std::string layer = q.prefix + ".layers." + std::to_string(i);
    out.push_back({layer + ".input_layernorm", ".weight", Role::Norm, {h}});
    if ((i + 1) % q.full_attention_interval == 0) {
      const std::string a = layer + ".self_attn";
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
      out.push_back({a + ".conv1d", ".weight", Role::Param, {conv_dim, q.conv_kernel, 1}});
      out.push_back({a + ".A_log", "", Role::Param, {q.linear_value_heads}});
      out.push_back({a + ".dt_bias", "", Role::Param, {q.linear_value_heads}});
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
    out.push_back({mlp + ".switch_mlp.gate_proj", ".weight", Role::Linear, {e, w, h}});
    out.push_back({mlp + ".switch_mlp.up_proj", ".weight", Role::Linear, {e, w, h}});
    out.push_back({mlp + ".switch_mlp.down_proj", ".weight", Role::Linear, {e, h, w}});
    add_swiglu(out, mlp + ".shared_expert", q.shared_expert_intermediate_size, h);
    out.push_back({mlp + ".shared_expert_gate", ".weight", Role::Linear, {1, h}});
  }
  out.push_back({q.prefix + ".norm", ".weight", Role::Norm, {h}});
  if (!recipe.tie_word_embeddings) out.push_back({q.head, ".weight", Role::Linear, {s.vocab_size, h}});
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
    c["eos_token_id"] = s.vocab_size - 1;
    c["torch_dtype"] = torch_dtype(recipe.dtype);
  }
  if (recipe.quant) {
    // The per-tensor settings stand as members of the block, named by tensor prefix.
    Json block = quant_json(*recipe.quant, true);
    for (const auto& [stem, settings] : recipe.quant_overrides) block[stem] = quant_json(settings, true);
    c["quantization"] = std::move(block);
  }
  return c;
}

}  // namespace testkit::detail
