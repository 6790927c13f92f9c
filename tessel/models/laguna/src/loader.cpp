/*
 * Builds a runnable model from a folder on disk. The configuration is parsed first because it
 * decides which tensors are asked for and how each is read; the shards are opened next and tensors
 * are then fetched by name prefix. A small helper holds references to the weight source and the
 * configuration and assembles attention, feed-forward blocks and whole layers from them. A failure
 * inside TRY returns its error at once, so a partly built model never reaches the caller.
 */
#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/laguna/model.h"
#include "tessel/models/load_util/decoder_weights.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::laguna {
namespace {

constexpr const char* kTarget = "tessel_models::laguna::loader";

void info(const char* message, std::vector<common::LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, message, std::move(fields));
}

// Scales, biases and norm weights are kept in their stored element types.
class LayerLoader {
 public:
  LayerLoader(Weights& weights, const LagunaConfig& config) : weights_(weights), config_(config) {}

  // Whether the prefix has biases is learned from weights_.linear, so the quantization choice is
  // made in a callback. An override for the exact prefix is resolved there together with the
  // model-wide setting.
  Result<Linear> linear(const std::string& prefix) {
    return weights_.linear(prefix, [&](bool has_biases) {
      return layers::resolve_quant(prefix, has_biases, config_.quant.model_wide, config_.quant.overrides);
    });
  }

  Result<layers::RmsNorm> norm(const std::string& prefix) {
    return layers::RmsNorm{TRY(weights_.array(prefix + ".weight")), config_.rms_norm_eps};
  }

  // Passes linear as the stem loader, so each projection inside the block gets the same per-prefix
  // quantization lookup as a projection loaded directly.
  Result<layers::Mlp> swiglu(const std::string& prefix) {
    return load_swiglu([this](const std::string& stem) { return linear(stem); }, prefix);
  }

  // The index i picks the query head count and the attention kind, which vary by layer; the other
  // sizes are shared. Both rotary bases are stored in each layer, and the forward pass chooses
  // between them by the sliding flag.
  Result<Attention> attention(const std::string& a, uint64_t i) {
    Attention attn;
    attn.q_proj = TRY(linear(a + ".q_proj"));
    attn.k_proj = TRY(linear(a + ".k_proj"));
    attn.v_proj = TRY(linear(a + ".v_proj"));
    attn.o_proj = TRY(linear(a + ".o_proj"));
    attn.g_proj = TRY(linear(a + ".g_proj"));
    attn.q_norm = TRY(norm(a + ".q_norm"));
    attn.k_norm = TRY(norm(a + ".k_norm"));
    attn.num_attention_heads = static_cast<int32_t>(config_.heads_per_layer[i]);
    attn.num_key_value_heads = static_cast<int32_t>(config_.num_key_value_heads);
    attn.head_dim = static_cast<int32_t>(config_.head_dim);
    attn.sliding = config_.layer_types[i] == layers::LayerType::SlidingAttention;
    // Clamped before narrowing: a window of 5000000000 becomes 2147483647 instead of wrapping to
    // an unrelated number.
    attn.sliding_window = static_cast<int32_t>(std::min<uint64_t>(config_.sliding_window, INT32_MAX));
    attn.full_rotary_dims = static_cast<int32_t>(config_.rope.full_rotary_dims);
    attn.full_theta = config_.rope.full_theta;
    attn.sliding_theta = config_.rope.sliding_theta;
    // One over the square root of the head size; a head_dim of 64 gives 0.125.
    attn.scale = std::pow(static_cast<float>(config_.head_dim), -0.5f);
    return attn;
  }

  Result<std::shared_ptr<const SparseMoeBlock>> sparse(const std::string& m, uint64_t i) {
    auto block = std::make_shared<SparseMoeBlock>();
    block->router = TRY(linear(m + ".gate.proj"));
    const std::string bias = m + ".gate.e_score_correction_bias";
    if (TRY(weights_.has(bias))) {
      block->score_bias = TRY(weights_.array(bias));
    } else {
      common::log(common::LogLevel::Warn, kTarget, "laguna: missing e_score_correction_bias, using zeros",
                  {{"layer", std::to_string(i)}});
      // Zeros leave the ranking of experts to the plain scores. The length must be num_experts,
      // because the forward pass reshapes this array to one row of that many columns.
      block->score_bias = TRY(mlx::ops::arith::zeros({static_cast<int32_t>(config_.num_experts)},
                                                     mlx::Dtype::Bf16, mlx::Device::Cpu));
    }
    block->experts.gate = TRY(linear(m + ".switch_mlp.gate_proj"));
    block->experts.up = TRY(linear(m + ".switch_mlp.up_proj"));
    block->experts.down = TRY(linear(m + ".switch_mlp.down_proj"));
    block->shared_expert = TRY(swiglu(m + ".shared_expert"));
    block->num_experts = static_cast<int32_t>(config_.num_experts);
    block->num_experts_per_tok = static_cast<int32_t>(config_.num_experts_per_tok);
    block->routed_scaling_factor = config_.moe_routed_scaling_factor;
    // The block is filled while still mutable and handed out as const, so holders of the layer can
    // share it but not change it.
    return std::shared_ptr<const SparseMoeBlock>(std::move(block));
  }

