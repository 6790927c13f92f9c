// Qwen3-VL-MoE folders: the text decoder under "language_model.model" with q and k norms, each
// layer's MLP a bank of routed experts (no shared expert) or a dense SwiGLU.

#include <algorithm>

#include "model_folder_plan.h"

namespace testkit::detail {
namespace {

// Builds the tensor plan and the config.json object of one recipe in two independent functions,
// whose sizes must stay in step. The plan lists the decoder first, asks moe_layer for each layer
// which kind of MLP to add, and passes the same list on to plan_vision when q.vision is set. No
// values are drawn here; an entry carries a name, a role and a shape. The image encoder's matrices
// are Dense where the decoder's are Linear, which keeps them out of quantization.
constexpr const char* kPrefix = "language_model.model";

// A layer is routed only if it passes all three tests; no experts or a step of 0 makes the whole
// decoder dense, and the early return also keeps 0 from reaching the remainder. With a step of 2
// and mlp_only_layers {3}, layers 1 and 5 are routed while 3 stays dense.
bool moe_layer(const Qwen3VlMoeSettings& q, uint32_t layer) {
  if (q.num_experts == 0 || q.decoder_sparse_step == 0) return false;
  if (std::find(q.mlp_only_layers.begin(), q.mlp_only_layers.end(), layer) != q.mlp_only_layers.end()) return false;
  return (layer + 1) % q.decoder_sparse_step == 0;
}

void plan_vision(const ModelFolderRecipe& recipe, std::vector<PlannedTensor>& out) {
  const Qwen3VlMoeSettings& q = recipe.qwen3_vl_moe;
  const uint64_t h = q.vision_hidden, p = q.patch_size, t = q.temporal_patch_size, m = q.spatial_merge_size;
  // The merger joins m by m neighbouring patches into one vector: h = 32 and m = 2 give a merged
  // width of 128.
  const uint64_t merged = h * m * m, text = recipe.shape.hidden_size;
  const std::string v = "vision_tower";
  // Both layouts hold the same number of values per output channel. With t = 2 and p = 16 the
  // convolution form is {h, 2, 16, 16, 3} and the flat form {h, 1536}.
  out.push_back({v + ".patch_embed.proj", ".weight", Role::Dense,
                 q.conv3d_layout ? std::vector<uint64_t>{h, t, p, p, 3} : std::vector<uint64_t>{h, 3 * t * p * p}});
  out.push_back({v + ".patch_embed.proj", ".bias", Role::Bias, {h}});
  out.push_back({v + ".pos_embed", ".weight", Role::Param, {q.num_position_embeddings, h}});
  // Adds a weight and its bias together; the bias has one value per row, that is, per output.
  auto linear = [&](const std::string& stem, uint64_t rows, uint64_t cols) {
    out.push_back({stem, ".weight", Role::Dense, {rows, cols}});
    out.push_back({stem, ".bias", Role::Bias, {rows}});
  };
  // Norms of the image encoder carry a bias, unlike those of the decoder, which have a weight
  // only.
  auto norm = [&](const std::string& stem, uint64_t width) {
    out.push_back({stem, ".weight", Role::Norm, {width}});
    out.push_back({stem, ".bias", Role::Bias, {width}});
  };
  for (uint32_t i = 0; i < q.vision_depth; ++i) {
    const std::string b = v + ".blocks." + std::to_string(i);
    norm(b + ".norm1", h);
    norm(b + ".norm2", h);
    // Queries, keys and values come from one matrix, hence three times h rows.
    linear(b + ".attn.qkv", 3 * h, h);
    linear(b + ".attn.proj", h, h);
    linear(b + ".mlp.linear_fc1", q.vision_intermediate, h);
    linear(b + ".mlp.linear_fc2", h, q.vision_intermediate);
  }
  // This norm has the width of a single patch, so it applies before patches are joined. The
  // deepstack mergers below norm the joined vector instead, and theirs is merged wide.
  norm(v + ".merger.norm", h);
  linear(v + ".merger.linear_fc1", merged, merged);
  // The output width is the decoder's hidden size, so image vectors can take the place of token
  // embeddings.
  linear(v + ".merger.linear_fc2", text, merged);
  // The name uses the position in the list, not the block index stored there: indexes {5, 11} give
  // deepstack_merger_list.0 and .1.
  for (size_t j = 0; j < q.deepstack_visual_indexes.size(); ++j) {
    const std::string d = v + ".deepstack_merger_list." + std::to_string(j);
    norm(d + ".norm", merged);
    linear(d + ".linear_fc1", merged, merged);
    linear(d + ".linear_fc2", text, merged);
  }
}

}  // namespace

std::vector<PlannedTensor> plan_qwen3_vl_moe(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const Qwen3VlMoeSettings& q = recipe.qwen3_vl_moe;
  const uint64_t h = s.hidden_size, d = s.head_dim;
  const std::string prefix = kPrefix;
  std::vector<PlannedTensor> out;
  out.push_back({prefix + ".embed_tokens", ".weight", Role::Embedding, {s.vocab_size, h}});
  for (uint32_t i = 0; i < s.num_layers; ++i) {
    const std::string layer = prefix + ".layers." + std::to_string(i);
    const std::string a = layer + ".self_attn";
    // The rows come from heads times head_dim, which need not equal the hidden size; o_proj maps
    // back to h.
    out.push_back({a + ".q_proj", ".weight", Role::Linear, {s.num_heads * d, h}});
    out.push_back({a + ".k_proj", ".weight", Role::Linear, {s.num_kv_heads * d, h}});
    out.push_back({a + ".v_proj", ".weight", Role::Linear, {s.num_kv_heads * d, h}});
    out.push_back({a + ".o_proj", ".weight", Role::Linear, {h, s.num_heads * d}});
    // The norm works on one head at a time, so its width is head_dim.
    out.push_back({a + ".q_norm", ".weight", Role::Norm, {d}});
    out.push_back({a + ".k_norm", ".weight", Role::Norm, {d}});
    const std::string mlp = layer + ".mlp";
    if (moe_layer(q, i)) {
      const uint64_t e = q.num_experts, w = q.moe_intermediate_size;
      // The router gives one score per expert, so it has e rows.
      out.push_back({mlp + ".gate", ".weight", Role::Linear, {e, h}});
      // All experts are stacked along the first axis. down_proj swaps the last two axes, since it
      // maps the expert width back to h.
      out.push_back({mlp + ".switch_mlp.gate_proj", ".weight", Role::Linear, {e, w, h}});
      out.push_back({mlp + ".switch_mlp.up_proj", ".weight", Role::Linear, {e, w, h}});
      out.push_back({mlp + ".switch_mlp.down_proj", ".weight", Role::Linear, {e, h, w}});
    } else {
      out.push_back({mlp + ".gate_proj", ".weight", Role::Linear, {s.intermediate_size, h}});
      out.push_back({mlp + ".up_proj", ".weight", Role::Linear, {s.intermediate_size, h}});
      out.push_back({mlp + ".down_proj", ".weight", Role::Linear, {h, s.intermediate_size}});
    }
    out.push_back({layer + ".input_layernorm", ".weight", Role::Norm, {h}});
    out.push_back({layer + ".post_attention_layernorm", ".weight", Role::Norm, {h}});
  }
  out.push_back({prefix + ".norm", ".weight", Role::Norm, {h}});
  // The head sits beside "model", not below it, so kPrefix can't be used for its name.
  if (!recipe.tie_word_embeddings) out.push_back({"language_model.lm_head", ".weight", Role::Linear, {s.vocab_size, h}});
  if (q.vision) plan_vision(recipe, out);
  return out;
}

Json config_qwen3_vl_moe(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const Qwen3VlMoeSettings& q = recipe.qwen3_vl_moe;
  Json text = Json::object();
  text["model_type"] = "qwen3_vl_moe_text";
  text["hidden_size"] = s.hidden_size;
  text["num_attention_heads"] = s.num_heads;
  text["head_dim"] = s.head_dim;
  text["num_key_value_heads"] = s.num_kv_heads;
  text["rope_scaling"] = {{"rope_type", "default"}, {"mrope_section", q.mrope_section}, {"mrope_interleaved", true}};
  // Written only when there is something to list; an absent key stands for no forced dense layers.
  if (!q.mlp_only_layers.empty()) text["mlp_only_layers"] = q.mlp_only_layers;
  text["num_hidden_layers"] = s.num_layers;
  text["intermediate_size"] = s.intermediate_size;
  text["vocab_size"] = s.vocab_size;
  text["tie_word_embeddings"] = recipe.tie_word_embeddings;
  // Written even when 0, the value for which moe_layer makes every layer dense.
  text["num_experts"] = q.num_experts;
  text["num_experts_per_tok"] = q.top_k;
  text["decoder_sparse_step"] = q.decoder_sparse_step;
  text["moe_intermediate_size"] = q.moe_intermediate_size;
  text["norm_topk_prob"] = q.norm_topk_prob;
  text["rope_theta"] = q.rope_theta;
  if (!recipe.minimal_config) {
    text["max_position_embeddings"] = s.max_position_embeddings;
    text["rms_norm_eps"] = 1e-6;
  }
  Json c = Json::object();
  c["architectures"] = Json::array({"Qwen3VLMoeForConditionalGeneration"});
  c["model_type"] = "qwen3_vl_moe";
  c["text_config"] = std::move(text);
  // The key is present even without an image encoder, as an empty object.
  c["vision_config"] = Json::object();
  if (q.vision) {
    // out_hidden_size repeats the text hidden size and must match the rows of the mergers'
    // linear_fc2.
    c["vision_config"] = {{"depth", q.vision_depth},
                          {"hidden_size", q.vision_hidden},
                          {"intermediate_size", q.vision_intermediate},
                          {"out_hidden_size", s.hidden_size},
                          {"num_heads", q.vision_heads},
                          {"patch_size", q.patch_size},
                          {"spatial_merge_size", q.spatial_merge_size},
                          {"temporal_patch_size", q.temporal_patch_size},
                          {"num_position_embeddings", q.num_position_embeddings},
                          {"deepstack_visual_indexes", q.deepstack_visual_indexes}};
  }
  if (!recipe.minimal_config) {
    c["eos_token_id"] = s.vocab_size - 1;
    c["torch_dtype"] = torch_dtype(recipe.dtype);
  }
  // A minimal config leaves the model-wide mode unnamed, except for mxfp8 and mxfp4, where
  // quant_json writes it regardless. Overrides name theirs in either case.
  if (recipe.quant) {
    // Per-tensor settings sit beside the model-wide ones, keyed by tensor name.
    Json block = quant_json(*recipe.quant, !recipe.minimal_config);
    for (const auto& [stem, settings] : recipe.quant_overrides) block[stem] = quant_json(settings, true);
    c["quantization"] = std::move(block);
  }
  return c;
}

}  // namespace testkit::detail
