// Loading the conformer tower: every tensor in f32, clamp bounds only where the configuration
// allows them and the checkpoint has them, the output projection only when both the
// configuration and the checkpoint name it.

#include <bit>
#include <cmath>

#include "common/log.h"
#include "tessel/models/gemma4_audio/tower.h"
#include "tessel/models/load_util/shard_tensors.h"

namespace tessel::models::gemma4::audio {
namespace {

constexpr const char* kTarget = "tessel_models::gemma4::audio";
constexpr const char* kWhat = "gemma4 audio";

// Builds the parts of the tower from tensor names. It only borrows the shards and the
// configuration, so both must outlive it. Each method returns at the first tensor that fails, so a
// half-filled part is never handed on.
struct Loader {
  ShardTensors& tensors;
  const Gemma4AudioConfig& config;

  Result<mlx::Array> load_f32(const std::string& name) { return tensors.load_f32(name, kWhat); }
  Result<layers::RmsNorm> norm(const std::string& name) {
    return layers::RmsNorm{TRY(load_f32(name + ".weight")), config.rms_norm_eps};
  }
  // The configuration's flag goes along with every linear layer, so clamping is switched for the
  // whole tower at once.
  Result<ClippableLinear> linear(const std::string& name) {
    return vision::load_clippable_linear(tensors, name, config.use_clipped_linears, kWhat);
  }

  Result<SscpConvBlock> conv_block(const std::string& prefix) {
    SscpConvBlock block;
    block.conv = TRY(load_f32(prefix + ".conv.weight"));
    block.norm = ChannelLayerNorm{TRY(load_f32(prefix + ".norm.weight")), config.rms_norm_eps};
    // Fixed here for both subsampling blocks, not read from the configuration.
    block.time_stride = 2;
    return block;
  }

  // Serves both feed-forward halves of a block, which differ only in their prefix.
  Result<ConformerFeedForward> feed_forward(const std::string& prefix) {
    ConformerFeedForward f;
    f.pre_layer_norm = TRY(norm(prefix + ".pre_layer_norm"));
    f.ffw_layer_1 = TRY(linear(prefix + ".ffw_layer_1"));
    f.ffw_layer_2 = TRY(linear(prefix + ".ffw_layer_2"));
    f.post_layer_norm = TRY(norm(prefix + ".post_layer_norm"));
    f.gradient_clipping = config.gradient_clipping;
    f.residual_weight = config.residual_weight;
    return f;
  }

