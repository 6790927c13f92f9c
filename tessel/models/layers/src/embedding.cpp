/*
 * Reads token rows from a table and multiplies by the same table's transpose, picking the dense or
 * the quantized route by the variant held.
 */
#include "tessel/models/layers/embedding.h"

#include "tessel/mlx/ops.h"

namespace tessel::models::layers {

Result<mlx::Array> Embedding::forward(const mlx::Array& ids, mlx::Device device) const {
  if (const auto* dense = std::get_if<Dense>(&kind)) return dense->table.take(ids, 0, device);
  // Rows from a quantized table leave as bf16; dense rows keep the table's own type.
  mlx::Array rows = TRY(std::get<Quantized>(kind).dequantized_rows(ids, device));
  if (rows.dtype() == mlx::Dtype::Bf16) return rows;
  return rows.astype(mlx::Dtype::Bf16, device);
}

Result<mlx::Array> Embedding::as_linear(const mlx::Array& h, mlx::Device device) const {
  if (const auto* q = std::get_if<Quantized>(&kind)) return q->matmul_transposed(h, device);
  mlx::Array table_t = TRY(std::get<Dense>(kind).table.transpose({1, 0}, device));
  return mlx::ops::matmul::matmul(h, table_t, device);
}

}  // namespace tessel::models::layers
