#include "store_chunk.h"

#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/seq_layout.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

Result<void> check_chunk(const char* store, const Shape4& store_shape, const StoreChunk& chunk) {
  const Shape4& s = chunk.shape;
  if (s[0] == store_shape[0] && s[1] == store_shape[1] && s[3] == store_shape[3] && s[2] >= 0) return {};
  return common::fail(Error::quant(std::string(store) + "::append: chunk shape " + shape_list(s) +
                                   " does not fit the store's rows " + shape_list(store_shape)));
}

Result<std::vector<float>> chunk_seq_major(const char* store, const StoreChunk& chunk) {
  const Shape4& s = chunk.shape;
  const size_t want = static_cast<size_t>(row_width(s)) * static_cast<size_t>(s[2]);
  std::vector<float> converted;
  std::span<const float> host = chunk.host;
  if (host.empty() && chunk.array != nullptr && want > 0) {
    converted = TRY(array_to_f32_vec(*chunk.array, mlx::Device::Cpu));
    host = converted;
  }
  if (host.size() != want)
    return common::fail(Error::quant(std::string(store) + "::append: host values hold " + std::to_string(host.size()) +
                                     " values, the chunk " + shape_list(s) + " needs " + std::to_string(want)));
  return transpose_heads_seq(host, s[0], s[1], s[2], s[3]);
}

Result<mlx::Array> chunk_array_seq_major(const char* store, const StoreChunk& chunk) {
  if (chunk.array == nullptr)
    return common::fail(Error::quant(std::string(store) + "::append: the kernel path needs the chunk's array"));
  const mlx::Array t = TRY(chunk.array->transpose({0, 2, 1, 3}, mlx::Device::Gpu));
  // The kernels read f32: converting while reordering makes one pass over the chunk, not two.
  if (t.dtype() != mlx::Dtype::F32) return t.astype(mlx::Dtype::F32, mlx::Device::Gpu);
  return t.contiguous();
}

std::vector<float> to_head_major(const std::vector<float>& seq_major, const Shape4& shape) {
  return transpose_seq_heads(seq_major, shape[0], shape[2], shape[1], shape[3]);
}

Shape4 shape_of(const mlx::Array& a) {
  const auto s = a.shape();
  return {s[0], s[1], s[2], s[3]};
}

Result<mlx::Array> array_to_head_major(const mlx::Array& seq_major) {
  // A view, not a copy: every reader of a decoded store (attention reads rows with any stride)
  // takes it as it is, and copying a whole store's decode each step would double its traffic.
  return seq_major.transpose({0, 2, 1, 3}, mlx::Device::Gpu);
}

}  // namespace tessel::kv_quant
