// The one place the layers reach the runtime's quantized operations.

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/quant.h"

namespace tessel::models::layers {

// Copies the settings and clones the arrays one at a time; the first failure returns its error and
// drops the partial copy. Missing biases stay missing.
Result<QuantizedMatrix> QuantizedMatrix::try_clone() const {
  QuantizedMatrix out;
  out.mode = mode;
  out.group_size = group_size;
  out.bits = bits;
  out.weight = TRY(weight.try_clone());
  out.scales = TRY(scales.try_clone());
  if (biases) out.biases = TRY(biases->try_clone());
  return out;
}

Result<mlx::Array> QuantizedMatrix::matmul_transposed(const mlx::Array& x, mlx::Device device) const {
  // The true asks for the product with the transposed matrix, so x [..., in] meets rows stored
  // [out, in]. Missing biases go in as a null pointer.
  return mlx::ops::matmul::quantized_matmul(x, weight, scales, biases ? &*biases : nullptr, group_size, bits,
                                            quant_mode_text(mode), true, device);
}

// Product and gated activation in one call, for a weight that stacks the gate rows and then as
// many up rows. This method does not check that layout; stacked_gated compares the row count
// before calling.
Result<mlx::Array> QuantizedMatrix::matmul_transposed_swiglu(const mlx::Array& x, mlx::Device device) const {
  return mlx::fast_ops::quantized_swiglu(x, weight, scales, biases ? &*biases : nullptr, group_size, bits,
                                         quant_mode_text(mode), device);
}

// The same joined call for GeluTanh layers, with the same layout expected of the weight.
Result<mlx::Array> QuantizedMatrix::matmul_transposed_geglu(const mlx::Array& x, mlx::Device device) const {
  return mlx::fast_ops::quantized_geglu(x, weight, scales, biases ? &*biases : nullptr, group_size, bits,
                                        quant_mode_text(mode), device);
}

Result<mlx::Array> QuantizedMatrix::dequantized_rows(const mlx::Array& ids, mlx::Device device) const {
  // Gathering the packed rows first keeps the work to the rows asked for.
  mlx::Array rows = TRY(weight.take(ids, 0, device));
  // Scales and biases are stored by weight row, so the same ids must pick them, or codes would be
  // decoded with another row's scale.
  mlx::Array row_scales = TRY(scales.take(ids, 0, device));
  std::optional<mlx::Array> row_biases;
  if (biases) row_biases = TRY(biases->take(ids, 0, device));
  return mlx::ops::matmul::dequantize(rows, row_scales, row_biases ? &*row_biases : nullptr, group_size, bits,
                                      quant_mode_text(mode), device);
}

}  // namespace tessel::models::layers
