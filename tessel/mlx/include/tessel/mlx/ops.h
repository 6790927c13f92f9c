#pragma once
// Tensor operations: free functions over borrowed arrays, each returning a new array. The
// device is the last argument and selects a fresh default stream for the one call; a runtime
// failure is Error::Mlx "{status name}: {runtime message}". Broadcasting follows numpy rules;
// type promotion follows the runtime (an f32 scalar array widens bf16 and f16 operands).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::mlx::ops {

namespace arith {
Result<Array> add(const Array& a, const Array& b, Device device);
Result<Array> subtract(const Array& a, const Array& b, Device device);
Result<Array> multiply(const Array& a, const Array& b, Device device);
// Float division (integers give f32).
Result<Array> divide(const Array& a, const Array& b, Device device);
// Division rounded toward negative infinity.
Result<Array> floor_divide(const Array& a, const Array& b, Device device);
// Boolean array of a >= b.
Result<Array> greater_equal(const Array& a, const Array& b, Device device);
// x where condition is true, else y.
Result<Array> where_cond(const Array& condition, const Array& x, const Array& y, Device device);
// a clamped to [low, high].
Result<Array> clip(const Array& a, const Array& low, const Array& high, Device device);
Result<Array> exp(const Array& a, Device device);
Result<Array> sqrt(const Array& a, Device device);
Result<Array> log1p(const Array& a, Device device);
// 1 / (1 + exp(-a))
Result<Array> sigmoid(const Array& a, Device device);
Result<Array> negative(const Array& a, Device device);
// A new axis of size 1 at axis.
Result<Array> expand_dims(const Array& a, int32_t axis, Device device);
Result<Array> broadcast_to(const Array& a, const std::vector<int32_t>& shape, Device device);
// The arrays joined along axis.
Result<Array> concatenate(const std::vector<const Array*>& arrays, int32_t axis, Device device);
// Sum over axis, which is removed.
Result<Array> sum_axis(const Array& a, int32_t axis, Device device);
// Sum over axis, kept with size 1.
Result<Array> sum_axis_keepdims(const Array& a, int32_t axis, Device device);
// Maximum over the last axis, which is removed.
Result<Array> max_axis(const Array& a, Device device);
// U32 index of the first largest value along axis, which is removed.
Result<Array> argmax(const Array& a, int32_t axis, Device device);
// U32 ascending sort order along the last axis.
Result<Array> argsort(const Array& a, Device device);
// U32 order along the last axis with the kth entry in its sorted place, smaller ones before
// and larger ones after it (a negative kth counts from the end).
Result<Array> argpartition(const Array& a, int32_t kth, Device device);
// a's entries at per-row indices along the last axis.
Result<Array> take_along_axis(const Array& a, const Array& indices, Device device);
Result<Array> zeros(const std::vector<int32_t>& shape, Dtype dtype, Device device);
// A 0-dimensional F32 array; never fails.
Array scalar_f32(float value);
}  // namespace arith

namespace shape {
Result<Array> maximum(const Array& a, const Array& b, Device device);
// cos and sin always run on the GPU stream.
Result<Array> cos(const Array& a);
Result<Array> sin(const Array& a);
// a with entries above diagonal k of the last two axes set to zero.
Result<Array> tril(const Array& a, int32_t k, Device device);
// input [N, L, C_in], weight [C_out, K, C_in / groups] -> [N, L_out, C_out].
Result<Array> conv1d(const Array& input, const Array& weight, int32_t stride, int32_t padding, int32_t dilation,
                     int32_t groups, Device device);
// input [N, H, W, C_in], weight [C_out, kH, kW, C_in]; stride 2, no padding, dilation 1, one group.
Result<Array> conv2d(const Array& input, const Array& weight, Device device);
// Transposed 1-D convolution: input [N, L, C_in], weight [C_out, K, C_in / groups].
Result<Array> conv_transpose1d(const Array& input, const Array& weight, int32_t stride, int32_t padding,
                               int32_t dilation, int32_t output_padding, int32_t groups, Device device);
// a extended on the given axes by low and high widths, filled with 0.0 in a's type.
Result<Array> pad(const Array& a, const std::vector<int32_t>& axes, const std::vector<int32_t>& low,
                  const std::vector<int32_t>& high, Device device);
}  // namespace shape

namespace activation {
Result<Array> tanh(const Array& a, Device device);
// Softmax over the last axis.
Result<Array> softmax(const Array& a, Device device);
// Softmax over the last axis in full precision.
Result<Array> softmax_precise(const Array& a, Device device);
// a * sigmoid(a)
Result<Array> silu(const Array& a, Device device);
// 0.5 * x * (1 + erf(x / sqrt(2)))
Result<Array> gelu(const Array& x, Device device);
// 0.5 * x * (1 + tanh(x * (0.7978846 + 0.0356774 * x^2)))
Result<Array> gelu_tanh(const Array& x, Device device);
}  // namespace activation

namespace matmul {
// Matrix product over the last two axes, leading axes broadcast.
Result<Array> matmul(const Array& a, const Array& b, Device device);
// matmul(x, transpose(w)) for each weight w [N_i, K], side by side along the last axis: each
// block has the bits of its own product, and the products run as one job where they can.
Result<Array> stacked_linear(const Array& x, const std::vector<const Array*>& weights, Device device);

// A float matrix in the affine quantized form: U32 packed codes [..., rows, cols * bits / 32]
// (each row's codes a little-endian bit stream), scales and biases [..., rows, cols / group_size]
// in w's type.
struct Quantized {
  Array codes;
  Array scales;
  std::optional<Array> biases;
};
// w quantized in mode "affine" with the given group size (32, 64, 128) and bits (2 to 8).
Result<Quantized> quantize(const Array& w, int32_t group_size, int32_t bits, Device device);
// The float matrix of a packed one in mode "affine", "mxfp4", "mxfp8" or "nvfp4" (biases only
// with "affine").
Result<Array> dequantize(const Array& w, const Array& scales, const Array* biases, int32_t group_size, int32_t bits,
                         std::string_view mode, Device device);
// x times the packed matrix: with transpose, w is [N, K packed] and the result x * w^T;
// otherwise w is [K, N packed] and the result x * w.
Result<Array> quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array* biases,
                               int32_t group_size, int32_t bits, std::string_view mode, bool transpose,
                               Device device);
// x times the transposed packed matrices [E, N, K packed] picked by rhs_indices: the result has
// the batch shape of x's leading axes broadcast with the indices, then [M, N].
Result<Array> gather_qmm(const Array& x, const Array& w, const Array& scales, const Array* biases,
                         const Array& rhs_indices, int32_t group_size, int32_t bits, std::string_view mode,
                         bool sorted_indices, Device device);
}  // namespace matmul

}  // namespace tessel::mlx::ops
