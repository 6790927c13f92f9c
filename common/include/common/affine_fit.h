#pragma once
// The grid affine quantization puts over one group of values: codes 0..levels stand for
// bias + code * scale. The edge of larger magnitude is represented exactly (code 0 is the bias),
// so a group of equal values decodes back to that value.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace common::affine {

struct GroupGrid {
  float scale;
  float bias;
};

// The grid of values[0..count) for codes 0..levels; NaN values are passed over.
inline GroupGrid fit_group(const float* values, size_t count, float levels) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < count; ++i) {
    if (std::isnan(values[i])) continue;
    lo = std::min(lo, values[i]);
    hi = std::max(hi, values[i]);
  }
  float scale = std::max((hi - lo) / levels, 1e-7f);
  float edge;
  if (std::fabs(lo) > std::fabs(hi)) {
    edge = lo;
  } else {
    scale = -scale;
    edge = hi;
  }
  const float q0 = std::round(edge / scale);
  if (q0 != 0.0f) return {edge / q0, edge};
  return {scale, 0.0f};
}

// The nearest code of value on the grid, held to 0..levels; NaN gives 0.
inline uint32_t code_on(const GroupGrid& grid, float value, float levels) {
  const float q = std::round((value - grid.bias) / grid.scale);
  if (!(q >= 0.0f)) return 0;
  if (q > levels) return static_cast<uint32_t>(levels);
  return static_cast<uint32_t>(q);
}

}  // namespace common::affine
