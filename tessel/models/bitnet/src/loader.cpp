/*
 * Builds a BitNetText from a model folder: the config is read and checked first, then the shards
 * are opened, and a lookup over them fetches tensors by name. Token table and norms become arrays
 * as stored, while each projection goes through raw bytes, its scale and decode_ternary. The first
 * tensor that is missing or malformed ends the load with an error, so no partly filled model is
 * returned.
 */
#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/models/bitnet/model.h"
#include "tessel/models/bitnet/ternary.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::bitnet {
namespace {

constexpr const char* kTarget = "tessel_models::bitnet::loader";

// Every tensor is taken from the first shard, in the set's order, whose header lists it; the
// index only decides which files are open.
class ShardLookup {
 public:
  // Holds references only, so the weights and the config must outlive the lookup.
  ShardLookup(Weights& weights, const BitNetConfig& config) : weights_(weights), config_(config) {}

  // An absent tensor is an empty optional, not an error, which lets each caller word its own
  // message. A shard whose header cannot be read is an error and stops the search, even if a later
  // shard lists the name.
  Result<std::optional<loader::MappedTensor>> find(const std::string& name) {
    for (size_t slot = 0; slot < weights_.shard_count(); ++slot) {
      auto header = weights_.header(slot);
      if (!header) {
        return common::fail(
            Error::loader("bitnet: opening shard while seeking '" + name + "': " + header.error().display()));
      }
      if (auto view = (*header)->find(name)) {
        return std::optional<loader::MappedTensor>(loader::MappedTensor{
            name, view->dtype, std::vector<uint64_t>(view->shape.begin(), view->shape.end()), view->data});
      }
    }
    return std::optional<loader::MappedTensor>();
  }

  // Copies the tensor's bytes into a vector of its own, so the packed form lives in host memory
  // only until the projection is decoded.
  Result<RawTensor> raw(const std::string& name) {
    auto found = TRY(find(name));
    if (!found) return common::fail(Error::loader("bitnet: tensor '" + name + "' not found in any shard"));
    return RawTensor{found->dtype, found->shape,
                     std::vector<uint8_t>(found->data.begin(), found->data.end())};
  }

  Result<mlx::Array> embedding() {
    const std::string name = "model.embed_tokens.weight";
    auto found = TRY(find(name));
    if (!found) return common::fail(Error::loader("bitnet: embed_tokens.weight not found"));
    return array_from_mapped(*found);
  }

  // Every norm of the model, sub-norms included, shares the one epsilon from the config; only the
  // weight differs.
  Result<layers::RmsNorm> norm(const std::string& stem) {
    const std::string name = stem + ".weight";
    auto found = TRY(find(name));
    if (!found) return common::fail(Error::loader("bitnet: norm tensor '" + name + "' not found"));
    return layers::RmsNorm{TRY(array_from_mapped(*found)), config_.rms_norm_eps};
  }

  Result<Linear> ternary(const std::string& base) {
    const std::string weight_name = base + ".weight";
    const RawTensor packed = TRY(raw(weight_name));
    const std::string scale_name = base + ".weight_scale";
    // The scale is a separate tensor beside the weight, and a projection lacking either one fails.
    // It is read before decoding because both decoded forms build their values from it.
    const float scale = TRY(read_weight_scale(TRY(raw(scale_name)), scale_name));
    Linear decoded = TRY(decode_ternary(packed, scale, weight_name));
    // The level is tested first so that the strings below are not built for a message nobody sees.
    // This must stay after decode_ternary, which has refused shapes that are not 2D and row counts
    // that overflow when multiplied by 4; the indexing and the product below rely on that.
    if (common::min_log_level() <= common::LogLevel::Debug) {
      common::log(common::LogLevel::Debug, kTarget, "BitNet: loaded ternary linear layer",
                  {{"base", base},
                   {"packed_rows", std::to_string(packed.shape[0])},
                   {"cols", std::to_string(packed.shape[1])},
                   {"n_rows", std::to_string(4 * packed.shape[0])},
                   {"scale", std::to_string(scale)},
                   {"layout", decoded.is_quantized() ? "affine2" : "dense_bf16"}});
    }
    return decoded;
  }

