#pragma once
// Linear layers without bias: a dense weight, or packed codes in one of the runtime's
// quantized formats that are multiplied without ever being dequantized.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <variant>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/quant.h"

namespace tessel::models::layers {

// A quantized matrix in the runtime's layout: packed codes [rows, cols * bits / 32] (U32),
// scales and, for affine, biases [rows, cols / group_size].
struct QuantizedMatrix {
  QuantMode mode = QuantMode::Affine;
  int32_t group_size = 0;
  int32_t bits = 0;
  mlx::Array weight;
  mlx::Array scales;
  std::optional<mlx::Array> biases;

  // New handles on the same arrays.
  Result<QuantizedMatrix> try_clone() const;
  // x times the transposed matrix through the runtime's quantized product.
  Result<mlx::Array> matmul_transposed(const mlx::Array& x, mlx::Device device) const;
  // swiglu of the two halves of matmul_transposed(x) (gate rows first), in one runtime call.
  Result<mlx::Array> matmul_transposed_swiglu(const mlx::Array& x, mlx::Device device) const;
  // geglu of the two halves of matmul_transposed(x) (gate rows first), in one runtime call.
  Result<mlx::Array> matmul_transposed_geglu(const mlx::Array& x, mlx::Device device) const;
  // The rows at the ids, gathered packed and only then dequantized: [ids..., cols].
  Result<mlx::Array> dequantized_rows(const mlx::Array& ids, mlx::Device device) const;
};

// The learned input rotation of a rotation-quantized layer: per-channel scales, then `krot`
// steps of pairwise (Givens) rotations inside groups of `group_size` channels.
struct ParoRotation {
  mlx::Array packed_pairs;    // I32 [krot, in / 2]: a slot's two channels (in-group), low and high 16 bits
  mlx::Array cos_theta;       // F16 [krot, in / 2]
  mlx::Array sin_theta;       // F16 [krot, in / 2]
  mlx::Array channel_scales;  // F16 [1, in]
  uint32_t krot = 0;
  uint32_t group_size = 0;

  Result<ParoRotation> try_clone() const;
};

struct Linear {
  struct Dense {
    mlx::Array weight;  // [out, in]; a bank of experts: [experts, out, in]
  };
  using Quantized = QuantizedMatrix;
  // Rotation-quantized: the rows are rotated, then multiplied by the 4-bit affine matrix.
  struct Paro {
    QuantizedMatrix matrix;
    ParoRotation rotation;
  };

  std::variant<Dense, Quantized, Paro> kind;

  static Linear dense(mlx::Array weight) { return Linear{Dense{std::move(weight)}}; }
  static Linear quantized(QuantizedMatrix matrix) { return Linear{std::move(matrix)}; }
  static Linear paro(QuantizedMatrix matrix, ParoRotation rotation) {
    return Linear{Paro{std::move(matrix), std::move(rotation)}};
  }

  bool is_quantized() const { return std::holds_alternative<Quantized>(kind); }

  // x [..., in] -> [..., out].
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
  // A second layer sharing every array of this one (nothing copied).
  Result<Linear> try_clone() const;
};

// Dense projections of one input stacked into one product: their weights become the rows of one
// matrix, in order, and each part becomes a view of its own rows, so the weights are held once.
// Nothing (the parts untouched) unless all are 2-D dense weights of one element type and input
// width. Each output comes out exactly as from its own product; a decode step runs one parallel
// job and converts its input once instead of once per part.
Result<std::optional<Linear>> stack_dense_rows(std::initializer_list<Linear*> parts);

// The same for quantized projections: codes, scales and biases stacked, each part a view of its
// own rows. Nothing unless all are 2-D in one mode, group size and bit width, of one input
// width and scale type, with biases on all or none.
Result<std::optional<Linear>> stack_quantized_rows(std::initializer_list<Linear*> parts);

// stack_dense_rows or stack_quantized_rows by the first part's kind.
Result<std::optional<Linear>> stack_rows(std::initializer_list<Linear*> parts);

// The output [b, l, ...] of a stacked q, k and v product cut into its three runs of heads
// [b, l, heads, head_dim], as views.
Result<std::array<mlx::Array, 3>> split_stacked_heads(const mlx::Array& qkv, int32_t b, int32_t l, int32_t q_heads,
                                                      int32_t kv_heads, int32_t head_dim, mlx::Device device);

}  // namespace tessel::models::layers
