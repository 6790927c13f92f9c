/*
 * Builds the text decoder from the weight shards and configuration of a model directory. Both
 * entry points parse the config and call load_text, which opens the shards and uses TextLoader to
 * fetch tensors by name prefix, one decoder layer at a time. TextLoader decides for each matrix
 * whether it is dense or quantized by looking for a ".scales" tensor, so one model can mix both
 * kinds. A step that fails returns its error, and no partly filled model reaches the caller.
 */
#include "tessel/models/qwen3_vl_moe/loader.h"

#include <cmath>

#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::qwen3_vl_moe {
namespace {

constexpr const char* kTarget = "tessel_models::qwen3_vl_moe::loader";
constexpr const char* kPrefix = "language_model.model";

void info(const std::string& message, std::vector<common::LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, message, std::move(fields));
}

// Maps tensor names to layer objects. It keeps references to the weights and the config, so both
// must outlive it; load_text uses it only within its own scope.
class TextLoader {
 public:
  TextLoader(Weights& weights, const Qwen3VlMoeTextConfig& config) : weights_(weights), config_(config) {}

  // Dense without ".scales"; quantized otherwise, with the group size and bits of its shapes.
  Result<layers::QuantizedMatrix> quantized(const std::string& x, mlx::Array weight) {
    // Expects the caller to have found ".scales" already. The biases are optional and stay unset
    // when the tensor is absent.
    layers::QuantizedMatrix q;
    q.scales = TRY(weights_.array(x + ".scales"));
    if (TRY(weights_.has(x + ".biases"))) q.biases = TRY(weights_.array(x + ".biases"));
    // The configured bits are looked up per tensor name and passed along with the two shapes, and
    // the result sets group size and bits for this matrix alone. It must run before the weight is
    // moved into q, since it reads the weight's shape.
    const InferredQuant inferred = TRY(infer_quant(weight.shape(), q.scales.shape(), config_.quant.configured_bits(x)));
    q.group_size = inferred.group_size;
    q.bits = inferred.bits;
    q.mode = layers::quant_mode_from(config_.quant.mode);
    q.weight = std::move(weight);
    return q;
  }

  // The presence of ".scales" decides the form, not the quantization section of the config, so an
  // unquantized matrix in a quantized model still loads as dense.
  Result<Linear> linear(const std::string& x) {
    mlx::Array weight = TRY(weights_.array(x + ".weight"));
    if (!TRY(weights_.has(x + ".scales"))) return Linear::dense(std::move(weight));
    return Linear::quantized(TRY(quantized(x, std::move(weight))));
  }

  // Same choice as in linear. The table may also serve as the output projection when the
  // embeddings are tied.
  Result<layers::Embedding> embedding(const std::string& x) {
    mlx::Array weight = TRY(weights_.array(x + ".weight"));
    if (!TRY(weights_.has(x + ".scales"))) return layers::Embedding::dense(std::move(weight));
    return layers::Embedding::quantized(TRY(quantized(x, std::move(weight))));
  }

  Result<layers::RmsNorm> norm(const std::string& x) {
    return layers::RmsNorm{TRY(weights_.array(x + ".weight")), config_.rms_norm_eps};
  }

  // Returns one of two alternatives, a dense MLP or a sparse expert block, chosen per layer index
  // by the config. DecoderLayer::forward later visits whichever one is stored.
  Result<MlpBlock> mlp(const std::string& m, uint64_t layer) {
    if (!config_.is_moe_layer(layer)) {
      layers::Mlp dense{.gate = TRY(linear(m + ".gate_proj")), .up = TRY(linear(m + ".up_proj")),
                        .down = TRY(linear(m + ".down_proj")), .activation = layers::MlpActivation::Silu};
      // Needs gate and up in place, so it runs after all projections are loaded and before the
      // block is moved into the result.
      TRY_VOID(layers::stack_gate_up(dense));
      return MlpBlock(std::move(dense));
    }
    SparseMoeBlock moe;
    // This gate is the router that scores the experts; the gate_proj below belongs to the experts'
    // own MLP.
    moe.gate = TRY(linear(m + ".gate"));
    moe.switch_mlp.gate = TRY(linear(m + ".switch_mlp.gate_proj"));
    moe.switch_mlp.up = TRY(linear(m + ".switch_mlp.up_proj"));
    moe.switch_mlp.down = TRY(linear(m + ".switch_mlp.down_proj"));
    TRY_VOID(layers::stack_gate_up(moe.switch_mlp));
    moe.num_experts = static_cast<int32_t>(config_.num_experts);
    moe.top_k = static_cast<int32_t>(config_.num_experts_per_tok);
    moe.norm_topk_prob = config_.norm_topk_prob;
    return MlpBlock(std::move(moe));
  }

