#pragma once
// The Qwen3-VL vision tower, in f32 throughout: patches embedded by one product (the 3-D
// convolution flattened at load), a learned position table interpolated bilinearly to the image's
// grid, blocks of full attention with a 2-D rotary embedding (row and column quarters) and a
// tanh-GELU MLP, then the main merger into the text model's width and one merger per deepstack
// block whose features the text model adds into its first layers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/layer_norm.h"
#include "tessel/models/qwen3_vl_moe/config.h"

namespace tessel::models::qwen3_vl_moe {

// At most this many query-key pairs per head go into one attention call.
inline constexpr uint64_t kVisionAttentionPairs = 2097152;

struct VisionLinear {
  mlx::Array weight;               // [out, in]
  std::optional<mlx::Array> bias;  // [out]

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct VisionBlock {
  layers::LayerNorm norm1, norm2;
  VisionLinear qkv, proj;
  VisionLinear fc1, fc2;
  int32_t num_heads = 0;
  int32_t head_dim = 0;
  float scale = 1.0f;

  // x [N, hidden] with the rotary tables [N, head_dim] -> [N, hidden].
  Result<mlx::Array> forward(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                             mlx::Device device) const;
};

// q, k, v [1, heads, N, D]: attention of every query over every key, in query tiles that keep
// each call under kVisionAttentionPairs pairs per head.
Result<mlx::Array> attend_tiled(const mlx::Array& q, const mlx::Array& k, const mlx::Array& v, float scale,
                                mlx::Device device);

struct PatchMerger {
  layers::LayerNorm norm;
  VisionLinear fc1, fc2;
  int32_t merged_dim = 0;         // hidden × merge²
  bool norm_after_merge = false;  // the deepstack mergers norm the merged rows

  // x [N, hidden] -> [N / merge², out].
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct VisionOutput {
  mlx::Array image_embeds;              // [N / merge², out_hidden_size], merge-group order
  std::vector<mlx::Array> deepstack;    // one per deepstack merger, the same shape
};

struct Qwen3VlMoeVision {
  Qwen3VlMoeVisionConfig config;
  VisionLinear patch_embed;  // [hidden, C·T·p·p]
  std::vector<float> pos_embed;  // host copy [num_position_embeddings, hidden]
  std::vector<VisionBlock> blocks;
  PatchMerger merger;
  std::vector<PatchMerger> deepstack_mergers;
  uint64_t head_dim = 0;
  uint64_t num_grid_per_side = 0;

  // One image's patch rows (merge-group order) and grid (t, h, w).
  Result<VisionOutput> forward(std::span<const float> pixel_values, const std::array<uint64_t, 3>& grid_thw,
                               mlx::Device device) const;
  // The position rows of the grid, merge-group order, repeated t times: [N × hidden] on the host.
  std::vector<float> fast_pos_embed_interpolate(uint64_t t, uint64_t h, uint64_t w) const;
};

// The 2-D rotary tables of a grid, [N × head_dim] each on the host: quarters row, column, row,
// column of the patch's ids, patches in merge-group order, repeated t times.
std::pair<std::vector<float>, std::vector<float>> vision_rot_pos_emb(uint64_t merge, uint64_t head_dim, uint64_t t,
                                                                     uint64_t h, uint64_t w);

Result<Qwen3VlMoeVision> load_vision_tower(const std::filesystem::path& model_dir,
                                           const Qwen3VlMoeVisionConfig& config);

}  // namespace tessel::models::qwen3_vl_moe
