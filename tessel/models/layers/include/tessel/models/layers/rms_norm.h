#pragma once
// RMS normalisation over the last axis with an optional learned scale.

#include <cstdint>
#include <optional>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::layers {

// The rotary embedding of a layer's queries and keys: the first `dims` entries of each head,
// by `base`, or by one frequency per rotated pair when `freqs` is given.
struct Rotation {
  int32_t dims = 0;
  float base = 10000.0f;
  const mlx::Array* freqs = nullptr;
};

struct RmsNorm {
  std::optional<mlx::Array> weight;  // absent: unit scale
  float eps = 1e-6f;

  // The norm of a checkpoint that stores its scale as an offset from one (scale = 1 + w): the one
  // is added once here, at load, so every forward pass takes the standard norm. The weight keeps
  // w's shape and element type; runtime failures are returned unchanged.
  static Result<RmsNorm> from_shifted_weight(const mlx::Array& w, float eps);

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
  // (h + delta, this norm of it): a residual add and the norm after it in one pass (two
  // operations when h and delta differ in shape or are not f32, bf16 or f16).
  Result<std::pair<mlx::Array, mlx::Array>> forward_residual(const mlx::Array& h, const mlx::Array& delta,
                                                              mlx::Device device) const;
  // Heads [B, L, heads, D] normed per head and rotated from position `offset`, heads first
  // [B, heads, L, D]: one pass, the same bits as the norm, the transpose and the rotation.
  Result<mlx::Array> forward_rotated(const mlx::Array& heads, const Rotation& rotation, int32_t offset,
                                     mlx::Device device) const;
};

// RmsNorm::forward_rotated with the weight (null: unit scale) and epsilon given apart.
Result<mlx::Array> norm_rotated(const mlx::Array& heads, const mlx::Array* weight, float eps,
                                const Rotation& rotation, int32_t offset, mlx::Device device);

}  // namespace tessel::models::layers
