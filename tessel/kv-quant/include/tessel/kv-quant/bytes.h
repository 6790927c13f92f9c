#pragma once
// Byte counting of cache arrays, and their host copies.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// Bytes of all elements (element size 4 for 32-bit types, 2 for 16-bit, 1 otherwise); one
// element for a 0-dimensional array or an empty handle.
uint64_t array_bytes(const mlx::Array& array);
// The bytes of a [B, H, S, D] array counting only its first `filled` positions on axis 2;
// arrays of any other rank count in full.
uint64_t filled_seq_bytes(const mlx::Array& array, uint64_t filled);
// An array's elements as 32-bit floats on the host (converted on device when not F32).
Result<std::vector<float>> array_to_f32_vec(const mlx::Array& array, mlx::Device device);

}  // namespace tessel::kv_quant
