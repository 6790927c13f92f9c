#include "tessel/kv-quant/seq_layout.h"

#include <cstring>

namespace tessel::kv_quant {
namespace {

// Swaps the axes of sizes x and y in [b, x, y, d]. A shape that asks for more values than the
// input holds is a caller error; the copy then stops short rather than reading past the input.
std::vector<float> swap_middle_axes(std::span<const float> data, int32_t b, int32_t x, int32_t y, int32_t d) {
  if (b <= 0 || x <= 0 || y <= 0 || d <= 0) return {};
  const size_t row = static_cast<size_t>(d);
  const size_t total = static_cast<size_t>(b) * static_cast<size_t>(x) * static_cast<size_t>(y) * row;
  std::vector<float> out(total, 0.0f);
  for (int32_t i = 0; i < b; ++i)
    for (int32_t j = 0; j < x; ++j)
      for (int32_t k = 0; k < y; ++k) {
        const size_t from = ((static_cast<size_t>(i) * x + j) * y + k) * row;
        const size_t to = ((static_cast<size_t>(i) * y + k) * x + j) * row;
        if (from + row > data.size()) return out;
        std::memcpy(out.data() + to, data.data() + from, row * sizeof(float));
      }
  return out;
}

}  // namespace

std::vector<float> transpose_heads_seq(std::span<const float> data, int32_t b, int32_t h, int32_t s, int32_t d) {
  return swap_middle_axes(data, b, h, s, d);
}

std::vector<float> transpose_seq_heads(std::span<const float> data, int32_t b, int32_t s, int32_t h, int32_t d) {
  return swap_middle_axes(data, b, s, h, d);
}

}  // namespace tessel::kv_quant
