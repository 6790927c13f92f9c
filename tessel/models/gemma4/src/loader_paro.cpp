/*
 * Builds the same Gemma4 text model from a checkpoint whose projections are stored as PARO parts,
 * under a different name prefix. load_from_path_paro requires a quantization_config, quantizes the
 * token embedding to int4 while loading, and calls load_layer for each layer index. Attention
 * geometry comes from the shared attention_shape, so both loaders agree on head counts and rotary
 * settings. Any failed read ends the load with that error.
 */
#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/models/gemma4/loader.h"

#include "attention_shape.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/load_util/paro_parts.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::gemma4 {
namespace {

constexpr const char* kTarget = "tessel_models::gemma4::loader";
constexpr const char* kTextPrefix = "model.language_model";

// Norm weights and layer scalars keep the element type they are stored in.
Result<layers::RmsNorm> norm(Weights& weights, const std::string& prefix, float eps) {
  return layers::RmsNorm{TRY(weights.array(prefix + ".weight")), eps};
}

// Loads one layer's attention, MLP and norms. The group size is passed down to each projection,
// while norms and the layer scalar are read as plain arrays. Gate and up stay separate matrices
// here, and q, k and v are not stacked.
Result<DecoderLayer> load_layer(Weights& weights, const Gemma4TextConfig& config, uint32_t group_size, size_t i) {
  const float eps = config.rms_norm_eps;
  const std::string l = std::string(kTextPrefix) + ".layers." + std::to_string(i);
  const std::string p = l + ".self_attn";
  const LayerType type = config.layer_types[i];
  const bool k_eq_v = config.attention_k_eq_v && type == LayerType::FullAttention;
  DecoderLayer layer;
  layer.self_attn = TRY(attention_shape(config, type, k_eq_v));
  // A reference into the layer, taken after the shape is assigned, so the projections below are
  // written in place.
  Attention& a = layer.self_attn;
  a.q_proj = TRY(load_paro_parts(weights, p + ".q_proj", group_size));
  a.k_proj = TRY(load_paro_parts(weights, p + ".k_proj", group_size));
  // Presence is tested through the qweight tensor, the name this format uses for a projection's
  // quantized weight. When it is absent and k_eq_v holds, v_proj becomes a clone of k_proj;
  // otherwise v_proj is loaded, and a missing one is an error.
  if (k_eq_v && !TRY(weights.has(p + ".v_proj.qweight"))) {
    COMMON_LOG(common::LogLevel::Debug, kTarget, "Gemma4 PARO attention_k_eq_v: v_proj absent, reusing k_proj",
               {{"layer", std::to_string(i)}});
    a.v_proj = TRY(a.k_proj->try_clone());
  } else {
    a.v_proj = TRY(load_paro_parts(weights, p + ".v_proj", group_size));
  }
  a.o_proj = TRY(load_paro_parts(weights, p + ".o_proj", group_size));
  a.q_norm = TRY(norm(weights, p + ".q_norm", eps));
  a.k_norm = TRY(norm(weights, p + ".k_norm", eps));
  Linear gate = TRY(load_paro_parts(weights, l + ".mlp.gate_proj", group_size));
  Linear up = TRY(load_paro_parts(weights, l + ".mlp.up_proj", group_size));
  Linear down = TRY(load_paro_parts(weights, l + ".mlp.down_proj", group_size));
  layer.mlp = {.gate = std::move(gate),
               .up = std::move(up),
               .down = std::move(down),
               .activation = layers::MlpActivation::GeluTanh};
  // The scalar is optional; a checkpoint without it leaves the field at its default.
  if (TRY(weights.has(l + ".layer_scalar"))) layer.layer_scalar = TRY(weights.array(l + ".layer_scalar"));
  layer.input_layernorm = TRY(norm(weights, l + ".input_layernorm", eps));
  layer.post_attention_layernorm = TRY(norm(weights, l + ".post_attention_layernorm", eps));
  layer.pre_feedforward_layernorm = TRY(norm(weights, l + ".pre_feedforward_layernorm", eps));
  layer.post_feedforward_layernorm = TRY(norm(weights, l + ".post_feedforward_layernorm", eps));
  COMMON_LOG(common::LogLevel::Debug, kTarget, "Gemma4 PARO: loaded layer",
             {{"layer", std::to_string(i)}, {"layer_type", std::string(layers::layer_type_debug(type))}});
  return layer;
}

}  // namespace

Result<Gemma4Text> load_from_path_paro(const std::filesystem::path& model_dir) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  // No raw quantization block is passed; the quantization settings are taken from model_config
  // below.
  Gemma4TextConfig config = TRY(Gemma4TextConfig::from_model_config(model_config, nullptr));
  // This check must come before the dereferences that read bits and group_size.
  if (!model_config.quantization_config) {
    return common::fail(Error::config("Gemma4 PARO loader: missing quantization_config in config.json"));
  }
  TRY_VOID(config.check_buildable());
  // Fields missing from quantization_config fall back to 4 bits and groups of 128.
  const uint32_t bits = model_config.quantization_config->bits.value_or(4);
  const uint32_t group_size = model_config.quantization_config->group_size.value_or(128);
  common::log(common::LogLevel::Info, kTarget, "Gemma4 PARO: loading model",
              {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
               {"hidden_size", std::to_string(config.hidden_size)},
               {"vocab_size", std::to_string(config.vocab_size)},
               {"paro_bits", std::to_string(bits)},
               {"paro_group_size", std::to_string(group_size)}});

  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open(model_dir, index));
  Weights weights(shards, &index);
  const std::string text = kTextPrefix;
  Gemma4Text model;
  // The embedding is turned into an int4 table at load time with the same group size as the
  // projections. into_matrix consumes the table, so the size is passed again to describe the
  // resulting matrix.
  Int4Table table = TRY(quantize_embedding_int4(weights, text + ".embed_tokens", static_cast<int32_t>(group_size)));
  model.embed_tokens = layers::Embedding::quantized(std::move(table).into_matrix(static_cast<int32_t>(group_size)));
  model.norm = TRY(norm(weights, text + ".norm", config.rms_norm_eps));
  // Both this map and the layer loop read config, so it is moved into the model after them.
  model.previous_kvs = build_previous_kvs(config);
  model.layers.reserve(config.num_hidden_layers);
  for (size_t i = 0; i < config.num_hidden_layers; ++i) {
    model.layers.push_back(TRY(load_layer(weights, config, group_size, i)));
  }
  model.config = std::move(config);
  model.model_id = weights_signature(model_dir);
  return model;
}

}  // namespace tessel::models::gemma4
