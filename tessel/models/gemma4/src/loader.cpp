/*
 * Builds a Gemma4 text model from a directory of sharded weights whose quantization is described
 * in the raw config. load_from_path parses and checks the config, opens the shards, reads the
 * embeddings and final norm, then calls load_layer once per layer index. load_layer starts from
 * attention_shape, which turns config values into head counts and rotary settings without touching
 * weights, and fills in the projections and norms. The first tensor or config error ends the load
 * and is returned to the caller, so no partly filled model gets out.
 */
#include "tessel/models/gemma4/loader.h"

#include "attention_shape.h"

#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/load_util/tensor_reader.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::gemma4 {
namespace {

constexpr const char* kTarget = "tessel_models::gemma4::loader";
constexpr const char* kTextPrefix = "language_model.model";

void debug(const char* message, std::vector<common::LogField> fields) {
  COMMON_LOG(common::LogLevel::Debug, kTarget, message, std::move(fields));
}

// Reads the router and expert tensors of one layer, where l is that layer's full name prefix. The
// three extra norms sit directly under the layer, not under the router or experts. Everything is
// read into locals first, so the block is assembled after the last read that can fail.
Result<Gemma4MoeBlock> load_moe(TensorReader& reader, const Gemma4TextConfig& config, const std::string& l) {
  const float eps = config.rms_norm_eps;
  const std::string router = l + ".router";
  const std::string experts = l + ".experts.switch_glu";
  Linear proj = TRY(reader.linear(router + ".proj"));
  mlx::Array scale = TRY(reader.weights().array(router + ".scale"));
  mlx::Array per_expert_scale = TRY(reader.weights().array(router + ".per_expert_scale"));
  Linear gate = TRY(reader.linear(experts + ".gate_proj"));
  Linear up = TRY(reader.linear(experts + ".up_proj"));
  Linear down = TRY(reader.linear(experts + ".down_proj"));
  layers::RmsNorm post_1 = TRY(reader.norm(l + ".post_feedforward_layernorm_1", eps));
  layers::RmsNorm post_2 = TRY(reader.norm(l + ".post_feedforward_layernorm_2", eps));
  layers::RmsNorm pre_2 = TRY(reader.norm(l + ".pre_feedforward_layernorm_2", eps));
  // root_size is one over the square root of the hidden size: 1024 gives 1/32, or 0.03125.
  return Gemma4MoeBlock{
      .router = {.proj = std::move(proj),
                 .scale = std::move(scale),
                 .per_expert_scale = std::move(per_expert_scale),
                 .num_experts = static_cast<int32_t>(config.num_experts),
                 .top_k = static_cast<int32_t>(config.top_k_experts),
                 .root_size = std::pow(static_cast<float>(config.hidden_size), -0.5f),
                 .eps = eps},
      .experts = {.gate = std::move(gate),
                  .up = std::move(up),
                  .down = std::move(down),
                  .activation = layers::MlpActivation::GeluTanh},
      .post_feedforward_layernorm_1 = std::move(post_1),
      .post_feedforward_layernorm_2 = std::move(post_2),
      .pre_feedforward_layernorm_2 = std::move(pre_2),
  };
}

Result<DecoderLayer> load_layer(TensorReader& reader, const Gemma4TextConfig& config, size_t i) {
  const float eps = config.rms_norm_eps;
  const std::string l = std::string(kTextPrefix) + ".layers." + std::to_string(i);
  const std::string p = l + ".self_attn";
  const LayerType type = config.layer_types[i];
  // The last num_kv_shared_layers layers have no key or value weights of their own. With 30 layers
  // and 10 shared, indices 0 to 19 load k_proj, v_proj and k_norm, while 20 to 29 leave them unset
  // and load just the query side and o_proj.
  const bool own_kv = i < config.num_hidden_layers - config.num_kv_shared_layers;
  // The config flag applies to full-attention layers alone; a sliding layer still reads a separate
  // v_proj.
  const bool k_eq_v = config.attention_k_eq_v && type == LayerType::FullAttention;
  Attention a = TRY(attention_shape(config, type, k_eq_v));
  a.q_proj = TRY(reader.linear(p + ".q_proj"));
  if (own_kv) {
    a.k_proj = TRY(reader.linear(p + ".k_proj"));
    // The flag permits a missing v_proj but does not require it. If the checkpoint stores one, it
    // is loaded like any other; if not, v_proj becomes a clone of k_proj. A failed lookup is
    // returned as an error and is not taken for absence.
    if (k_eq_v && !TRY(reader.weights().has(p + ".v_proj.weight"))) {
      debug("attention_k_eq_v: v_proj absent, reusing k_proj as v_proj", {{"layer", std::to_string(i)}});
      a.v_proj = TRY(a.k_proj->try_clone());
    } else {
      a.v_proj = TRY(reader.linear(p + ".v_proj"));
      // Stacking reads q, k and v together, so it has to follow all three loads. qkv is not
      // assigned when v_proj is a clone or the layer has no key and value weights.
      a.qkv = TRY(layers::stack_quantized_rows({&a.q_proj, &*a.k_proj, &*a.v_proj}));
    }
  }
  a.o_proj = TRY(reader.linear(p + ".o_proj"));
  a.q_norm = TRY(reader.norm(p + ".q_norm", eps));
  if (own_kv) a.k_norm = TRY(reader.norm(p + ".k_norm", eps));

  DecoderLayer layer;
  layer.self_attn = std::move(a);
  Linear gate = TRY(reader.linear(l + ".mlp.gate_proj"));
  Linear up = TRY(reader.linear(l + ".mlp.up_proj"));
  Linear down = TRY(reader.linear(l + ".mlp.down_proj"));
  // The whole mlp value is replaced here, so stacking gate and up must come afterwards.
  layer.mlp = {.gate = std::move(gate),
               .up = std::move(up),
               .down = std::move(down),
               .activation = layers::MlpActivation::GeluTanh};
  // One product for gate and up (a decode step's job writes the geglu).
  TRY_VOID(layers::stack_gate_up(layer.mlp));
  // A size of zero means the model has no per-layer inputs. load_from_path tests the same value
  // before reading the matching embedding table, so both halves are present or absent together.
  if (config.hidden_size_per_layer_input != 0) {
    PerLayerInput& input = layer.per_layer_input.emplace();
    input.per_layer_input_gate = TRY(reader.linear(l + ".per_layer_input_gate"));
    input.per_layer_projection = TRY(reader.linear(l + ".per_layer_projection"));
    input.post_per_layer_input_norm = TRY(reader.norm(l + ".post_per_layer_input_norm", eps));
  }
  // The scalar is optional in the checkpoint; without it the field keeps its default.
  if (TRY(reader.weights().has(l + ".layer_scalar"))) layer.layer_scalar = TRY(reader.weights().array(l + ".layer_scalar"));
  if (config.enable_moe_block) layer.moe_block = TRY(load_moe(reader, config, l));
  layer.input_layernorm = TRY(reader.norm(l + ".input_layernorm", eps));
  layer.post_attention_layernorm = TRY(reader.norm(l + ".post_attention_layernorm", eps));
  layer.pre_feedforward_layernorm = TRY(reader.norm(l + ".pre_feedforward_layernorm", eps));
  layer.post_feedforward_layernorm = TRY(reader.norm(l + ".post_feedforward_layernorm", eps));
  debug("loaded layer", {{"layer", std::to_string(i)},
                         {"layer_type", std::string(layers::layer_type_debug(type))},
                         {"has_kv", own_kv ? "true" : "false"},
                         {"enable_moe", config.enable_moe_block ? "true" : "false"}});
  return layer;
}

}  // namespace