  // The per-layer lists are indexed without a bounds check, so i must be below the length of
  // heads_per_layer, layer_types and mlp_kinds.
  Result<DecoderLayer> layer(uint64_t i) {
    const std::string l = "model.layers." + std::to_string(i);
    const std::string m = l + ".mlp";
    Attention attn = TRY(attention(l + ".self_attn", i));
    // Both kinds live under the same ".mlp" prefix, so mlp_kinds alone decides which tensor names
    // are looked up.
    Mlp mlp = config_.mlp_kinds[i] == MlpKind::Dense ? Mlp(TRY(swiglu(m))) : Mlp(TRY(sparse(m, i)));
    layers::RmsNorm in_norm = TRY(norm(l + ".input_layernorm"));
    layers::RmsNorm post_norm = TRY(norm(l + ".post_attention_layernorm"));
    return DecoderLayer{std::move(attn), std::move(mlp), std::move(in_norm), std::move(post_norm)};
  }

 private:
  Weights& weights_;
  // Held by reference, so the configuration must stay intact until the last layer is loaded.
  const LagunaConfig& config_;
};

}  // namespace

Result<LagunaText> load_from_path(const std::filesystem::path& model_dir) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  loader::Json raw_quantization;
  {
    const nlohmann::ordered_json raw = TRY(read_raw_config(model_dir));
    // Without a "quantization" entry the value stays default-constructed and is still passed to
    // the configuration parser.
    if (auto it = raw.find("quantization"); it != raw.end()) raw_quantization = *it;
  }
  LagunaConfig config = TRY(LagunaConfig::from_model_config(model_config, raw_quantization));
  info("Laguna: loading model", {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
                                 {"hidden_size", std::to_string(config.hidden_size)},
                                 {"num_experts", std::to_string(config.num_experts)},
                                 {"quant_mode", config.quant.model_wide.mode},
                                 {"quant_group_size", std::to_string(config.quant.model_wide.group_size)},
                                 {"quant_overrides", std::to_string(config.quant.overrides.size())}});

  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open(model_dir, index));
  // Weights receives the address of index, so index is declared earlier and outlives it.
  Weights weights(shards, &index);
  LayerLoader load(weights, config);

  // The table is read through the linear path, which gives it the same quantization lookup, and is
  // then turned into an embedding.
  layers::Embedding embed_tokens = embedding_from_table(TRY(load.linear("model.embed_tokens")));
  layers::RmsNorm norm = TRY(load.norm("model.norm"));
  std::optional<Linear> lm_head;
  if (config.tie_word_embeddings) {
    info("Laguna: tie_word_embeddings=true, using embed_tokens as lm_head");
  } else {
    // Two names are accepted for the output head, and the one without "model." wins if both exist.
    const std::string base = TRY(weights.has("lm_head.weight")) ? "lm_head" : "model.lm_head";
    info("Laguna: loading separate lm_head", {{"base", base}});
    lm_head = TRY(load.linear(base));
  }

  std::vector<DecoderLayer> layer_list;
  layer_list.reserve(config.num_hidden_layers);
  // Layers are appended in index order, so a position in layer_list equals the layer number in the
  // tensor names.
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    layer_list.push_back(TRY(load.layer(i)));
    COMMON_LOG(common::LogLevel::Debug, kTarget, "laguna: loaded layer",
               {{"layer", std::to_string(i)}, {"kind", std::string(mlp_kind_debug(config.mlp_kinds[i]))}});
  }
  info("Laguna: all layers loaded", {{"total_layers", std::to_string(config.num_hidden_layers)}});
  // config is moved only here, after the loader that refers to it and the log lines above have
  // finished with it.
  LagunaText model{std::move(embed_tokens), std::move(lm_head), std::move(layer_list),
                   std::move(norm),         std::move(config),  weights_signature(model_dir)};
  return model;
}

}  // namespace tessel::models::laguna
