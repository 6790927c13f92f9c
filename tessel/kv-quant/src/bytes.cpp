#include "tessel/kv-quant/bytes.h"

#include <algorithm>

namespace tessel::kv_quant {

uint64_t array_bytes(const mlx::Array& array) {
  const uint64_t element = mlx::dtype_size(array.dtype());
  if (array.is_empty_handle()) return element;
  return static_cast<uint64_t>(array.size()) * element;
}

uint64_t filled_seq_bytes(const mlx::Array& array, uint64_t filled) {
  const auto shape = array.shape();
  if (shape.size() != 4) return array_bytes(array);
  const uint64_t rows = std::min<uint64_t>(static_cast<uint64_t>(shape[2]), filled);
  return uint64_t(shape[0]) * uint64_t(shape[1]) * uint64_t(shape[3]) * rows * mlx::dtype_size(array.dtype());
}

}  // namespace tessel::kv_quant
