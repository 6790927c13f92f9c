/*
 * Loads the vision tower and its multimodal embedder from a model directory. The config is checked
 * first, then one opened set of shard tensors supplies the patch embedder, the encoder blocks in
 * order and, if configured, the standardisation pair. Tensor names are built from fixed prefixes
 * and the block number, so they must match the names in the checkpoint exactly. The first tensor
 * that fails to load ends the whole load with its error, and no partly filled model is returned.
 */
#include "common/log.h"
#include "tessel/models/gemma4/vision/tower.h"

namespace tessel::models::gemma4::vision {
namespace {

constexpr const char* kTarget = "tessel_models::gemma4::vision";
// Label handed to every tensor load in this file.
constexpr const char* kWhat = "gemma4 vision";

Result<layers::RmsNorm> norm(ShardTensors& tensors, const std::string& name, float eps) {
  return layers::RmsNorm{TRY(tensors.load_f32(name, kWhat)), eps};
}

// For block 3 the query projection is looked up as vision_tower.encoder.layers.3.self_attn.q_proj.
// The names of the norms end in .weight, while the linears get only their prefix and
// load_clippable_linear finds what belongs to it.
Result<Block> load_block(ShardTensors& tensors, const Gemma4VisionConfig& c, uint64_t i) {
  const std::string l = "vision_tower.encoder.layers." + std::to_string(i);
  const std::string a = l + ".self_attn";
  const float eps = c.rms_norm_eps;
  // One setting covers the whole tower: the four attention projections and the three of the mlp
  // are all loaded with the same flag.
  const bool clip = c.use_clipped_linears;
  Block b;
  b.input_layernorm = TRY(norm(tensors, l + ".input_layernorm.weight", eps));
  b.post_attention_layernorm = TRY(norm(tensors, l + ".post_attention_layernorm.weight", eps));
  b.pre_feedforward_layernorm = TRY(norm(tensors, l + ".pre_feedforward_layernorm.weight", eps));
  b.post_feedforward_layernorm = TRY(norm(tensors, l + ".post_feedforward_layernorm.weight", eps));
  b.self_attn.q_proj = TRY(load_clippable_linear(tensors, a + ".q_proj", clip, kWhat));
  b.self_attn.k_proj = TRY(load_clippable_linear(tensors, a + ".k_proj", clip, kWhat));
  b.self_attn.v_proj = TRY(load_clippable_linear(tensors, a + ".v_proj", clip, kWhat));
  b.self_attn.o_proj = TRY(load_clippable_linear(tensors, a + ".o_proj", clip, kWhat));
  b.self_attn.q_norm = TRY(norm(tensors, a + ".q_norm.weight", eps));
  b.self_attn.k_norm = TRY(norm(tensors, a + ".k_norm.weight", eps));
  // The counts are narrowed from the config's wider integers to the int32_t that array shapes use.
  b.self_attn.num_heads = static_cast<int32_t>(c.num_attention_heads);
  b.self_attn.num_kv_heads = static_cast<int32_t>(c.num_key_value_heads);
  b.self_attn.head_dim = static_cast<int32_t>(c.head_dim);
  b.self_attn.eps = eps;
  b.mlp.gate_proj = TRY(load_clippable_linear(tensors, l + ".mlp.gate_proj", clip, kWhat));
  b.mlp.up_proj = TRY(load_clippable_linear(tensors, l + ".mlp.up_proj", clip, kWhat));
  b.mlp.down_proj = TRY(load_clippable_linear(tensors, l + ".mlp.down_proj", clip, kWhat));
  return b;
}

}  // namespace

Result<std::pair<VisionModel, MultimodalEmbedder>> load_vision_tower(const std::filesystem::path& model_dir,
                                                                     const Gemma4VisionConfig& config) {
  // Runs before any shard is opened, so an unusable config fails early and with a message about
  // the setting, not about a tensor.
  TRY_VOID(config.check_buildable());
  ShardTensors tensors = TRY(ShardTensors::open(model_dir));
  common::log(common::LogLevel::Info, kTarget, "gemma4: loading vision tower (f32)",
              {common::LogField::number("layers", config.num_hidden_layers),
               common::LogField::number("hidden", config.hidden_size),
               common::LogField::number("heads", config.num_attention_heads),
               common::LogField::number("head_dim", config.head_dim),
               common::LogField::boolean("clipped", config.use_clipped_linears)});
  VisionModel model;
  model.config = config;
  model.input_proj = TRY(tensors.load_f32("vision_tower.patch_embedder.input_proj.weight", kWhat));
  model.position_table = TRY(tensors.load_f32("vision_tower.patch_embedder.position_embedding_table", kWhat));
  model.blocks.reserve(config.num_hidden_layers);
  // Blocks are appended in checkpoint order, so a block's index in the vector equals the number in
  // its tensor names.
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) model.blocks.push_back(TRY(load_block(tensors, config, i)));
  // When the setting is on, both tensors are required and a missing one is an error. When it is
  // off they are not looked up, and model.standardization stays as constructed.
  if (config.standardize) {
    mlx::Array bias = TRY(tensors.load_f32("vision_tower.std_bias", kWhat));
    mlx::Array scale = TRY(tensors.load_f32("vision_tower.std_scale", kWhat));
    model.standardization = std::pair{std::move(bias), std::move(scale)};
  }
  // The embedder is loaded from the directory by its own function and not through the tensors
  // opened above. It shares the tower's rms_norm_eps.
  MultimodalEmbedder embedder = TRY(load_multimodal_embedder(model_dir, "embed_vision", config.rms_norm_eps));
  common::log(common::LogLevel::Info, kTarget, "gemma4: vision tower + multimodal embedder loaded",
              {common::LogField::number("layers", config.num_hidden_layers)});
  return std::pair{std::move(model), std::move(embedder)};
}

}  // namespace tessel::models::gemma4::vision
