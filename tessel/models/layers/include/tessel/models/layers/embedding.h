#pragma once
// Token embedding tables, dense or quantized, that can also serve as a tied output head.

#include <variant>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/linear.h"

namespace tessel::models::layers {

struct Embedding {
  struct Dense {
    mlx::Array table;  // [vocabulary, hidden]
  };
  using Quantized = QuantizedMatrix;  // [vocabulary, hidden] as packed codes

  std::variant<Dense, Quantized> kind;

  static Embedding dense(mlx::Array table) { return Embedding{Dense{std::move(table)}}; }
  static Embedding quantized(QuantizedMatrix matrix) { return Embedding{std::move(matrix)}; }

  bool is_quantized() const { return std::holds_alternative<Quantized>(kind); }

  // The rows of the ids: [ids..., hidden]. A dense table keeps its element type; a quantized
  // one dequantizes only the gathered rows and answers in Bf16.
  Result<mlx::Array> forward(const mlx::Array& ids, mlx::Device device) const;
  // The logits of a tied output head: h [..., hidden] -> [..., vocabulary].
  Result<mlx::Array> as_linear(const mlx::Array& h, mlx::Device device) const;
};

}  // namespace tessel::models::layers
