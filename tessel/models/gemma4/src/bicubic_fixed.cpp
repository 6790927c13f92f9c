// The fixed-point bicubic resize. Weights carry `bits` fractional bits (22 for this
// preprocessor); every output sample is a short integer dot product plus one half, shifted
// right by `bits` and clamped. The sums fit in 32 bits whenever a row's |w| add up to less than
// 2 (255 x 2 x 2^22 < 2^31), which normalised cubic weights (about 1.1) always do; a heavier row
// takes the 64-bit loop.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tessel/models/gemma4/preprocessor.h"

namespace tessel::models::gemma4 {
namespace {

// One axis of the resize, flattened from per-output weight rows into a single array. Output i
// reads input samples start[i] to start[i] + count[i] - 1, with its weights at i * stride. Shorter
// rows are padded with zeros that the passes never reach, because they stop at count[i].
struct FixedTaps {
  std::vector<uint32_t> start;
  std::vector<uint32_t> count;
  std::vector<int32_t> weights;  // `stride` per output
  size_t stride = 0;
  bool narrow = true;  // every dot product fits in 32 bits
  int shift = 22;
  int64_t half = int64_t{1} << 21;
};

FixedTaps fixed_taps(uint64_t in_size, uint64_t out_size, int bits) {
  const image::AxisCoeffs c = precompute_coeffs(in_size, out_size);
  const std::vector<std::vector<int32_t>> q = quantize_coeffs_bits(c.weights, bits);
  FixedTaps t;
  t.shift = bits;
  t.half = int64_t{1} << (bits - 1);
  // The longest row sets the stride, so a row is found by multiplication alone.
  for (const auto& row : q) t.stride = std::max(t.stride, row.size());
  t.weights.assign(out_size * t.stride, 0);
  for (uint64_t i = 0; i < out_size; ++i) {
    t.start.push_back(static_cast<uint32_t>(c.bounds[i].first));
    // Taking the smaller length keeps the copy inside both the bounds and the weight row.
    const size_t n = std::min<size_t>(c.bounds[i].second, q[i].size());
    t.count.push_back(static_cast<uint32_t>(n));
    int64_t magnitude = 0;
    for (size_t k = 0; k < n; ++k) {
      t.weights[i * t.stride + k] = q[i][k];
      magnitude += std::llabs(q[i][k]);
    }
    // The sum of |w| times 255 plus the offset bounds every partial sum in both directions, so
    // 32-bit accumulators can't overflow at any step. At 22 bits a row of magnitude 1.1 gives
    // about 1.18e9, well below 2^31. At 30 bits a single weight of 1.0 is already too large. One
    // heavy row moves the whole axis to 64 bits.
    if (magnitude * 255 + t.half >= std::numeric_limits<int32_t>::max()) t.narrow = false;
  }
  return t;
}

template <typename Acc>
uint8_t finish(Acc acc, int shift) {
  // Cubic weights can be negative, so sums can land below 0 or above 255. The shift rounds towards
  // minus infinity, which with the offset already added rounds halves up. The clamp must come
  // before the cast, or 256 would wrap to 0.
  const Acc v = acc >> shift;
  return static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : v);
}

template <typename Acc>
void horizontal(const uint8_t* in, uint8_t* out, const FixedTaps& taps, uint64_t rows, uint64_t width,
                uint64_t target_w) {
  for (uint64_t y = 0; y < rows; ++y) {
    const uint8_t* row = in + y * width * 3;
    uint8_t* dst = out + y * target_w * 3;
    for (uint64_t x = 0; x < target_w; ++x) {
      // Taps count pixels, so the start is scaled by the three interleaved channels.
      const uint8_t* src = row + size_t{taps.start[x]} * 3;
      const int32_t* w = taps.weights.data() + x * taps.stride;
      Acc r = taps.half, g = taps.half, b = taps.half;
      for (uint32_t j = 0; j < taps.count[x]; ++j) {
        // The weight is widened to Acc before multiplying; otherwise the 64-bit variant would
        // still form its product in 32 bits.
        r += Acc{w[j]} * src[3 * j];
        g += Acc{w[j]} * src[3 * j + 1];
        b += Acc{w[j]} * src[3 * j + 2];
      }
      dst[3 * x] = finish(r, taps.shift);
      dst[3 * x + 1] = finish(g, taps.shift);
      dst[3 * x + 2] = finish(b, taps.shift);
    }
  }
}

// Whole rows at a time: the inner loop runs along a row, where the compiler vectorises it.
template <typename Acc>
void vertical(const uint8_t* in, uint8_t* out, const FixedTaps& taps, uint64_t target_h, uint64_t row_samples) {
  std::vector<Acc> acc(row_samples);
  for (uint64_t r = 0; r < target_h; ++r) {
    // The buffer is reused between output rows, so each row must start again from the rounding
    // offset.
    std::fill(acc.begin(), acc.end(), static_cast<Acc>(taps.half));
    const int32_t* w = taps.weights.data() + r * taps.stride;
    for (uint32_t j = 0; j < taps.count[r]; ++j) {
      const uint8_t* src = in + (size_t{taps.start[r]} + j) * row_samples;
      const Acc wj = w[j];
      for (uint64_t i = 0; i < row_samples; ++i) acc[i] += wj * src[i];
    }
    uint8_t* dst = out + r * row_samples;
    for (uint64_t i = 0; i < row_samples; ++i) dst[i] = finish(acc[i], taps.shift);
  }
}

}  // namespace