  // Loads layer `i` from names under audio_tower.layers.{i}, which must match the checkpoint
  // exactly.
  Result<ConformerBlock> block(uint64_t i) {
    const std::string p = "audio_tower.layers." + std::to_string(i);
    const std::string a = p + ".self_attn";
    ConformerBlock b;
    // The six attention tensors are loaded into locals first, so a failure returns before
    // build_attention, which takes them over by move and cannot report errors.
    ClippableLinear q = TRY(linear(a + ".q_proj"));
    ClippableLinear k = TRY(linear(a + ".k_proj"));
    ClippableLinear v = TRY(linear(a + ".v_proj"));
    ClippableLinear post = TRY(linear(a + ".post"));
    mlx::Array relative = TRY(load_f32(a + ".relative_k_proj.weight"));
    mlx::Array per_dim = TRY(load_f32(a + ".per_dim_scale"));
    b.self_attn = build_attention(config, std::move(q), std::move(k), std::move(v), std::move(post),
                                  std::move(relative), std::move(per_dim));
    const std::string c = p + ".lconv1d";
    b.lconv1d.pre_layer_norm = TRY(norm(c + ".pre_layer_norm"));
    b.lconv1d.linear_start = TRY(linear(c + ".linear_start"));
    b.lconv1d.depthwise_conv1d = TRY(load_f32(c + ".depthwise_conv1d.weight"));
    b.lconv1d.conv_norm = TRY(norm(c + ".conv_norm"));
    b.lconv1d.linear_end = TRY(linear(c + ".linear_end"));
    b.lconv1d.gradient_clipping = config.gradient_clipping;
    // A kernel of 5 gives a padding of 4. check_buildable has already refused a kernel of 0 and
    // sizes too large for the int32 casts here and below.
    b.lconv1d.causal_padding = static_cast<int32_t>(config.conv_kernel_size - 1);
    b.lconv1d.channels = static_cast<int32_t>(config.hidden_size);
    b.feed_forward1 = TRY(feed_forward(p + ".feed_forward1"));
    b.feed_forward2 = TRY(feed_forward(p + ".feed_forward2"));
    b.norm_pre_attn = TRY(norm(p + ".norm_pre_attn"));
    b.norm_post_attn = TRY(norm(p + ".norm_post_attn"));
    b.norm_out = TRY(norm(p + ".norm_out"));
    b.gradient_clipping = config.gradient_clipping;
    return b;
  }
};

}  // namespace

// Takes over the weights and works out every constant that depends only on the configuration. It
// does not call check_buildable, so it guards its own divisions against zero.
AudioAttention build_attention(const Gemma4AudioConfig& config, ClippableLinear q_proj, ClippableLinear k_proj,
                               ClippableLinear v_proj, ClippableLinear post, mlx::Array relative_k_proj,
                               mlx::Array per_dim_scale) {
  AudioAttention a;
  a.q_proj = std::move(q_proj);
  a.k_proj = std::move(k_proj);
  a.v_proj = std::move(v_proj);
  a.post = std::move(post);
  a.relative_k_proj = std::move(relative_k_proj);
  a.per_dim_scale = std::move(per_dim_scale);
  const uint64_t n = config.hidden_size / 2;
  // Clamped to at least 1 so that an n of 0 or 1 does not divide by zero.
  const double denominator = static_cast<double>(std::max<uint64_t>(n > 0 ? n - 1 : 0, 1));
  a.inv_timescales.resize(n);
  for (uint64_t j = 0; j < n; ++j) {
    // Falls geometrically from 1 to 0.0001, as 9.2103 is ln 10000. A hidden_size of 8 gives n = 4
    // and about 1, 0.0464, 0.00215, 0.0001.
    a.inv_timescales[j] = std::exp(-(static_cast<double>(j) * 9.210340371976184 / denominator));
  }
  a.num_heads = config.num_attention_heads;
  a.head_dim = config.num_attention_heads > 0 ? config.hidden_size / config.num_attention_heads : 0;
  a.chunk_size = config.attention_chunk_size;
  // One less than the configured left context, and 0 rather than a wrapped value when that is 0.
  a.max_past_horizon = config.attention_context_left > 0 ? config.attention_context_left - 1 : 0;
  a.max_future_horizon = config.attention_context_right;
  // Relies on both horizons set above. A chunk of 12 with left context 13 and right context 0
  // gives 12 + 12 + 0 = 24.
  a.context_size = a.chunk_size + a.max_past_horizon + a.max_future_horizon;
  a.invalid_logits_value = config.attention_invalid_logits_value;
  a.logit_cap = config.attention_logit_cap;
  // Divides by ln 2 in f32 after the usual 1 / sqrt(head_dim); a head_dim of 128 gives about
  // 0.1275.
  a.q_scale = (1.0f / std::sqrt(static_cast<float>(a.head_dim))) / 0.6931472f;
  // Written as a bit pattern, so the f32 is exact and no decimal conversion or arithmetic can
  // round it. Unlike q_scale it does not depend on the head width.
  a.k_scale = std::bit_cast<float>(uint32_t{0x3FF2836F});
  return a;
}

Result<AudioEncoder> load_audio_tower(const std::filesystem::path& model_dir, const Gemma4AudioConfig& config) {
  // Has to run first: the loader subtracts from and narrows these sizes without checking them
  // again.
  TRY_VOID(config.check_buildable());
  ShardTensors tensors = TRY(ShardTensors::open(model_dir));
  common::log(common::LogLevel::Info, kTarget, "gemma4: loading audio tower (f32)",
              {common::LogField::number("layers", config.num_hidden_layers),
               common::LogField::number("hidden", config.hidden_size),
               common::LogField::number("heads", config.num_attention_heads)});
  Loader load{tensors, config};
  AudioEncoder encoder;
  encoder.config = config;
  const std::string s = "audio_tower.subsample_conv_projection";
  encoder.subsample_conv_projection.layer0 = TRY(load.conv_block(s + ".layer0"));
  encoder.subsample_conv_projection.layer1 = TRY(load.conv_block(s + ".layer1"));
  encoder.subsample_conv_projection.input_proj_linear = TRY(load.load_f32(s + ".input_proj_linear.weight"));
  encoder.layers.reserve(config.num_hidden_layers);
  // Layers are appended in index order, and the first one that fails ends the whole load.
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) encoder.layers.push_back(TRY(load.block(i)));
  // Once the weight is found the bias is required too, and its absence fails the load. Without the
  // weight, output_proj keeps its initial state and the load still succeeds.
  if (config.output_proj_dims && tensors.has("audio_tower.output_proj.weight")) {
    mlx::Array weight = TRY(load.load_f32("audio_tower.output_proj.weight"));
    mlx::Array bias = TRY(load.load_f32("audio_tower.output_proj.bias"));
    encoder.output_proj = std::pair{std::move(weight), std::move(bias)};
  }
  common::log(common::LogLevel::Info, kTarget, "gemma4: audio tower loaded",
              {common::LogField::number("layers", config.num_hidden_layers)});
  return encoder;
}

}  // namespace tessel::models::gemma4::audio
