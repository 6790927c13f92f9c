#pragma once
// Small text forms the kv-calibrate recipes share.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tessel/mlx/dtype.h"

namespace tessel::commands::calibration_text {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// {:.1}
inline std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// [1, 32, 1, 128]
inline std::string shape_list(const std::vector<int32_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The runtime type's name as the recipes' messages give it: "U8" stands for every type the
// recipes have no name of their own for.
inline const char* dtype_name(mlx::Dtype dtype) {
  switch (dtype) {
    case mlx::Dtype::Bf16:
      return "Bf16";
    case mlx::Dtype::F16:
      return "F16";
    case mlx::Dtype::F32:
      return "F32";
    case mlx::Dtype::U32:
      return "U32";
    case mlx::Dtype::I32:
      return "I32";
    default:
      return "U8";
  }
}

}  // namespace tessel::commands::calibration_text
