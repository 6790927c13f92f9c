#pragma once
// Pieces the embedding model's files share: host vectors as arrays, a linear layer read with
// its optional bias, and the bracketed list form of shapes and sizes in log fields and errors.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/load_util/shard_tensors.h"

namespace tessel::models::jina_v4 {

// A host vector as an array of the shape (its bytes as they lie in memory).
template <typename T>
Result<mlx::Array> host_array(const std::vector<T>& values, const std::vector<int32_t>& shape, mlx::Dtype dtype) {
  return mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T)), shape,
      dtype);
}

// "[a, b, c]".
template <typename T>
std::string bracketed(std::span<const T> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// "{prefix}.weight" and, when some shard lists it, "{prefix}.bias": as stored, or in f32.
struct WeightAndBias {
  mlx::Array weight;
  std::optional<mlx::Array> bias;
};
inline Result<WeightAndBias> load_weight_and_bias(ShardTensors& st, const std::string& prefix, std::string_view what,
                                                  bool f32) {
  auto load = [&](const std::string& name) { return f32 ? st.load_f32(name, what) : st.load_raw(name, what); };
  WeightAndBias out{TRY(load(prefix + ".weight")), std::nullopt};
  if (st.has(prefix + ".bias")) out.bias = TRY(load(prefix + ".bias"));
  return out;
}

}  // namespace tessel::models::jina_v4
