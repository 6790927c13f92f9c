// The one place the layers reach the runtime's quantized operations.

#include "tessel/models/layers/linear.h"

namespace tessel::models::layers {
namespace {

// The runtime does not offer the quantized product and dequantization yet; say so plainly
// instead of computing something else.
Error unavailable(const char* op) {
  return Error::mlx(std::string(op) + ": quantized operations are not available in this tensor runtime");
}

}  // namespace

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

Result<mlx::Array> QuantizedMatrix::matmul_transposed(const mlx::Array&, mlx::Device) const {
  return common::fail(unavailable("quantized_matmul"));
}

Result<mlx::Array> QuantizedMatrix::dequantized_rows(const mlx::Array& ids, mlx::Device device) const {
  mlx::Array rows = TRY(weight.take(ids, 0, device));
  mlx::Array row_scales = TRY(scales.take(ids, 0, device));
  std::optional<mlx::Array> row_biases;
  if (biases) row_biases = TRY(biases->take(ids, 0, device));
  return common::fail(unavailable("dequantize"));
}

}  // namespace tessel::models::layers
