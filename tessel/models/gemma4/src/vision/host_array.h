#pragma once
// Host vectors the encoders build (patch matrices, index lists, rotary tables) as arrays.

#include <cstdint>
#include <span>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::gemma4::vision {

template <typename T>
Result<mlx::Array> host_array(const std::vector<T>& values, const std::vector<int32_t>& shape, mlx::Dtype dtype) {
  return mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T)), shape,
      dtype);
}

}  // namespace tessel::models::gemma4::vision