// Fills in the parts of an attention layer that follow from the config alone; both loaders call it
// and then add projections and norms. The key/value head count depends on k_eq_v, while the head
// size depends on the layer type. A full-attention layer with k_eq_v off therefore pairs
// global_head_dim with the ordinary num_key_value_heads.
Result<Attention> attention_shape(const Gemma4TextConfig& config, LayerType type, bool k_eq_v) {
  Attention a;
  a.layer_type = type;
  a.num_heads = static_cast<int32_t>(config.num_attention_heads);
  a.num_kv_heads = static_cast<int32_t>(k_eq_v ? config.num_global_key_value_heads : config.num_key_value_heads);
  a.sliding_window = static_cast<int32_t>(config.sliding_window);
  // The value norm has no weight tensor, just an epsilon, so neither loader reads one for it.
  a.v_norm = layers::RmsNorm{std::nullopt, config.rms_norm_eps};
  if (type == LayerType::FullAttention) {
    a.head_dim = static_cast<int32_t>(config.global_head_dim);
    // Full-attention layers rotate partial_rotary_dims of each head and need a precomputed
    // frequency table. Sliding layers rotate the whole head, so a head_dim of 256 gives rope_dims
    // of 256 and no table.
    a.rope_dims = config.partial_rotary_dims;
    a.rope_theta = config.rope_theta_full;
    a.proportional_rope_freqs =
        TRY(build_proportional_rope_freqs(config.global_head_dim, config.partial_rotary_dims, config.rope_theta_full));
  } else {
    a.head_dim = static_cast<int32_t>(config.head_dim);
    a.rope_dims = a.head_dim;
    a.rope_theta = config.rope_theta_sliding;
  }
  return a;
}

