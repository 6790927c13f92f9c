#pragma once
// The nearest codebook level of the iso and rotor CPU codecs: the lowest index with the smallest
// |level − y|, as a scan upwards that moves only to a strictly nearer level picks it. The scan is
// done on three candidates around the count of midpoint boundaries below y: distances grow by a
// level gap away from y's neighbours, so the nearest level is always among them, and the
// candidates in ascending order under the same strict rule give the same index as the full scan
// (a NaN keeps index 0 both ways). Far outside the codebook the distances round to ties, which
// the full scan settles (the codecs' scaled values never get there). Away from every boundary by
// more than kNear (far above the rounding of a distance or a midpoint, about 3e-7 here) the
// boundary count is the nearest level itself and needs no check.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant::codec {

// Eight values side by side.
using Lanes8 = float __attribute__((vector_size(32)));
using LaneInts8 = int32_t __attribute__((vector_size(32)));

inline constexpr float kNear = 1e-5f;

struct NearestLevels {
  std::span<const float> levels;
  float bounds[15] = {};
  int n_bounds = 0;

  explicit NearestLevels(std::span<const float> codebook) : levels(codebook) {
    const std::vector<float> b = turbo_boundaries(codebook);
    n_bounds = static_cast<int>(b.size());
    for (int i = 0; i < n_bounds && i < 15; ++i) bounds[i] = b[i];
  }

  uint32_t refine(float y, int32_t idx) const {
    const int32_t last = static_cast<int32_t>(levels.size()) - 1;
    int32_t from = idx > 0 ? idx - 1 : 0, to = idx + 1 < last ? idx + 1 : last;
    if (!(std::fabs(y) <= 4.0f * std::fabs(levels[last]))) {  // NaN, infinities, far values
      from = 0;
      to = last;
    }
    int32_t best = from;
    float best_d = std::fabs(levels[from] - y);
    for (int32_t i = from + 1; i <= to; ++i) {
      const float d = std::fabs(levels[i] - y);
      if (d < best_d) {
        best_d = d;
        best = i;
      }
    }
    return static_cast<uint32_t>(best);
  }

  uint32_t one(float y) const {
    int32_t idx = 0;
    for (int b = 0; b < n_bounds; ++b) idx += y > bounds[b] ? 1 : 0;
    return refine(y, idx);
  }

  // Eight values at once; out[k] the index of y[k].
  void eight(const Lanes8& y, uint32_t* out) const {
    const float far = 4.0f * std::fabs(levels.back());
    const Lanes8 magnitude = y < 0.0f ? -y : y;
    LaneInts8 idx = {};
    LaneInts8 check = ~(magnitude <= far);
    for (int b = 0; b < n_bounds; ++b) {
      idx -= y > bounds[b];
      const Lanes8 gap = y - bounds[b];
      check |= (gap < 0.0f ? -gap : gap) < kNear;
    }
    // An exact zero sits on the middle boundary of a symmetric codebook, where its two
    // distances are equal and the tie's lower index is the count: the rotor codec's zero slots
    // need no check.
    check &= y != 0.0f;
    for (int k = 0; k < 8; ++k) out[k] = check[k] ? refine(y[k], idx[k]) : static_cast<uint32_t>(idx[k]);
  }
};

}  // namespace tessel::kv_quant::codec
