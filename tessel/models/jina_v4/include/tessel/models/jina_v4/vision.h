#pragma once
// The embedding model's vision tower: a windowed vision transformer in f32. Patches are embedded
// by one product, reordered so that each attention window is a contiguous run, passed through
// blocks that attend inside their window (or over the whole image for the full-attention
// blocks) with a 2-D rotary embedding, merged merge-size x merge-size into tokens of the text
// tower's width, and put back in merged-token order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/jina_v4/config.h"
#include "tessel/models/jina_v4/preprocess.h"

namespace tessel::models::jina_v4 {

struct VisionLinear {
  mlx::Array weight;               // [out, in]
  std::optional<mlx::Array> bias;  // [out]

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct VisionMlp {
  VisionLinear gate_proj, up_proj, down_proj;

  // down(silu(gate z) * up z).
  Result<mlx::Array> forward(const mlx::Array& z, mlx::Device device) const;
};

struct Block {
  mlx::Array norm1, norm2;  // RMS weights [C]
  float eps = 1e-6f;
  VisionLinear qkv;   // [3C, C]
  VisionLinear proj;  // [C, C]
  int32_t num_heads = 0;
  int32_t head_dim = 0;
  float scale = 1.0f;  // head_dim^-0.5
  VisionMlp mlp;

  // x [N, C] with the rotary tables [N, Dv] and an additive mask [1, N, N] -> [N, C].
  Result<mlx::Array> forward(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                             const mlx::Array& mask, mlx::Device device) const;
};

struct PatchMerger {
  mlx::Array ln_q;
  float eps = 1e-6f;
  VisionLinear mlp0;  // [C u, C u]
  VisionLinear mlp2;  // [out_hidden_size, C u]
  int32_t input_width = 0;  // C u

  // x [N, C] -> [N / u, out_hidden_size]: norm, groups of u patches as rows, product, exact
  // GELU, product.
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct JinaV4Vision {
  mlx::Array patch_embed;  // [C, patch width]
  std::vector<Block> blocks;
  PatchMerger merger;
  JinaV4VisionConfig config;

  // One image's features [N / u, out_hidden_size] in merged-token order (f32).
  Result<mlx::Array> forward(const PixelValues& image, mlx::Device device = mlx::Device::Gpu) const;
};

// What one forward needs of the patch grid, all in window order.
struct Geometry {
  std::vector<float> cos;  // N x Dv
  std::vector<float> sin;
  std::vector<int32_t> window_index;   // N / u merged-token indices in window order
  std::vector<int32_t> reverse_index;  // the inverse permutation
  std::vector<uint64_t> cu_seqlens;         // whole-image boundaries, in patches
  std::vector<uint64_t> cu_window_seqlens;  // window boundaries, in patches, strictly increasing
};

Result<Geometry> compute_geometry(const JinaV4VisionConfig& config, uint64_t grid_t, uint64_t grid_h,
                                  uint64_t grid_w, uint64_t head_dim);
// N x N of -1e9 with 0 inside every segment [c, e) of consecutive boundaries: [1, N, N] f32.
Result<mlx::Array> build_block_mask(const std::vector<uint64_t>& boundaries, uint64_t n);
// x [N, Hv, Dv] rotated by cos and sin [N, Dv]: x cos + (-x2, x1) sin.
Result<mlx::Array> apply_rotary_pos_emb_vision(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                                               mlx::Device device);

// The visual.* tensors of the folder, converted to f32.
Result<JinaV4Vision> load_vision_tower(const std::filesystem::path& model_dir, const JinaV4Config& config);

}  // namespace tessel::models::jina_v4
