#pragma once
// A shape as the attention paths' messages print it: "[8, 1, 128]".

#include <cstdint>
#include <span>
#include <string>

namespace tessel::kv_quant {

inline std::string shape_text(std::span<const int32_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace tessel::kv_quant
