#pragma once
// Operations of the CPU tensor runtime. Each writes its result into *res (replacing what the
// handle held), takes its inputs by handle and the stream last, and returns a status (see
// tcr.h). Axes may be negative (counted from the end).

#include "tessel/cpu-runtime/tcr.h"

namespace tessel::tcr {

// Elementwise, numpy broadcasting and type promotion.
int add(array* res, array a, array b, stream s);
int subtract(array* res, array a, array b, stream s);
int multiply(array* res, array a, array b, stream s);
int divide(array* res, array a, array b, stream s);
int floor_divide(array* res, array a, array b, stream s);
int maximum(array* res, array a, array b, stream s);
int minimum(array* res, array a, array b, stream s);
int power(array* res, array a, array b, stream s);
int greater_equal(array* res, array a, array b, stream s);
int greater(array* res, array a, array b, stream s);
int less(array* res, array a, array b, stream s);
int less_equal(array* res, array a, array b, stream s);
int equal(array* res, array a, array b, stream s);
int not_equal(array* res, array a, array b, stream s);
int where(array* res, array condition, array x, array y, stream s);
// Either bound may be an empty handle (no bound on that side).
int clip(array* res, array a, array a_min, array a_max, stream s);
int exp(array* res, array a, stream s);
int sqrt(array* res, array a, stream s);
int rsqrt(array* res, array a, stream s);
int log(array* res, array a, stream s);
int log1p(array* res, array a, stream s);
int sigmoid(array* res, array a, stream s);
int negative(array* res, array a, stream s);
int abs(array* res, array a, stream s);
int square(array* res, array a, stream s);
int tanh(array* res, array a, stream s);
int cos(array* res, array a, stream s);
int sin(array* res, array a, stream s);
int erf(array* res, array a, stream s);

// Shape and layout.
int astype(array* res, array a, int dtype, stream s);
int reshape(array* res, array a, const int* shape, size_t n, stream s);  // one -1 is inferred
int transpose_axes(array* res, array a, const int* axes, size_t n, stream s);
int expand_dims(array* res, array a, int axis, stream s);
int broadcast_to(array* res, array a, const int* shape, size_t n, stream s);
int contiguous(array* res, array a, bool allow_col_major, stream s);
int slice(array* res, array a, const int* start, size_t start_n, const int* stop, size_t stop_n, const int* strides,
          size_t strides_n, stream s);
int slice_update(array* res, array src, array update, const int* start, size_t start_n, const int* stop,
                 size_t stop_n, const int* strides, size_t strides_n, stream s);
// Rows [0, rows) along axis 2 of a [B, H, L, D] cache array, sharing its buffer without a copy:
// a's holders go on writing the rows from `rows` on in place, nothing writes below them in place
// while the view lives, and once a's holders are gone the rows past them are given back to the
// system. An array that does not own its whole buffer gets a compact copy of the rows instead.
int share_prefix_rows(array* res, array a, int rows, stream s);
// The whole buffer behind a view share_prefix_rows made, as an array that takes the rows past the
// view's in place, as the array it was shared from did (below the rows other views read, writes
// copy). Any other array comes back as it is.
int shared_buffer_of(array* res, array a, stream s);
int concatenate_axis(array* res, vector_array arrays, int axis, stream s);
// mode "constant" only; pad_value is a scalar array converted to a's type.
int pad(array* res, array a, const int* axes, size_t axes_n, const int* low, size_t low_n, const int* high,
        size_t high_n, array pad_value, const char* mode, stream s);
int tril(array* res, array a, int k, stream s);
int zeros(array* res, const int* shape, size_t n, int dtype, stream s);

// Reductions, sorting and gathers.
int sum_axis(array* res, array a, int axis, bool keepdims, stream s);
int max_axis(array* res, array a, int axis, bool keepdims, stream s);
int argmax_axis(array* res, array a, int axis, bool keepdims, stream s);
int argsort_axis(array* res, array a, int axis, stream s);
int argpartition_axis(array* res, array a, int kth, int axis, stream s);
int softmax_axis(array* res, array a, int axis, bool precise, stream s);
int take_axis(array* res, array a, array indices, int axis, stream s);
int take_along_axis(array* res, array a, array indices, int axis, stream s);

// Products and convolutions (channels-last inputs, weights [C_out, kernel..., C_in / groups]).
int matmul(array* res, array a, array b, stream s);
// matmul(x, transpose(w)) for each weight w [N_i, K] of `weights`, side by side along the last
// axis, each block with the bits of its own product, as one job where the packed product runs.
int stacked_linear(array* res, array x, vector_array weights, stream s);
int conv1d(array* res, array input, array weight, int stride, int padding, int dilation, int groups, stream s);
int conv2d(array* res, array input, array weight, int stride_0, int stride_1, int padding_0, int padding_1,
           int dilation_0, int dilation_1, int groups, stream s);
int conv_transpose1d(array* res, array input, array weight, int stride, int padding, int dilation,
                     int output_padding, int groups, stream s);

// Fused operations. Optional array inputs are empty handles when absent.
// x [N, L, C_in] through w [C_out, K, C_in] with (K - 1) x dilation zero frames before x:
// [N, L, C_out], then + bias [C_out] and + residual [N, L, C_out], then fast_snake with
// snake_alpha and snake_inv_beta [C_out] (each step when given). With 7 taps and enough output
// channels for the blocked product, two frames at a time go through Winograd's F(2, 7), whose
// result differs from the direct sum by rounding (within about twice that sum's own error) and
// is the same at every vector width and thread count.
int fast_causal_conv1d(array* res, array x, array weight, array bias, array residual, array snake_alpha,
                       array snake_inv_beta, int dilation, stream s);
// fast_causal_conv1d's result before the activation in res[0] and after it in res[1], written
// in one pass; snake_alpha and snake_inv_beta are required.
int fast_causal_conv1d_and_snake(array* res, array x, array weight, array bias, array residual, array snake_alpha,
                                 array snake_inv_beta, int dilation, stream s);
// The first L x stride frames of conv_transpose1d(x [N, L, C_in], w [C_out, K, C_in], stride),
// K a multiple of stride, + bias [C_out] when given. With K twice the stride and enough output
// columns for the blocked product, three frames of a phase at a time go through F(3, 2), whose
// error is below the direct sum's; the same at every vector width and thread count.
int fast_causal_conv_transpose1d(array* res, array x, array weight, array bias, int stride, stream s);
// x + inv_beta * sin(alpha * x)^2 with alpha and inv_beta per channel (the last axis of x).
int fast_snake(array* res, array x, array alpha, array inv_beta, stream s);
int fast_rms_norm(array* res, array x, array weight, float eps, stream s);
int fast_rope(array* res, array x, int dims, bool traditional, optional_float base, float scale, int offset,
              array freqs, stream s);
// add(a, b) into *sum and fast_rms_norm of that sum into *normed, in one pass over float a and
// b of one shape: a residual stream and the input of the block after it.
int fast_add_rms_norm(array* sum, array* normed, array a, array b, array weight, float eps, stream s);
// fast_rope(swapaxes(fast_rms_norm(x, weight, eps), -3, -2), ...) of x [..., L, H, D] in one
// pass, with the norm's result rounded to its type before the rotation: [..., H, L, D].
int fast_rms_norm_rope(array* res, array x, array weight, float eps, int dims, bool traditional,
                       optional_float base, float scale, int offset, array freqs, stream s);
// The output x [..., L, (q_heads + 2 * kv_heads) * head_dim] of a stacked q, k and v projection
// cut into heads first: q [..., q_heads, L, head_dim] and k [..., kv_heads, L, head_dim] each as
// fast_rms_norm_rope of its heads with its own weight gives them, v [..., kv_heads, L, head_dim]
// as it is. One pass instead of the cuts, two norm-rotations and a transpose.
int fast_qkv_heads(array* q, array* k, array* v, array x, int q_heads, int kv_heads, int head_dim, array q_weight,
                   array k_weight, float eps, int dims, bool traditional, optional_float base, float scale,
                   int offset, array freqs, stream s);
// fast_qkv_heads for x [B, L, ...] whose keys and values go into the caches k_cache and v_cache
// [B, kv_heads, capacity, head_dim] at rows [position, position + L), the handles taken and
// replaced as fast_quantized_qkv_heads_into does.
int fast_qkv_heads_into(array* q, array* k_cache, array* v_cache, array* k_seen, array* v_seen, array x, int q_heads,
                        int kv_heads, int head_dim, array q_weight, array k_weight, float eps, int dims,
                        bool traditional, optional_float base, float scale, int offset, array freqs, int position,
                        stream s);
// silu(gate) * up for float gate and up of one shape, rounded exactly as multiply(multiply(gate,
// sigmoid(gate)), up) rounds: sigmoid and the first product in gate's type.
int fast_swiglu(array* res, array gate, array up, stream s);
// gelu_tanh(gate) * up for float gate and up of one shape, in gate's type, rounded exactly as
// the tanh form's separate operations and the final conversion to gate's type round it: gate *
// gate in gate's type, every later step in f32.
int fast_geglu(array* res, array gate, array up, stream s);
// tanh(x / cap) * cap for float x and a float scalar cap, in one pass: each step rounded to
// the type of x with cap as the separate divide, tanh and multiply round it.
int fast_softcap(array* res, array x, array cap, stream s);
// fast_swiglu of the two halves of x's last axis (gate first), read in place: the output of a
// stacked gate and up product.
int fast_swiglu_halves(array* res, array x, stream s);
// fast_geglu of the two halves of x's last axis (gate first), read in place.
int fast_geglu_halves(array* res, array x, stream s);
// mask_mode: "" (none), "causal" (queries aligned to the end of the keys) or "array" (additive
// mask, or boolean keep-mask, broadcastable to [B, Hq, Lq, S]). Attention sinks are not
// supported and must be empty.
int fast_scaled_dot_product_attention(array* res, array queries, array keys, array values, float scale,
                                      const char* mask_mode, array mask, array sinks, stream s);

// Quantized matrices. mode is "affine" (bits 2, 3, 4, 5, 6 or 8; group size 32, 64 or 128;
// float scales and biases, w = scale * code + bias), "mxfp4" (FP4 E2M1 codes, E8M0 scale bytes,
// groups of 32), "mxfp8" (FP8 E4M3 codes, E8M0 scales, groups of 32) or "nvfp4" (FP4 E2M1 codes,
// E4M3 scale bytes, groups of 16). Packed weights are uint32 [..., rows, cols * bits / 32]: each
// row's codes form a little-endian bit stream. Absent group size or bits take the mode's
// default (affine 64 and 4). global_scale must be empty.
//
// quantize (affine only) fills *res with the codes, the scales and the biases (scales and
// biases in w's float type).
int quantize(vector_array* res, array w, optional_int group_size, optional_int bits, const char* mode,
             array global_scale, stream s);
// The float matrix of a packed one; the type is the scales' (bf16 for the microscaling modes)
// unless dtype is given.
int dequantize(array* res, array w, array scales, array biases, optional_int group_size, optional_int bits,
               const char* mode, array global_scale, optional_dtype dtype, stream s);
// x [..., M, K] times the packed matrix: transpose (w [N, K packed]) gives x * w^T, otherwise
// w is [K, N packed] and the result x * w. Leading axes of x and w broadcast.
int quantized_matmul(array* res, array x, array w, array scales, array biases, bool transpose,
                     optional_int group_size, optional_int bits, const char* mode, stream s);
// fast_swiglu_halves(quantized_matmul(x, w, scales, biases, true, ...)) for a packed weight w
// [2 * H, K packed] of gate rows then as many up rows, bit for bit: [..., H]. With few rows of
// 16-bit x one parallel job forms each gate output with its up output and writes their swiglu.
int fast_quantized_swiglu(array* res, array x, array w, array scales, array biases, optional_int group_size,
                          optional_int bits, const char* mode, stream s);
// fast_quantized_swiglu with fast_geglu in place of fast_swiglu: the tanh-GELU gate of the
// stacked product's gate half times its up half, bit for bit.
int fast_quantized_geglu(array* res, array x, array w, array scales, array biases, optional_int group_size,
                         optional_int bits, const char* mode, stream s);
// The weight formats of the quantized products, as the mode texts "affine", "mxfp4", "mxfp8" and
// "nvfp4" name them.
enum class WeightFormat : uint8_t { Affine, Mxfp4, Mxfp8, Nvfp4 };
// A packed weight as the fused products take it: codes, scales and (affine only) biases, in
// one format; absent group size and bits take the format's defaults.
struct QuantizedWeight {
  array w{nullptr}, scales{nullptr}, biases{nullptr};
  WeightFormat format = WeightFormat::Affine;
  optional_int group_size{0, false}, bits{0, false};
};
// How the fused products lay out a stacked q, k and v output as heads: the head counts and
// size, the q and k norms (empty handles: none) and the rotation, as fast_qkv_heads takes them.
struct QkvHeadsLayout {
  int q_heads = 0, kv_heads = 0, head_dim = 0;
  array q_weight{nullptr}, k_weight{nullptr};
  float eps = 0.0f;
  int dims = 0;
  bool traditional = false;
  optional_float base{0.0f, false};
  float scale = 1.0f;
  int offset = 0;
  array freqs{nullptr};
};
// fast_qkv_heads(quantized_matmul(x, w, scales, biases, true, ...), ...) for a packed stacked q,
// k and v weight, bit for bit. With few rows of 16-bit x one parallel job forms the product and
// each head is normed, rotated and laid out by the piece that completes its rows.
int fast_quantized_qkv_heads(array* q, array* k, array* v, array x, const QuantizedWeight& w,
                             const QkvHeadsLayout& heads, stream s);
// fast_quantized_qkv_heads for x [B, L, K] whose keys and values go into the caches k_cache and
// v_cache [B, kv_heads, capacity, head_dim] at rows [position, position + L) instead of fresh
// arrays. The cache handles are taken and replaced by the written caches: a cache is written in
// place when its handle is the only reference to it and nothing else shares its buffer, into a
// copy otherwise (other handles keep what they held). k_seen and v_seen are rows
// [0, position + L) of the written caches. On failure nothing is replaced.
int fast_quantized_qkv_heads_into(array* q, array* k_cache, array* v_cache, array* k_seen, array* v_seen, array x,
                                  const QuantizedWeight& w, const QkvHeadsLayout& heads, int position, stream s);
// Products with matrices picked per batch entry: w, scales and biases carry leading expert
// axes; rhs_indices (integer) pick the expert and lhs_indices (or x's own batch when empty)
// the x matrix of each output entry; both index shapes broadcast together into the output's
// batch shape. sorted_indices is a hint only.
int gather_qmm(array* res, array x, array w, array scales, array biases, array lhs_indices, array rhs_indices,
               bool transpose, optional_int group_size, optional_int bits, const char* mode, bool sorted_indices,
               stream s);

}  // namespace tessel::tcr
