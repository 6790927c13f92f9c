/*
 * Builds the model from a checkpoint directory whose tensors are plain or affine-quantized.
 * load_from_path parses the configuration, opens the shards, finds the tensor prefix by probing
 * for the embedding, and then has PlainLoader assemble the embedding, final norm, output head and
 * layers in turn. The shards, index and configuration are locals that the loading helpers refer
 * to, so they have to stay in place until the last layer is read.
 */
#include "tessel/models/qwen3_5_moe/loader.h"

#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/load_util/decoder_weights.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/load_util/tensor_reader.h"
#include "tessel/models/text_generation/snapshot.h"

#include "loader_parts.h"

namespace tessel::models::qwen3_5_moe {
namespace {

constexpr const char* kTarget = "tessel_models::qwen3_5_moe::loader";
// Tried in this order; the first prefix that carries the embedding wins.
constexpr const char* kPrefixes[] = {"language_model.model", "model.language_model"};
constexpr const char* kWitness = "embed_tokens.weight";

void info(const std::string& message, std::vector<common::LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, message, std::move(fields));
}

// The result points into the object passed in, so that object must outlive its use. Anything but
// an object gives null, as does an absent key.
const loader::Json* member(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first candidate prefix under which the embedding exists.
Result<std::string> resolve_prefix(Weights& weights) {
  for (const char* candidate : kPrefixes) {
    if (!TRY(weights.has(std::string(candidate) + "." + kWitness))) continue;
    COMMON_LOG(common::LogLevel::Debug, kTarget, "resolve_prefix: matched", {{"prefix", candidate}, {"witness", kWitness}});
    return std::string(candidate);
  }
  return common::fail(Error::loader(R"(resolve_prefix: none of ["language_model.model", "model.language_model"] )"
                                    "carry witness tensor '" + std::string(kWitness) + "'"));
}

// Reads one module at a time through a shared TensorReader, which gets the model-wide quantization
// and the per-tensor overrides. The configuration is held by reference, so it may be moved away
// only after the last load.
class PlainLoader {
 public:
  PlainLoader(Weights& weights, const Qwen3_5MoeConfig& config)
      : config_(config), reader_(weights, config.quant, config.quant_overrides) {}

  Result<Linear> linear(const std::string& prefix) { return reader_.linear_bf16(prefix); }

  Result<layers::RmsNorm> norm(const std::string& prefix) {
    return layers::RmsNorm{TRY(bf16_param(TRY(reader_.weights().array(prefix + ".weight")))), config_.rms_norm_eps};
  }

  Result<GatedDeltaNet> gated_delta(const std::string& x) {
    Weights& w = reader_.weights();
    // A_log and dt_bias are handed over as read, without the bf16_param step that the convolution
    // and norm weights go through.
    GatedDeltaNet net = TRY(gated_delta_constants(config_, TRY(w.array(x + ".A_log")), TRY(w.array(x + ".dt_bias"))));
    net.in_proj_qkv = TRY(linear(x + ".in_proj_qkv"));
    net.in_proj_z = TRY(linear(x + ".in_proj_z"));
    net.in_proj_b = TRY(linear(x + ".in_proj_b"));
    net.in_proj_a = TRY(linear(x + ".in_proj_a"));
    net.conv1d_weight = TRY(bf16_param(TRY(w.array(x + ".conv1d.weight"))));
    net.norm_weight = TRY(bf16_param(TRY(w.array(x + ".norm.weight"))));
    net.out_proj = TRY(linear(x + ".out_proj"));
    // Has to follow the four input projections, because it stacks them into one. The forward pass
    // cuts the stacked output apart in the order qkv, z, b, a, and runs the four separately when
    // in_proj_stacked is empty.
    TRY_VOID(net.stack_projections());
    return net;
  }

  // Sparse when the layer has an expert bank, whatever num_experts says.
  Result<MlpBlock> build_mlp(const std::string& m) {
    // Only the bank's gate_proj weight is probed; the answer decides between the two block types
    // for this layer alone, so dense and sparse layers can be mixed.
    if (!TRY(reader_.weights().has(m + ".switch_mlp.gate_proj.weight"))) {
      return MlpBlock(TRY(load_swiglu([&](const std::string& stem) { return linear(stem); }, m)));
    }
    return MlpBlock(TRY(load_sparse_moe(m, config_.num_experts, config_.num_experts_per_tok, config_.norm_topk_prob,
                                        [&](const std::string& stem) { return linear(stem); })));
  }

  // Supplies load_layer with a builder for each kind of part. The closures refer to this loader
  // and to each other, so they are valid only during the call.
  Result<DecoderLayer> layer(const std::string& prefix, uint64_t i) {
    auto linear_at = [&](const std::string& stem) { return linear(stem); };
    auto norm_at = [&](const std::string& stem) { return norm(stem); };
    return load_layer(
        config_, layer_prefix(prefix, i), i,
        [&](const std::string& x) { return load_attention(config_, x, linear_at, norm_at); },
        [&](const std::string& x) { return gated_delta(x); }, [&](const std::string& m) { return build_mlp(m); },
        norm_at);
  }

 private:
  const Qwen3_5MoeConfig& config_;
  TensorReader reader_;
};

}  // namespace

Result<Qwen3_5MoeText> load_from_path(const std::filesystem::path& model_dir) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  // The raw JSON is read besides the typed configuration because from_model_config needs the
  // quantization and text_config objects themselves.
  const nlohmann::ordered_json raw = TRY(read_raw_config(model_dir));
  Qwen3_5MoeConfig config =
      TRY(Qwen3_5MoeConfig::from_model_config(model_config, member(raw, "quantization"), member(raw, "text_config")));
  info("Qwen3_5Moe: loading model", {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
                                     {"hidden_size", std::to_string(config.hidden_size)},
                                     {"num_experts", std::to_string(config.num_experts)},
                                     {"num_experts_per_tok", std::to_string(config.num_experts_per_tok)},
                                     {"quant_mode", config.quant.mode},
                                     {"quant_overrides", std::to_string(config.quant_overrides.size())}});

  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open(model_dir, index));
  Weights weights(shards, &index);
  const std::string prefix = TRY(resolve_prefix(weights));
  info("Qwen3_5: resolved tensor prefix", {{"prefix", prefix}});
  PlainLoader load(weights, config);

  Qwen3_5MoeText model;
  model.embed_tokens = embedding_from_table(TRY(load.linear(prefix + ".embed_tokens")));
  model.final_norm = TRY(load.norm(prefix + ".norm"));
  // A tied model leaves lm_head empty, which is how hot_rows knows to take its rows from the
  // embedding.
  if (config.tie_word_embeddings) {
    info("Qwen3_5Moe: tie_word_embeddings=true, using embed_tokens as lm_head");
  } else {
    // If none of the candidates has a weight, base keeps this first name and the load below is
    // attempted with it.
    std::string base = "language_model.lm_head";
    for (const std::string& candidate : {std::string("language_model.lm_head"), std::string("lm_head"), prefix + ".lm_head"}) {
      if (TRY(weights.has(candidate + ".weight"))) {
        base = candidate;
        break;
      }
    }
    info("Qwen3_5Moe: loading lm_head", {{"base", base}});
    model.lm_head = TRY(load.linear(base));
  }
  model.layers.reserve(config.num_hidden_layers);
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) model.layers.push_back(TRY(load.layer(prefix, i)));
  // Moved only now: the loader refers to this object and the loop above reads its layer count.
  model.config = std::move(config);
  // This signature later serves as the basis of the prompt cache key.
  model.model_id = weights_signature(model_dir);
  return model;
}

}  // namespace tessel::models::qwen3_5_moe
