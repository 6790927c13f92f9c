#pragma once
// Fused operations of the runtime: RMS norm, rotary embedding, scaled-dot-product attention.
// Absent optional inputs are null pointers (passed to the runtime as the empty array).

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/quant_mode.h"

namespace tessel::mlx::fast_ops {

// Rotary embedding of the first dims entries of the last axis of x [..., L, D] in the
// rotate-half layout, scale 1, positions offset, offset + 1, ... along axis -2.
Result<Array> rope(const Array& x, int32_t dims, int32_t offset, float base, Device device);
// The same with one frequency per rotated pair (an infinite entry leaves its pair unrotated).
Result<Array> rope_with_freqs(const Array& x, int32_t dims, int32_t offset, const Array& freqs, Device device);
// (add(a, b), rms_norm(add(a, b), weight, eps)) for float a and b of one shape, in one pass: a
// residual stream and the normed input of the block that follows it, bit for bit as the two
// operations give them.
Result<std::pair<Array, Array>> add_rms_norm(const Array& a, const Array& b, const Array* weight, float eps,
                                             Device device);
// rope(transpose(rms_norm(x, weight, eps), {0, 2, 1, 3}), dims, offset, base) of heads x
// [B, L, heads, D] in one pass: the queries or keys of attention, normed per head, rotated and
// laid out heads first [B, heads, L, D], bit for bit as the three operations give them.
Result<Array> rms_norm_rope(const Array& x, const Array* weight, float eps, int32_t dims, int32_t offset, float base,
                            Device device);
// The same rotated with one frequency per pair (see rope_with_freqs).
Result<Array> rms_norm_rope_with_freqs(const Array& x, const Array* weight, float eps, int32_t dims, int32_t offset,
                                       const Array& freqs, Device device);
// The output x [B, L, (q_heads + 2 * kv_heads) * head_dim] of a stacked q, k and v projection
// as attention takes it, in one pass: q [B, q_heads, L, head_dim] and k [B, kv_heads, L,
// head_dim] each as rms_norm_rope (or rms_norm_rope_with_freqs when freqs is given) of its heads
// with its own weight gives them, v [B, kv_heads, L, head_dim] as it is.
struct QkvHeads {
  Array q, k, v;
};
Result<QkvHeads> qkv_heads(const Array& x, int32_t q_heads, int32_t kv_heads, int32_t head_dim, const Array* q_weight,
                           const Array* k_weight, float eps, int32_t dims, int32_t offset, float base,
                           const Array* freqs, Device device);
// qkv_heads(quantized_matmul(x, w, ..., transpose), ...) for a packed stacked q, k and v weight,
// bit for bit; a decode step runs it as one product job that writes the heads.
Result<QkvHeads> quantized_qkv_heads(const Array& x, const Array& w, const Array& scales, const Array* biases,
                                     int32_t group_size, int32_t bits, QuantMode mode, int32_t q_heads,
                                     int32_t kv_heads, int32_t head_dim, const Array* q_weight, const Array* k_weight,
                                     float eps, int32_t dims, int32_t offset, float base, const Array* freqs,
                                     Device device);
// qkv_heads of x [B, L, (q_heads + 2 * kv_heads) * head_dim] and quantized_qkv_heads of x
// [B, L, K] whose keys and values go straight into the caches k_cache and v_cache [B, kv_heads, capacity, head_dim] at rows [position, position + L): on success both
// hold the written caches (written in place when each was the sole owner of its buffer, copies
// otherwise) and k_seen, v_seen are their rows [0, position + L); on failure both are unchanged.
struct QkvIntoCache {
  Array q, k_seen, v_seen;
};
Result<QkvIntoCache> qkv_heads_into(const Array& x, int32_t q_heads, int32_t kv_heads, int32_t head_dim,
                                    const Array* q_weight, const Array* k_weight, float eps, int32_t dims,
                                    int32_t offset, float base, const Array* freqs, Array& k_cache, Array& v_cache,
                                    int32_t position, Device device);
Result<QkvIntoCache> quantized_qkv_heads_into(const Array& x, const Array& w, const Array& scales, const Array* biases,
                                              int32_t group_size, int32_t bits, QuantMode mode, int32_t q_heads,
                                              int32_t kv_heads, int32_t head_dim,
                                              const Array* q_weight, const Array* k_weight, float eps, int32_t dims,
                                              int32_t offset, float base, const Array* freqs, Array& k_cache,
                                              Array& v_cache, int32_t position, Device device);
// silu(gate) * up for float arrays of one shape, in one pass, with the same rounding as the
// separate operations (sigmoid and gate * sigmoid in gate's type).
Result<Array> swiglu(const Array& gate, const Array& up, Device device);
// gelu_tanh(gate) * up for float arrays of one shape, in one pass, in gate's type, with the
// same rounding as the tanh form's separate operations followed by a conversion to gate's type.
Result<Array> geglu(const Array& gate, const Array& up, Device device);
// tanh(x / cap) * cap for a float array and a float scalar cap, in one pass, with the rounding
// of the separate divide, tanh and multiply.
Result<Array> softcap(const Array& x, const Array& cap, Device device);
// swiglu of the two halves of x's last axis, gate first (a stacked gate and up product's
// output), read in place.
Result<Array> swiglu_halves(const Array& x, Device device);
// geglu of the two halves of x's last axis, gate first, read in place.
Result<Array> geglu_halves(const Array& x, Device device);
// swiglu_halves(quantized_matmul(x, w, ..., transpose)) for a packed weight of gate rows then as
// many up rows: [..., H], bit for bit, one product job for a decode step.
Result<Array> quantized_swiglu(const Array& x, const Array& w, const Array& scales, const Array* biases,
                               int32_t group_size, int32_t bits, std::string_view mode, Device device);
// The same with geglu's tanh-GELU gate: geglu of the product's halves, bit for bit.
Result<Array> quantized_geglu(const Array& x, const Array& w, const Array& scales, const Array* biases,
                              int32_t group_size, int32_t bits, std::string_view mode, Device device);
// x / sqrt(mean(x^2 over the last axis) + eps), times weight when given.
Result<Array> rms_norm(const Array& x, const Array* weight, float eps, Device device);
// softmax(q k^T * scale + mask) v over q [B, Hq, L, D], k and v [B, Hkv, S, D] (Hq a multiple
// of Hkv). mask_mode: "" none, "causal" (queries aligned to the end of the keys), "array"
// (mask added to the scores, broadcastable to [B, Hq, L, S]).
Result<Array> scaled_dot_product_attention(const Array& queries, const Array& keys, const Array& values,
                                           std::string_view mask_mode, const Array* mask, float scale,
                                           Device device);

// Waveform decoder steps. x [N, L, C_in] through w [C_out, K, C_in] with (K - 1) x dilation zero
// frames before x: [N, L, C_out], + bias [C_out] and + residual [N, L, C_out] when given.
Result<Array> causal_conv1d(const Array& x, const Array& weight, const Array* bias, const Array* residual,
                            int32_t dilation, Device device);
// snake(causal_conv1d(x, weight, bias, residual, dilation), alpha, inv_beta) in one pass.
Result<Array> causal_conv1d_snake(const Array& x, const Array& weight, const Array* bias, const Array* residual,
                                  const Array& alpha, const Array& inv_beta, int32_t dilation, Device device);
// {causal_conv1d(x, weight, bias, residual, dilation), snake of it with alpha and inv_beta},
// written in one pass: a residual stream and the activation the next step reads.
Result<std::array<Array, 2>> causal_conv1d_and_snake(const Array& x, const Array& weight, const Array* bias,
                                                     const Array* residual, const Array& alpha, const Array& inv_beta,
                                                     int32_t dilation, Device device);
// The first L x stride frames of conv_transpose1d(x, weight, stride) (kernel a multiple of the
// stride), + bias [C_out] when given.
Result<Array> causal_conv_transpose1d(const Array& x, const Array& weight, const Array* bias, int32_t stride,
                                      Device device);
// x + inv_beta * sin(alpha * x)^2, alpha and inv_beta per channel (x's last axis), in one pass.
Result<Array> snake(const Array& x, const Array& alpha, const Array& inv_beta, Device device);

}  // namespace tessel::mlx::fast_ops