 private:
  Weights& weights_;
  const BitNetConfig& config_;
};

// Fills one decoder layer from the tensors under "model.layers.i". The sub-norms are stored next
// to the projection they feed, not beside the layer's own norms, so each NormedLinear needs two
// tensors.
Result<BitNetDecoderLayer> load_layer(ShardLookup& st, const BitNetConfig& config, uint64_t i) {
  const std::string p = "model.layers." + std::to_string(i);
  BitNetDecoderLayer layer;
  BitNetAttention& a = layer.self_attn;
  a.q_proj = TRY(st.ternary(p + ".self_attn.q_proj"));
  a.k_proj = TRY(st.ternary(p + ".self_attn.k_proj"));
  a.v_proj = TRY(st.ternary(p + ".self_attn.v_proj"));
  a.o_proj.proj = TRY(st.ternary(p + ".self_attn.o_proj"));
  a.o_proj.norm = TRY(st.norm(p + ".self_attn.attn_sub_norm"));
  a.num_attention_heads = static_cast<int32_t>(config.num_attention_heads);
  a.num_key_value_heads = static_cast<int32_t>(config.num_key_value_heads);
  a.head_dim = static_cast<int32_t>(config.head_dim);
  // The config check guarantees head_dim is at least 1, so this never divides by zero; a head_dim
  // of 64 gives 0.125.
  a.scale = 1.0f / std::sqrt(static_cast<float>(config.head_dim));
  a.rope_theta = config.rope_theta;
  layer.mlp.gate_proj = TRY(st.ternary(p + ".mlp.gate_proj"));
  layer.mlp.up_proj = TRY(st.ternary(p + ".mlp.up_proj"));
  layer.mlp.down_proj.proj = TRY(st.ternary(p + ".mlp.down_proj"));
  layer.mlp.down_proj.norm = TRY(st.norm(p + ".mlp.ffn_sub_norm"));
  layer.input_layernorm = TRY(st.norm(p + ".input_layernorm"));
  layer.post_attention_layernorm = TRY(st.norm(p + ".post_attention_layernorm"));
  return layer;
}

}  // namespace

Result<BitNetText> load_from_path(const std::filesystem::path& model_dir) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  BitNetConfig config = TRY(BitNetConfig::from_model_config(model_config));
  common::log(common::LogLevel::Info, kTarget, "BitNet: loading model",
              {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
               {"hidden_size", std::to_string(config.hidden_size)},
               {"vocab_size", std::to_string(config.vocab_size)},
               {"head_dim", std::to_string(config.head_dim)}});
  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open(model_dir, index));
  // The lookup chain refers back to index, shards and config, all declared earlier in this
  // function and so destroyed after it.
  Weights weights(shards, &index);
  ShardLookup st(weights, config);

  layers::Embedding embed_tokens = layers::Embedding::dense(TRY(st.embedding()));
  layers::RmsNorm norm = TRY(st.norm("model.norm"));
  std::vector<BitNetDecoderLayer> layer_list;
  layer_list.reserve(config.num_hidden_layers);
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    layer_list.push_back(TRY(load_layer(st, config, i)));
    COMMON_LOG(common::LogLevel::Debug, kTarget, "BitNet: loaded layer", {{"layer", std::to_string(i)}});
  }
  common::log(common::LogLevel::Info, kTarget, "BitNet: all layers loaded",
              {{"total_layers", std::to_string(config.num_hidden_layers)}});
  // The initialisers are positional and must follow the field order of BitNetText; the empty
  // second one is the untied head that the config check has already ruled out. The config is moved
  // from here, so the lookup, which refers to it, must not be used afterwards.
  BitNetText model{std::move(embed_tokens), std::nullopt,      std::move(layer_list),
                   std::move(norm),         std::move(config), weights_signature(model_dir)};
  return model;
}

}  // namespace tessel::models::bitnet