  // Tensor names follow "language_model.model.layers.<i>", so layer 0's query weight is
  // "language_model.model.layers.0.self_attn.q_proj.weight". The head counts and head size come
  // from the config and must agree with the projection shapes, because Attention::forward reshapes
  // by them.
  Result<DecoderLayer> layer(uint64_t i, float scale) {
    const std::string l = std::string(kPrefix) + ".layers." + std::to_string(i);
    const std::string a = l + ".self_attn";
    DecoderLayer layer;
    Attention& attn = layer.self_attn;
    attn.q_proj = TRY(linear(a + ".q_proj"));
    attn.k_proj = TRY(linear(a + ".k_proj"));
    attn.v_proj = TRY(linear(a + ".v_proj"));
    attn.o_proj = TRY(linear(a + ".o_proj"));
    attn.q_norm = TRY(norm(a + ".q_norm"));
    attn.k_norm = TRY(norm(a + ".k_norm"));
    attn.num_attention_heads = static_cast<int32_t>(config_.num_attention_heads);
    attn.num_key_value_heads = static_cast<int32_t>(config_.num_key_value_heads);
    attn.head_dim = static_cast<int32_t>(config_.head_dim);
    attn.scale = scale;
    layer.mlp = TRY(mlp(l + ".mlp", i));
    layer.input_layernorm = TRY(norm(l + ".input_layernorm"));
    layer.post_attention_layernorm = TRY(norm(l + ".post_attention_layernorm"));
    return layer;
  }

  Weights& weights() { return weights_; }

 private:
  Weights& weights_;
  const Qwen3VlMoeTextConfig& config_;
};

Result<Qwen3VlMoeText> load_text(const std::filesystem::path& model_dir, const Qwen3VlMoeTextConfig& config) {
  info("qwen3_vl_moe: loading text decoder",
       {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
        {"hidden_size", std::to_string(config.hidden_size)},
        {"num_experts", std::to_string(config.num_experts)},
        {"num_experts_per_tok", std::to_string(config.num_experts_per_tok)},
        {"quant_bits", std::to_string(config.quant.bits)},
        {"quant_group_size", std::to_string(config.quant.group_size)}});
  const loader::ShardSet shards = TRY(loader::ShardSet::open_dir(model_dir));
  // The shards, the weights and the loader are declared in order of dependence, so they are
  // destroyed in reverse and the loader's reference to the weights stays valid.
  Weights weights(shards, nullptr);
  TextLoader load(weights, config);
  const std::string p = kPrefix;
  Qwen3VlMoeText text;
  text.config = config;
  text.model_id = weights_signature(model_dir);
  text.embed_tokens = TRY(load.embedding(p + ".embed_tokens"));
  text.norm = TRY(load.norm(p + ".norm"));
  // With tied embeddings lm_head stays unset, and last_logits then projects through the embedding
  // table.
  if (config.tie_word_embeddings) {
    info("qwen3_vl_moe: tie_word_embeddings=true, using embed_tokens as lm_head");
  } else {
    std::string base = "language_model.lm_head";
    // The nested name is preferred. The top-level one is used only when the nested weight is
    // absent and the top-level weight exists; if neither is there, the load below asks for the
    // nested name.
    if (!TRY(weights.has(base + ".weight")) && TRY(weights.has("lm_head.weight"))) base = "lm_head";
    info("qwen3_vl_moe: loading lm_head", {{"base", base}});
    text.lm_head = TRY(load.linear(base));
  }
  // Attention scale 1 / sqrt(head_dim), computed once for all layers: head_dim 64 gives 0.125.
  const float scale = std::pow(static_cast<float>(config.head_dim), -0.5f);
  text.layers.reserve(config.num_hidden_layers);
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) text.layers.push_back(TRY(load.layer(i, scale)));
  return text;
}

}  // namespace

// Parses the whole config but uses only its text part.
Result<Qwen3VlMoeText> load_text_from_path(const std::filesystem::path& model_dir) {
  const Qwen3VlMoeConfig config = TRY(load_config_qwen3_vl(model_dir));
  return load_text(model_dir, config.text);
}

// Returns the decoder with the image token id, the spatial merge size and the position limit
// copied from the config. The vision settings supply only the merge size here; no vision weights
// are read.
Result<LoadedQwen3VlMoe> load_from_path(const std::filesystem::path& model_dir) {
  const Qwen3VlMoeConfig config = TRY(load_config_qwen3_vl(model_dir));
  LoadedQwen3VlMoe loaded;
  loaded.text = TRY(load_text(model_dir, config.text));
  loaded.image_token_id = config.image_token_id;
  loaded.spatial_merge_size = config.vision.spatial_merge_size;
  loaded.max_position_embeddings = config.text.max_position_embeddings;
  return loaded;
}

}  // namespace tessel::models::qwen3_vl_moe
