/*
 * Builds a DenseText from a model folder. load_from_path reads and checks the config, opens the
 * shards, and loads the embedding table, the final norm, the separate head if there is one, and
 * then the layers in order, all through one ShardLookup. A matrix becomes quantized when a .scales
 * tensor sits beside its .weight, and dense otherwise. Within a layer, q, k and v are loaded,
 * checked against the configured head sizes and then stacked where possible, which decides the
 * path Attention::project_heads takes. A load error ends the whole load, so no partial model is
 * returned.
 */
#include <cmath>
#include <cstring>
#include <type_traits>
#include <variant>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/layers/quant.h"
#include "tessel/models/load_util/decoder_weights.h"
#include "tessel/models/dense/model.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::dense {
namespace {

constexpr const char* kTarget = "tessel_models::dense::loader";

// Tensors are found by scanning every shard's header, whatever the index says.
class ShardLookup {
 public:
  explicit ShardLookup(const loader::ShardSet& shards) : weights_(shards, nullptr) {}

  // A lookup that fails answers false, the same as a tensor that is not there.
  bool has_tensor(const std::string& name) {
    auto found = weights_.has(name);
    return found.ok() && *found;
  }

  // A scan that fails passes its own error on; a scan that finds nothing becomes an error naming
  // the tensor.
  Result<mlx::Array> load_array(const std::string& name) {
    auto mapped = TRY(weights_.scan_raw(name));
    if (!mapped) return common::fail(Error::loader("tensor '" + name + "' not found in any shard"));
    return weights_.copied(*mapped);
  }

 private:
  Weights weights_;
};

// The matrix under the model-wide settings or the folder's override for its stem.
Result<Linear> quantized(ShardLookup& st, const DenseConfig& config, const std::string& stem, mlx::Array weight) {
  // Once .scales exists, .biases is optional, and its presence is one of the inputs to
  // resolve_quant. These .biases belong to the quantized packing; the additive bias of a
  // projection is the separate .bias tensor that load_bias reads.
  mlx::Array scales = TRY(st.load_array(stem + ".scales"));
  std::optional<mlx::Array> biases;
  if (st.has_tensor(stem + ".biases")) biases = TRY(st.load_array(stem + ".biases"));
  const layers::QuantParams params =
      TRY(layers::resolve_quant(stem, biases.has_value(), config.quant, config.quant_overrides));
  layers::QuantizedMatrix m;
  m.mode = layers::quant_mode_from(params.mode);
  m.group_size = params.group_size;
  m.bits = params.bits;
  m.weight = std::move(weight);
  m.scales = std::move(scales);
  m.biases = std::move(biases);
  return Linear::quantized(std::move(m));
}

// The weight is read first, so a missing one is reported before the scales are looked at.
Result<Linear> load_projection(ShardLookup& st, const DenseConfig& config, const std::string& stem) {
  mlx::Array weight = TRY(st.load_array(stem + ".weight"));
  if (!st.has_tensor(stem + ".scales")) return Linear::dense(std::move(weight));
  return quantized(st, config, stem, std::move(weight));
}

// The token table and the separate head test for scales before reading the weight.
Result<Linear> load_table(ShardLookup& st, const DenseConfig& config, const std::string& stem) {
  if (!st.has_tensor(stem + ".scales")) return Linear::dense(TRY(st.load_array(stem + ".weight")));
  return quantized(st, config, stem, TRY(st.load_array(stem + ".weight")));
}

Result<layers::RmsNorm> load_norm(ShardLookup& st, float eps, const std::string& stem) {
  return layers::RmsNorm{TRY(st.load_array(stem + ".weight")), eps};
}

// A missing bias is a valid, empty result and not an error; only a failed read of an existing
// tensor is.
Result<std::optional<mlx::Array>> load_bias(ShardLookup& st, const std::string& stem) {
  if (!st.has_tensor(stem + ".bias")) return std::optional<mlx::Array>();
  return std::optional<mlx::Array>(TRY(st.load_array(stem + ".bias")));
}

// Whether every element of a is zero (either sign): adding it changes no value.
Result<bool> all_zero(const mlx::Array& a) {
  // Converting to F32 lets one bit test serve whatever type the biases are stored in, in steps of
  // four bytes.
  const std::vector<uint8_t> bytes = TRY(TRY(a.astype(mlx::Dtype::F32, mlx::Device::Cpu)).to_bytes());
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t bits;
    std::memcpy(&bits, bytes.data() + i, 4);
    // The mask drops the sign bit: -0.0 is 0x80000000 and becomes 0, while 1.0 is 0x3f800000 and
    // stays non-zero. A NaN also counts as non-zero.
    if ((bits & 0x7fffffffu) != 0) return false;
  }
  return true;
}

