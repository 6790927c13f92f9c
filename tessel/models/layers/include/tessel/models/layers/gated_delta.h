#pragma once
// The gated delta rule of linear-attention layers as one custom kernel over a chunk of tokens.
// Per sequence and value head the layer keeps a state matrix S [Dv, Dk] instead of a KV cache;
// every token decays it, reads what it predicts for the token's key, corrects it towards the
// token's value by a learned step, and reads out the token's output for its query:
//   S <- g_t * S;  u = S k_t;  delta = (v_t - u) * beta_t;  S <- S + delta k_t^T;  y_t = S q_t.
// q, k, g and beta arrive ready to use (no normalisation or scaling here). The kernel is looked
// up by name; its CPU implementation is registered beside it.

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::models::layers {

struct GatedDeltaOutput {
  mlx::Array y;      // [B, T, Hv, Dv] in q's element type
  mlx::Array state;  // [B, Hv, Dv, Dk] in the state's element type (F32)
};

// q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; g [B, T, Hv] F32 (the decay, multiplied in as is);
// beta [B, T, Hv]; state [B, Hv, Dv, Dk] F32. q, k, v and beta share one element type; value
// head hv reads key head hv / (Hv / Hk); Dk is a multiple of 32. Every sum is in f32. T = 0
// gives an empty y and the state unchanged.
Result<GatedDeltaOutput> gated_delta_step(const mlx::Array& q, const mlx::Array& k, const mlx::Array& v,
                                          const mlx::Array& g, const mlx::Array& beta, const mlx::Array& state,
                                          mlx::Device device);

// The kernel ("gated_delta_step"), registered on first use and kept for the process, or the
// kept failure of that first registration.
Result<const mlx::MetalKernel*> gated_delta_kernel_handle();

}  // namespace tessel::models::layers
