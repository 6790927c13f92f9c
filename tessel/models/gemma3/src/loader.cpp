/*
 * Builds a Gemma3Text from a model folder. The configuration is read first, because it decides the
 * layer count, the attention kinds and the quantization parameters; a single tensor reader over
 * the shards then supplies the embedding, the norms, the head and the layers in order. The first
 * failure ends the load and is passed to the caller.
 */
#include "tessel/models/gemma3/loader.h"

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/load_util/tensor_reader.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::gemma3 {
namespace {

constexpr const char* kTarget = "tessel_models::gemma3::loader";
constexpr const char* kTextPrefix = "language_model.model";
constexpr const char* kHead = "language_model.lm_head";

void info(const char* message, std::vector<common::LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, message, std::move(fields));
}

// Every norm weight of the model is stored shifted, 1 + w.
Result<DecoderLayer> load_layer(TensorReader& reader, const Gemma3TextConfig& config, uint64_t index) {
  const float eps = config.rms_norm_eps;
  const std::string l = std::string(kTextPrefix) + ".layers." + std::to_string(index);
  const std::string a = l + ".self_attn";
  // Needs index to be below layer_types.size(), which from_model_config has checked for all
  // num_hidden_layers layers.
  const bool sliding = config.layer_types[index] == LayerType::SlidingAttention;
  Attention attn;
  attn.q_norm = TRY(reader.shifted_norm(a + ".q_norm", eps));
  attn.k_norm = TRY(reader.shifted_norm(a + ".k_norm", eps));
  attn.q_proj = TRY(reader.linear(a + ".q_proj"));
  attn.k_proj = TRY(reader.linear(a + ".k_proj"));
  attn.v_proj = TRY(reader.linear(a + ".v_proj"));
  attn.o_proj = TRY(reader.linear(a + ".o_proj"));
  // Runs after the three projections are loaded and takes them by pointer, because stacking turns
  // them into views of the shared rows. An empty result leaves attention_heads on its separate
  // projections.
  attn.qkv = TRY(layers::stack_quantized_rows({&attn.q_proj, &attn.k_proj, &attn.v_proj}));
  attn.num_attention_heads = static_cast<int32_t>(config.num_attention_heads);
  attn.num_key_value_heads = static_cast<int32_t>(config.num_key_value_heads);
  attn.head_dim = static_cast<int32_t>(config.head_dim);
  attn.sliding_window = static_cast<int32_t>(config.sliding_window);
  attn.scale = config.attn_scale;
  // Sliding layers rotate with the local base (10000 by default) and global layers with rope_theta
  // (1000000 by default). Swapping them would still run but give wrong positions.
  attn.rope_base = sliding ? config.rope_local_base_freq : config.rope_theta;
  attn.is_sliding = sliding;
  Linear gate = TRY(reader.linear(l + ".mlp.gate_proj"));
  Linear up = TRY(reader.linear(l + ".mlp.up_proj"));
  Linear down = TRY(reader.linear(l + ".mlp.down_proj"));
  layers::Mlp mlp{.gate = std::move(gate),
                  .up = std::move(up),
                  .down = std::move(down),
                  .activation = layers::MlpActivation::GeluTanh};
  // One product for gate and up (a decode step's job writes the geglu).
  TRY_VOID(layers::stack_gate_up(mlp));
  // The four norms sit around the two sublayers: one before and one after attention, one before
  // and one after the feed-forward. All of them share the configured epsilon.
  layers::RmsNorm input_layernorm = TRY(reader.shifted_norm(l + ".input_layernorm", eps));
  layers::RmsNorm post_attention_layernorm = TRY(reader.shifted_norm(l + ".post_attention_layernorm", eps));
  layers::RmsNorm pre_feedforward_layernorm = TRY(reader.shifted_norm(l + ".pre_feedforward_layernorm", eps));
  layers::RmsNorm post_feedforward_layernorm =
      TRY(reader.shifted_norm(l + ".post_feedforward_layernorm", eps));
  return DecoderLayer{
      .self_attn = std::move(attn),
      .mlp = std::move(mlp),
      .input_layernorm = std::move(input_layernorm),
      .post_attention_layernorm = std::move(post_attention_layernorm),
      .pre_feedforward_layernorm = std::move(pre_feedforward_layernorm),
      .post_feedforward_layernorm = std::move(post_feedforward_layernorm),
  };
}

}  // namespace

Result<Gemma3Text> load_from_path(const std::filesystem::path& model_dir) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  Gemma3TextConfig config = TRY(Gemma3TextConfig::from_model_config(model_config));
  info("Gemma3: loading model", {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
                                 {"hidden_size", std::to_string(config.hidden_size)},
                                 {"vocab_size", std::to_string(config.vocab_size)},
                                 {"quant_mode", config.quant_mode}});

  // The index and the shard set are declared before the Weights built over them, so they outlive
  // it; the index is handed over by address.
  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open_dir(model_dir));
  Weights weights(shards, &index);
  // These are the model-wide quantization parameters; the overrides go to the reader separately,
  // next to them.
  const layers::QuantParams quant{config.quant_mode, config.group_size, config.bits};
  TensorReader reader(weights, quant, config.quant_overrides);

  layers::Embedding embed_tokens = TRY(reader.embedding(std::string(kTextPrefix) + ".embed_tokens"));
  layers::RmsNorm norm = TRY(reader.shifted_norm(std::string(kTextPrefix) + ".norm", config.rms_norm_eps));

  // Undeclared tying follows the folder: the embedding serves as the head when there is no
  // separate one. A declared false still needs the head.
  const bool tied = config.tie_word_embeddings.value_or(!TRY(weights.has(std::string(kHead) + ".weight")));
  // Stays empty when the head is tied. With no declared value, a stored lm_head.weight gives tied
  // = false and the head is loaded; a declared true ignores such a tensor. The lookup for that
  // tensor runs even when tying is declared, since value_or evaluates its argument first, so a
  // lookup error fails the load in either case.
  std::optional<Linear> lm_head;
  if (tied) {
    info("Gemma3: tie_word_embeddings=true, using embed_tokens as lm_head");
  } else {
    lm_head = TRY(reader.linear(kHead));
    info("Gemma3: loaded separate lm_head");
  }

  std::vector<DecoderLayer> layer_list;
  layer_list.reserve(config.num_hidden_layers);
  uint64_t sliding = 0;
  // Layers are appended in index order, which is the order they have to run in; a layer's position
  // here also selects its cache and its entry in layer_windows.
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    layer_list.push_back(TRY(load_layer(reader, config, i)));
    // This count feeds the closing log line only; each layer carries its own is_sliding flag.
    if (config.layer_types[i] == LayerType::SlidingAttention) ++sliding;
    COMMON_LOG(common::LogLevel::Debug, kTarget, "gemma3: loaded layer",
               {{"layer", std::to_string(i)},
                {"layer_type", std::string(layers::layer_type_debug(config.layer_types[i]))}});
  }
  info("Gemma3: all layers loaded", {{"total_layers", std::to_string(config.num_hidden_layers)},
                                     {"sliding_layers", std::to_string(sliding)},
                                     {"full_attn_layers", std::to_string(config.num_hidden_layers - sliding)}});
  // The configuration is moved only here, after the last log line that reads it. The values follow
  // the member order of Gemma3Text, and the final one, the weights signature, becomes the model_id
  // from which generate_greedy derives its prompt-cache key.
  return Gemma3Text{std::move(embed_tokens), std::move(lm_head), std::move(config),
                    std::move(layer_list), std::move(norm), weights_signature(model_dir)};
}

}  // namespace tessel::models::gemma3
