#pragma once
// Byte counting of cache arrays.

#include <cstdint>

#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// Bytes of all elements (element size 4 for 32-bit types, 2 for 16-bit, 1 otherwise); one
// element for a 0-dimensional array or an empty handle.
uint64_t array_bytes(const mlx::Array& array);
// The bytes of a [B, H, S, D] array counting only its first `filled` positions on axis 2;
// arrays of any other rank count in full.
uint64_t filled_seq_bytes(const mlx::Array& array, uint64_t filled);

}  // namespace tessel::kv_quant
