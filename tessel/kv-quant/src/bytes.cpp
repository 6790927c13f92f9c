/*
 * Works out how many bytes a cache array takes, whole or up to its filled rows, and copies an
 * array's values out as host floats.
 */
#include "tessel/kv-quant/bytes.h"

#include <algorithm>
#include <cstring>

namespace tessel::kv_quant {

uint64_t array_bytes(const mlx::Array& array) {
  const uint64_t element = mlx::dtype_size(array.dtype());
  // An empty handle counts as one element, not as zero bytes.
  if (array.is_empty_handle()) return element;
  return static_cast<uint64_t>(array.size()) * element;
}

// A bf16 array of shape [1, 8, 256, 64] with 100 rows filled counts 1 * 8 * 64 * 100 * 2 = 102400
// bytes; a filled count past shape[2] is cut to it.
uint64_t filled_seq_bytes(const mlx::Array& array, uint64_t filled) {
  const auto shape = array.shape();
  if (shape.size() != 4) return array_bytes(array);
  const uint64_t rows = std::min<uint64_t>(static_cast<uint64_t>(shape[2]), filled);
  return uint64_t(shape[0]) * uint64_t(shape[1]) * uint64_t(shape[3]) * rows * mlx::dtype_size(array.dtype());
}

Result<std::vector<float>> array_to_f32_vec(const mlx::Array& array, mlx::Device device) {
  mlx::Array f32 = array.dtype() == mlx::Dtype::F32 ? TRY(array.try_clone()) : TRY(array.astype(mlx::Dtype::F32, device));
  // Arrays are lazy, so the values are computed here, before their bytes are read.
  TRY_VOID(f32.eval());
  std::vector<uint8_t> bytes = TRY(f32.to_bytes());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace tessel::kv_quant