// q, k and v as one projection with their biases side by side, the biases left out when none
// has a value other than zero (checkpoints converted from Llama carry zero biases). Projections
// whose biases cannot stand side by side (one missing, or of another type, each of which would
// change how its output is promoted) stay apart.
Result<void> stack_qkv(Attention& attn) {
  attn.qkv = TRY(layers::stack_rows({&attn.q_proj, &attn.k_proj, &attn.v_proj}));
  // Without a stacked projection the three stay separate and keep their own biases, which
  // project_heads then adds one by one.
  if (!attn.qkv) return {};
  bool any = false;
  for (const auto* bias : {&attn.q_bias, &attn.k_bias, &attn.v_bias})
    if (*bias && !TRY(all_zero(**bias))) any = true;
  // The stack stays and qkv_bias stays empty, so project_heads adds nothing, even though q_bias,
  // k_bias and v_bias may still hold their zeros. A missing bias beside zero ones therefore does
  // not prevent stacking.
  if (!any) return {};
  if (!attn.q_bias || !attn.k_bias || !attn.v_bias || attn.q_bias->dtype() != attn.k_bias->dtype() ||
      attn.q_bias->dtype() != attn.v_bias->dtype()) {
    // Dropping the stack is what sends project_heads back to the three separate projections, where
    // each present bias is added in its own type.
    attn.qkv.reset();
    return {};
  }
  // The order q, k, v along axis 0 must match the rows stacked above, since the sum is split back
  // into heads by position.
  attn.qkv_bias =
      TRY(mlx::ops::arith::concatenate({&*attn.q_bias, &*attn.k_bias, &*attn.v_bias}, 0, mlx::Device::Cpu));
  return {};
}

// Rows of a projection's output: its weight's first dimension, dense or packed.
int64_t output_rows(const Linear& l) {
  return std::visit(
      [](const auto& k) -> int64_t {
        using K = std::decay_t<decltype(k)>;
        // This alternative holds its weight inside a matrix member. Packing shortens the last
        // dimension and leaves the first alone, so dimension 0 gives the output rows in both
        // branches.
        if constexpr (std::is_same_v<K, Linear::Paro>) {
          return k.matrix.weight.shape().at(0);
        } else {
          return k.weight.shape().at(0);
        }
      },
      l.kind);
}

// The head counts times the head size must be the rows q and k project to: a head_dim the
// weights do not have is refused here rather than failing inside the first forward.
Result<void> check_head_rows(const Attention& attn, const DenseConfig& config, const std::string& stem) {
  const auto refuse = [&](const std::string& proj, int64_t rows, uint64_t heads, const char* count) {
    return common::fail(Error::config(std::string(config.word()) + ": " + stem + "." + proj + " projects to " +
                                      std::to_string(rows) + " rows, not " + count + " " + std::to_string(heads) +
                                      " x head_dim " + std::to_string(config.head_dim)));
  };
  const int64_t q_rows = output_rows(attn.q_proj), k_rows = output_rows(attn.k_proj);
  // For a q_proj of 32 rows and 4 heads, head_dim 8 passes (4 x 8 = 32) and head_dim 32 is refused
  // (4 x 32 = 128). The k_proj check uses the key/value head count, which may be smaller.
  if (q_rows != static_cast<int64_t>(config.num_attention_heads * config.head_dim))
    return refuse("q_proj", q_rows, config.num_attention_heads, "num_attention_heads");
  if (k_rows != static_cast<int64_t>(config.num_key_value_heads * config.head_dim))
    return refuse("k_proj", k_rows, config.num_key_value_heads, "num_key_value_heads");
  return {};
}

}  // namespace

