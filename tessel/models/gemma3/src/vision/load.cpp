/*
 * Loads the image side of a model folder: the vision tower, the projector to the text width, and
 * the image processor. The configuration is checked before any tensor is opened, because the
 * divisions that derive the pooling sizes rely on it. Every tensor is read as f32. A folder
 * without a vision configuration gives an empty optional, while a broken or inconsistent one gives
 * an error.
 */
#include <cmath>

#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma3/vision/tower.h"
#include "tessel/models/load_util/shard_tensors.h"

namespace tessel::models::gemma3::vision {
namespace {

constexpr const char* kTarget = "tessel_models::gemma3::vision";
constexpr const char* kWhat = "gemma3 vision";
constexpr const char* kTower = "vision_tower.vision_model";

// Weight and bias are both required; a failure to load either one fails the whole tower.
Result<Linear> load_linear(ShardTensors& tensors, const std::string& name) {
  Linear l;
  l.weight = TRY(tensors.load_f32(name + ".weight", kWhat));
  l.bias = TRY(tensors.load_f32(name + ".bias", kWhat));
  return l;
}

// These weights are kept as stored; the shift by 1 applies to the projector's norm alone.
Result<LayerNorm> load_norm(ShardTensors& tensors, const std::string& name, float eps) {
  LayerNorm n;
  n.weight = TRY(tensors.load_f32(name + ".weight", kWhat));
  n.bias = TRY(tensors.load_f32(name + ".bias", kWhat));
  n.eps = eps;
  return n;
}

// Rounds down, so 256 gives 16 and 260 gives 16 too. check_buildable squares the result to tell a
// true square from a rounded one.
uint64_t tokens_per_side(uint64_t tokens) {
  return static_cast<uint64_t>(std::floor(std::sqrt(static_cast<double>(tokens))));
}

Result<void> refuse(const std::string& text) { return common::fail(Error::config("gemma3 vision: " + text)); }

}  // namespace

Result<void> check_buildable(const Gemma3VisionConfig& c) {
  // Comes first because the patch count below divides by patch_size.
  if (c.patch_size == 0) return refuse("patch_size must be at least 1");
  if (c.image_size < c.patch_size) {
    return refuse("image_size " + std::to_string(c.image_size) + " is smaller than one patch of " +
                  std::to_string(c.patch_size));
  }
  // The zero-head test stands before the modulo and short-circuits it. A width of 0 would pass the
  // modulo, so it is tested separately. For example 1152 over 16 heads leaves no remainder and is
  // accepted.
  if (c.num_attention_heads == 0 || c.hidden_size % c.num_attention_heads != 0 || c.hidden_size == 0) {
    return refuse("hidden_size " + std::to_string(c.hidden_size) + " does not split into " +
                  std::to_string(c.num_attention_heads) + " heads");
  }
  if (c.num_channels != 3) return refuse("num_channels must be 3, got " + std::to_string(c.num_channels));
  // Whole patches only: 896 / 14 gives 64, and so does 900 / 14.
  const uint64_t pps = c.image_size / c.patch_size;
  const uint64_t tps = tokens_per_side(c.mm_tokens_per_image);
  // With 64 patches per side, 256 tokens give a side of 16, which divides 64. 144 tokens give a
  // side of 12, which leaves a remainder of 4 and is refused. The zero test runs first and guards
  // the modulo.
  if (tps == 0 || tps * tps != c.mm_tokens_per_image || pps % tps != 0) {
    return refuse("mm_tokens_per_image " + std::to_string(c.mm_tokens_per_image) +
                  " is not the square of a divisor of the " + std::to_string(pps) + " patches per side");
  }
  return {};
}

Result<std::pair<VisionModel, MultiModalProjector>> load_vision_tower(const std::filesystem::path& model_dir,
                                                                      const Gemma3VisionConfig& config) {
  // Guarantees the later steps a non-zero patch size and token side, and exact divisions.
  TRY_VOID(check_buildable(config));
  ShardTensors tensors = TRY(ShardTensors::open(model_dir));
  common::log(common::LogLevel::Info, kTarget, "gemma3: loading SigLIP vision tower (f32)",
              {common::LogField::number("layers", config.num_hidden_layers),
               common::LogField::number("hidden", config.hidden_size),
               common::LogField::number("heads", config.num_attention_heads),
               common::LogField::number("patch", config.patch_size),
               common::LogField::number("image", config.image_size)});
  const std::string t = kTower;
  VisionModel tower;
  tower.hidden_size = config.hidden_size;
  tower.patch_size = config.patch_size;
  tower.image_size = config.image_size;
  tower.num_channels = config.num_channels;
  tower.patch_weight = TRY(tensors.load_f32(t + ".embeddings.patch_embedding.weight", kWhat));
  tower.patch_bias = TRY(tensors.load_f32(t + ".embeddings.patch_embedding.bias", kWhat));
  tower.position_embedding = TRY(tensors.load_f32(t + ".embeddings.position_embedding.weight", kWhat));
  const auto head_dim = static_cast<int32_t>(config.head_dim);
  // One scale serves all layers, as they share one head width; a width of 72 gives about 0.118.
  const float scale = std::pow(static_cast<float>(head_dim), -0.5f);
  const float eps = config.layer_norm_eps;
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string l = t + ".encoder.layers." + std::to_string(i);
    const std::string a = l + ".self_attn";
    EncoderLayer layer;
    layer.layer_norm1 = TRY(load_norm(tensors, l + ".layer_norm1", eps));
    layer.layer_norm2 = TRY(load_norm(tensors, l + ".layer_norm2", eps));
    layer.q_proj = TRY(load_linear(tensors, a + ".q_proj"));
    layer.k_proj = TRY(load_linear(tensors, a + ".k_proj"));
    layer.v_proj = TRY(load_linear(tensors, a + ".v_proj"));
    layer.out_proj = TRY(load_linear(tensors, a + ".out_proj"));
    layer.mlp.fc1 = TRY(load_linear(tensors, l + ".mlp.fc1"));
    layer.mlp.fc2 = TRY(load_linear(tensors, l + ".mlp.fc2"));
    layer.num_heads = static_cast<int32_t>(config.num_attention_heads);
    layer.head_dim = head_dim;
    layer.scale = scale;
    // The order of insertion is the order of the encoder layers, matching the index in the tensor
    // names.
    tower.layers.push_back(std::move(layer));
  }
  tower.post_layernorm = TRY(load_norm(tensors, t + ".post_layernorm", config.post_layer_norm_eps));

