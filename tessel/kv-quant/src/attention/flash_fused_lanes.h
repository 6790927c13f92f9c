#pragma once
// The pieces of the fused split-K tile's row kernels that read the same at every vector width,
// over tessel/simd: the row sums reduced a vector at a time and the chunks of a row's block words
// and scales. In the width's own inline namespace, so each width's forms keep apart.

#include <cstdint>

#include "simd_width.h"
#include "tessel/simd/vec.h"

namespace tessel::kv_quant::flash_kernels::fused {
inline namespace TESSEL_KV_WIDTH {

// Row sums waiting to be reduced kLanes at a time: one transposing tree of adds gives all their
// totals in a vector, where reducing each alone costs a whole tree per row.
class Sums {
 public:
  void push(simd::V v, float* dst, float norm) {
    v_[count_] = v;
    dst_[count_] = dst;
    norm_[count_] = norm;
    if (++count_ == simd::kLanes) flush();
  }
  void flush() {
    if (count_ == 0) return;
    for (int i = count_; i < simd::kLanes; ++i) {
      v_[i] = simd::zero();
      norm_[i] = 0.0f;
    }
    alignas(64) float out[simd::kLanes];
    simd::store(out, simd::mul(simd::lane_sums(v_), simd::load(norm_)));
    for (int i = 0; i < count_; ++i) *dst_[i] = out[i];
    count_ = 0;
  }

 private:
  simd::V v_[simd::kLanes];
  float* dst_[simd::kLanes];
  float norm_[simd::kLanes];
  int count_ = 0;
};

// One chunk of kLanes blocks' words and scales; past the row's blocks the lanes read as zero and
// nothing past the row is touched.
struct Chunk {
  simd::VU words;
  simd::V scales;
};
inline Chunk chunk_at(const uint32_t* w, const float* s, int32_t g0, int32_t groups) {
  if (g0 + simd::kLanes <= groups) return {simd::load_u32(w + g0), simd::load(s + g0)};
  return {simd::load_u32_n(w + g0, groups - g0), simd::load_n(s + g0, groups - g0)};
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::flash_kernels::fused