Result<DenseText> load_from_path(const std::filesystem::path& model_dir) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  DenseConfig config = TRY(DenseConfig::from_model_config(model_config));
  const std::string title(*config.variant->title), word(config.word());
  common::log(common::LogLevel::Info, kTarget, title + ": loading model",
              {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
               {"hidden_size", std::to_string(config.hidden_size)},
               {"vocab_size", std::to_string(config.vocab_size)},
               {"quant_bits", std::to_string(config.quant.bits)},
               {"quant_group_size", std::to_string(config.quant.group_size)}});
  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open(model_dir, index));
  ShardLookup st(shards);

  Linear embed = TRY(load_table(st, config, "model.embed_tokens"));
  layers::Embedding embed_tokens = embedding_from_table(std::move(embed));
  layers::RmsNorm norm = TRY(load_norm(st, config.rms_norm_eps, "model.norm"));
  std::optional<Linear> lm_head;
  // With tied embeddings lm_head stays empty, and no head tensor is looked for in the shards.
  if (config.tie_word_embeddings) {
    common::log(common::LogLevel::Info, kTarget, title + ": tie_word_embeddings=true, using embed_tokens as lm_head");
  } else {
    // The second name is a fallback that is not tested itself: if neither exists, the load error
    // names model.lm_head.weight.
    const std::string base = st.has_tensor("lm_head.weight") ? "lm_head" : "model.lm_head";
    common::log(common::LogLevel::Info, kTarget, title + ": loading separate lm_head", {{"base", base}});
    lm_head = TRY(load_table(st, config, base));
  }
  const auto head_dim = static_cast<int32_t>(config.head_dim);
  // The attention scale 1/sqrt(head_dim): 0.25 for a head_dim of 16.
  const float scale = std::pow(static_cast<float>(head_dim), -0.5f);

  std::vector<DecoderLayer> layer_list;
  layer_list.reserve(config.num_hidden_layers);
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string l = "model.layers." + std::to_string(i);
    const std::string a = l + ".self_attn";
    Attention attn;
    attn.q_proj = TRY(load_projection(st, config, a + ".q_proj"));
    attn.k_proj = TRY(load_projection(st, config, a + ".k_proj"));
    attn.v_proj = TRY(load_projection(st, config, a + ".v_proj"));
    attn.o_proj = TRY(load_projection(st, config, a + ".o_proj"));
    // When this is false the three biases stay empty, so stack_qkv finds nothing to add.
    if (config.qkv_bias) {
      attn.q_bias = TRY(load_bias(st, a + ".q_proj"));
      attn.k_bias = TRY(load_bias(st, a + ".k_proj"));
      attn.v_bias = TRY(load_bias(st, a + ".v_proj"));
    }
    // Runs before stacking and before the shape is set, so a wrong head size ends the load with an
    // error naming the layer and projection.
    TRY_VOID(check_head_rows(attn, config, a));
    set_attention_shape(attn, config, head_dim, scale);
    // An empty list means every layer rotates; testing that first keeps the index valid, since a
    // non-empty list has one entry per layer.
    attn.rope = config.rope_layers.empty() || config.rope_layers[i];
    TRY_VOID(stack_qkv(attn));
    // The MLP matrices go through load_projection as well, so each can be dense or quantized on
    // its own.
    layers::Mlp mlp = TRY(load_swiglu_mlp(
        [&](const std::string& stem) { return load_projection(st, config, stem); }, l));
    layers::RmsNorm in_norm = TRY(load_norm(st, config.rms_norm_eps, l + ".input_layernorm"));
    layers::RmsNorm post_norm = TRY(load_norm(st, config.rms_norm_eps, l + ".post_attention_layernorm"));
    COMMON_LOG(common::LogLevel::Debug, kTarget, word + ": loaded layer",
               {{"layer", std::to_string(i)}});
    layer_list.push_back(DecoderLayer{std::move(attn), std::move(mlp), std::move(in_norm), std::move(post_norm)});
  }
  common::log(common::LogLevel::Info, kTarget, title + ": all layers loaded",
              {{"total_layers", std::to_string(layer_list.size())}});
  // config is moved from here, so nothing below may read it.
  DenseText model{std::move(embed_tokens), std::move(lm_head), std::move(layer_list), std::move(norm),
                   std::move(config), weights_signature(model_dir)};
  return model;
}

}  // namespace tessel::models::dense