  MultiModalProjector projector;
  const mlx::Array stored = TRY(tensors.load_f32("multi_modal_projector.mm_soft_emb_norm.weight", kWhat));
  // The shift is applied once at load, so the projector can use the weight directly and must not
  // add 1 again.
  projector.norm_weight = TRY(mlx::ops::arith::add(stored, mlx::ops::arith::scalar_f32(1.0f), mlx::Device::Cpu));
  // MLX arrays are lazy; evaluating here does the addition now and reports a failure as a load
  // error instead of during the first image.
  TRY_VOID(projector.norm_weight.eval());
  projector.projection_weight = TRY(tensors.load_f32("multi_modal_projector.mm_input_projection_weight", kWhat));
  projector.patches_per_side = config.image_size / config.patch_size;
  projector.tokens_per_side = tokens_per_side(config.mm_tokens_per_image);
  // The pooling width in patches: 64 / 16 = 4, so each soft token averages a block of 4 x 4
  // patches.
  projector.kernel = projector.patches_per_side / projector.tokens_per_side;
  // The projector's norm borrows the tower's epsilon; it has no setting of its own.
  projector.eps = config.layer_norm_eps;
  common::log(common::LogLevel::Info, kTarget, "gemma3: vision tower + multimodal projector loaded",
              {common::LogField::number("layers", config.num_hidden_layers)});
  return std::pair{std::move(tower), std::move(projector)};
}

Result<std::optional<Gemma3Vision>> load_vision(const std::filesystem::path& model_dir) {
  const auto config = TRY(Gemma3VisionConfig::from_model_dir(model_dir));
  // Returns before any tensor or processor file is touched, so a text-only folder needs neither.
  if (!config) return std::optional<Gemma3Vision>();
  auto [tower, projector] = TRY(load_vision_tower(model_dir, *config));
  Gemma3ImageProcessor processor = TRY(Gemma3ImageProcessor::from_model_dir(model_dir));
  // The processor takes its size from its own file, so the two sizes can disagree even when each
  // is valid alone. This can be compared only once both parts are loaded.
  if (processor.image_size != tower.image_size) {
    common::log(common::LogLevel::Warn, kTarget, "gemma3: processor image size differs from the tower's; image input disabled",
                {common::LogField::number("processor_image_size", processor.image_size),
                 common::LogField::number("tower_image_size", tower.image_size)});
    return common::fail(Error::config("gemma3 vision: preprocessor_config.json image size " +
                                      std::to_string(processor.image_size) + " != vision_config image_size " +
                                      std::to_string(tower.image_size)));
  }
  return std::optional<Gemma3Vision>(Gemma3Vision{std::move(tower), std::move(projector), std::move(processor)});
}

}  // namespace tessel::models::gemma3::vision
