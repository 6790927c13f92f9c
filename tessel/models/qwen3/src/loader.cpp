/*
 * Reads a model folder and assembles a Qwen3Text from it. The configuration comes first because it
 * decides the quantization, head sizes and layer count that the tensor reads depend on. Each layer
 * loads its separate projections, then tries to stack q, k and v, quantized first and dense
 * otherwise. Any failed read ends the load with its error, so no partly filled model is returned.
 */
#include "tessel/models/qwen3/loader.h"

#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/load_util/decoder_weights.h"
#include "tessel/models/load_util/tensor_reader.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::qwen3 {
namespace {

constexpr const char* kTarget = "tessel_models::qwen3";

void info(const char* message, std::vector<common::LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, message, std::move(fields));
}

}  // namespace

// The stem selects both the tensors and any quantization override, so it must be the full name,
// such as "model.layers.1.mlp.down_proj".
Result<Linear> load_linear(Weights& weights, const Qwen3Config& config, std::string_view stem) {
  return TensorReader(weights, config.quant, config.quant_overrides).linear_bf16(std::string(stem));
}

// The weight is brought to bf16 before it is stored, and the epsilon comes from the caller because
// the folder's tensors do not hold it.
Result<layers::RmsNorm> load_norm(Weights& weights, float eps, std::string_view stem) {
  mlx::Array w = TRY(bf16_param(TRY(weights.array(std::string(stem) + ".weight"))));
  return layers::RmsNorm{std::move(w), eps};
}

Result<Qwen3Text> load_from_path(const std::filesystem::path& model_dir, std::optional<YarnOverride> yarn_override) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  Qwen3Config config = TRY(Qwen3Config::from_model_config(model_config, yarn_override));
  info("Qwen3: loading model", {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
                                {"hidden_size", std::to_string(config.hidden_size)},
                                {"head_dim", std::to_string(config.head_dim)},
                                {"vocab_size", std::to_string(config.vocab_size)},
                                {"quant_bits", std::to_string(config.quant.bits)},
                                {"quant_group_size", std::to_string(config.quant.group_size)}});

  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open(model_dir, index));
  // Weights is given the address of index, so index must stay in scope for as long as tensors are
  // read.
  Weights weights(shards, &index);

  // The table is read like a projection, which lets it be dense or quantized, and is then turned
  // into an embedding.
  Linear embed = TRY(load_linear(weights, config, "model.embed_tokens"));
  layers::Embedding embed_tokens = embedding_from_table(std::move(embed));
  layers::RmsNorm norm = TRY(load_norm(weights, config.rms_norm_eps, "model.norm"));
  std::optional<Linear> lm_head;
  if (config.tie_word_embeddings) {
    info("Qwen3: tie_word_embeddings=true, using embed_tokens as lm_head");
  } else {
    // The head may sit under either name. When the first is absent the second is taken without a
    // check, so a folder with neither fails in load_linear under "model.lm_head".
    const std::string base = TRY(weights.has("lm_head.weight")) ? "lm_head" : "model.lm_head";
    info("Qwen3: loading separate lm_head", {{"base", base}});
    lm_head = TRY(load_linear(weights, config, base));
  }

  const auto head_dim = static_cast<int32_t>(config.head_dim);
  // The attention scale is one over the square root of the head size: head_dim 64 gives 0.125.
  const float scale = std::pow(static_cast<float>(head_dim), -0.5f);
  // Stays null without YaRN, and attention then rotates by rope_theta alone.
  std::shared_ptr<const mlx::Array> yarn_freqs;
  float mscale = 1.0f;
  if (config.yarn) {
    rope::YarnFreqs yf = TRY(rope::compute_yarn_freqs(config.head_dim, *config.yarn, config.rope_theta));
    mscale = yf.mscale;
    yarn_freqs = std::make_shared<const mlx::Array>(std::move(yf.freqs));
    info("qwen3: YARN RoPE freqs precomputed", {{"factor", std::to_string(config.yarn->factor)},
                                                {"original", std::to_string(config.yarn->original_max_position_embeddings)},
                                                {"mscale", std::to_string(mscale)}});
  }

  std::vector<DecoderLayer> layer_list;
  layer_list.reserve(config.num_hidden_layers);
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string l = "model.layers." + std::to_string(i);
    const std::string a = l + ".self_attn";
    Attention attn;
    attn.q_norm = TRY(load_norm(weights, config.rms_norm_eps, a + ".q_norm"));
    attn.k_norm = TRY(load_norm(weights, config.rms_norm_eps, a + ".k_norm"));
    attn.q_proj = TRY(load_linear(weights, config, a + ".q_proj"));
    attn.k_proj = TRY(load_linear(weights, config, a + ".k_proj"));
    attn.v_proj = TRY(load_linear(weights, config, a + ".v_proj"));
    // Must follow the three loads above, as it works on the loaded projections and may turn them
    // into views of the stacked matrix. Replacing one of them afterwards would leave the stack
    // with the old weights.
    attn.fused = TRY(FusedQkvProjection::try_from_separate(attn.q_proj, attn.k_proj, attn.v_proj));
    if (attn.fused) {
      COMMON_LOG(common::LogLevel::Debug, kTarget, "qwen3: fused QKV projection built (L33)",
                 {{"layer", std::to_string(i)}});
    } else {
      // Tried only when the quantized stack was not built, so a layer holds at most one of the two
      // stacked forms.
      attn.qkv_dense = TRY(layers::stack_dense_rows({&attn.q_proj, &attn.k_proj, &attn.v_proj}));
    }
    // Copies the shared pointer, not the table, so the layers use one allocation.
    attn.yarn_freqs = yarn_freqs;
    attn.o_proj = TRY(load_linear(weights, config, a + ".o_proj"));
    // A factor within 1e-6 of 1 is left unset, which keeps the one-pass routes in Attention open.
    // Since it is set only alongside yarn_freqs, the scaled route can dereference the table
    // without a check.
    if (yarn_freqs && std::fabs(mscale - 1.0f) > 1e-6f) {
      attn.yarn_mscale = TRY(mlx::ops::arith::scalar_f32(mscale).astype(mlx::Dtype::Bf16, mlx::Device::Cpu));
    }
    set_attention_shape(attn, config, head_dim, scale);
    layers::Mlp mlp = TRY(load_swiglu_mlp(
        [&](const std::string& stem) { return load_linear(weights, config, stem); }, l));
    layers::RmsNorm in_norm = TRY(load_norm(weights, config.rms_norm_eps, l + ".input_layernorm"));
    layers::RmsNorm post_norm = TRY(load_norm(weights, config.rms_norm_eps, l + ".post_attention_layernorm"));
    // Layers are appended in index order, which is also the order in which the forward pairs them
    // with caches.
    layer_list.push_back(DecoderLayer{std::move(attn), std::move(mlp), std::move(in_norm), std::move(post_norm)});
    COMMON_LOG(common::LogLevel::Debug, kTarget, "qwen3: loaded layer", {{"layer", std::to_string(i)}});
  }
  info("Qwen3: all layers loaded", {{"total_layers", std::to_string(config.num_hidden_layers)}});
  // The configuration is moved into the model here, so anything that reads it has to come earlier.
  Qwen3Text model{std::move(embed_tokens), std::move(lm_head), std::move(layer_list), std::move(norm),
                   std::move(config), weights_signature(model_dir)};
  return model;
}

}  // namespace tessel::models::qwen3