Result<Gemma4Text> load_from_path(const std::filesystem::path& model_dir) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  const loader::Json raw = TRY(read_raw_config(model_dir));
  // Points into raw, which must stay alive while the config is parsed. It is null when the file
  // has no quantization entry or its root is not an object.
  const loader::Json* raw_quant = raw.is_object() && raw.contains("quantization") ? &raw["quantization"] : nullptr;
  Gemma4TextConfig config = TRY(Gemma4TextConfig::from_model_config(model_config, raw_quant));
  // Runs before any shard is opened, so a config that cannot be built fails early.
  TRY_VOID(config.check_buildable());
  common::log(common::LogLevel::Info, kTarget, "Gemma4: loading model",
              {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
               {"hidden_size", std::to_string(config.hidden_size)},
               {"vocab_size", std::to_string(config.vocab_size)},
               {"num_kv_shared_layers", std::to_string(config.num_kv_shared_layers)},
               {"quant_mode", config.quant_mode}});

  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open(model_dir, index));
  // Weights is given the address of index, so index is declared first and destroyed after it.
  Weights weights(shards, &index);
  const layers::QuantParams quant{config.quant_mode, static_cast<int32_t>(config.group_size),
                                  static_cast<int32_t>(config.bits)};
  TensorReader reader(weights, quant, config.quant_overrides);
  const std::string text = kTextPrefix;

  Gemma4Text model;
  model.embed_tokens = TRY(reader.embedding(text + ".embed_tokens"));
  if (config.hidden_size_per_layer_input != 0) {
    model.embed_tokens_per_layer = TRY(reader.embedding(text + ".embed_tokens_per_layer"));
    model.per_layer_model_projection = TRY(reader.linear(text + ".per_layer_model_projection"));
    model.per_layer_projection_norm = TRY(reader.norm(text + ".per_layer_projection_norm", config.rms_norm_eps));
  }
  model.norm = TRY(reader.norm(text + ".norm", config.rms_norm_eps));
  model.previous_kvs = build_previous_kvs(config);
  model.layers.reserve(config.num_hidden_layers);
  // Layers are appended in index order, matching the per-layer lookups in config.layer_types. The
  // config is moved into the model after this loop because load_layer still reads it.
  for (size_t i = 0; i < config.num_hidden_layers; ++i) model.layers.push_back(TRY(load_layer(reader, config, i)));
  model.config = std::move(config);
  // generate_greedy derives its prompt-cache identity from this signature.
  model.model_id = weights_signature(model_dir);
  return model;
}

}  // namespace tessel::models::gemma4