image::AxisCoeffs precompute_coeffs(uint64_t in_size, uint64_t out_size) {
  return image::axis_coeffs(in_size, out_size, image::Filter::Bicubic);
}

std::vector<std::vector<int32_t>> quantize_coeffs(const std::vector<std::vector<double>>& weights) {
  return quantize_coeffs_bits(weights, 22);
}

std::vector<std::vector<int32_t>> quantize_coeffs_bits(const std::vector<std::vector<double>>& weights, int bits) {
  const double kScale = std::ldexp(1.0, bits);
  std::vector<std::vector<int32_t>> out;
  out.reserve(weights.size());
  for (const auto& row : weights) {
    std::vector<int32_t> q;
    q.reserve(row.size());
    for (double w : row) {
      // Adding half with the sign of w and then truncating rounds halves away from zero: with 1
      // bit, 0.75 becomes 1.5, then 2, and -0.75 becomes -2.
      const double v = std::trunc(w >= 0 ? w * kScale + 0.5 : w * kScale - 0.5);
      // Saturation precedes the cast because converting an out-of-range double to int32_t is
      // undefined. At 30 bits a weight of 2.0 scales to 2^31 and is stored as 2^31 - 1.
      q.push_back(v >= 2147483647.0 ? std::numeric_limits<int32_t>::max()
                  : v <= -2147483648.0 ? std::numeric_limits<int32_t>::min()
                                       : static_cast<int32_t>(v));
    }
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<uint8_t> resize_rgb8_fixed(const std::vector<uint8_t>& rgb, uint64_t height, uint64_t width,
                                       uint64_t target_h, uint64_t target_w) {
  return resize_rgb8_fixed_bits(rgb, height, width, target_h, target_w, 22);
}

std::vector<uint8_t> resize_rgb8_fixed_bits(const std::vector<uint8_t>& rgb, uint64_t height, uint64_t width,
                                            uint64_t target_h, uint64_t target_w, int bits) {
  const FixedTaps h_taps = fixed_taps(width, target_w, bits);
  // The intermediate picture has the input height and the target width, and is already rounded and
  // clamped to 8 bits. Swapping the passes could therefore change output bytes. The passes use raw
  // pointers, so rgb must hold height * width * 3 bytes.
  std::vector<uint8_t> middle(height * target_w * 3, 0);
  if (h_taps.narrow) {
    horizontal<int32_t>(rgb.data(), middle.data(), h_taps, height, width, target_w);
  } else {
    horizontal<int64_t>(rgb.data(), middle.data(), h_taps, height, width, target_w);
  }
  const FixedTaps v_taps = fixed_taps(height, target_h, bits);
  std::vector<uint8_t> out(target_h * target_w * 3, 0);
  if (v_taps.narrow) {
    vertical<int32_t>(middle.data(), out.data(), v_taps, target_h, target_w * 3);
  } else {
    vertical<int64_t>(middle.data(), out.data(), v_taps, target_h, target_w * 3);
  }
  return out;
}

}  // namespace tessel::models::gemma4
