/*
 * Resizes a picture one axis at a time. axis_coeffs works out in double precision which input
 * samples feed each output position and with what weight; taps_of packs that into a flat float
 * table, and pass applies one table along one axis. resize picks the sample type from the bit
 * depth, and resize_as runs the horizontal pass into an intermediate picture of the new width and
 * old height, then the vertical pass over that.
 */
#include "tessel/models/image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessel::models::image {
namespace {

// Expects x >= 0, so callers pass a distance. The two pieces meet at 0 when x is 1, and the outer
// one is negative up to 2 (-0.0625 at 1.5), so a weighted sum can overshoot the sample range.
double bicubic(double x) {
  constexpr double a = -0.5;
  if (x < 1.0) return x * (x * ((a + 2.0) * x - (a + 3.0))) + 1.0;
  if (x < 2.0) return a * (x * (x * (x - 5.0) + 8.0) - 4.0);
  return 0.0;
}

double triangle(double x) { return x < 1.0 ? 1.0 - x : 0.0; }

// AxisCoeffs flattened for the inner loop: the weights of output i start at i * max_count, with
// only the first count[i] of them in use.
struct Taps {
  std::vector<uint32_t> start;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // `max_count` per output, zero-padded
  size_t max_count = 0;
};

Taps taps_of(uint32_t in_size, uint32_t out_size, Filter filter) {
  const AxisCoeffs c = axis_coeffs(in_size, out_size, filter);
  Taps t;
  for (const auto& w : c.weights) t.max_count = std::max(t.max_count, w.size());
  t.weights.assign(size_t{out_size} * t.max_count, 0.0f);
  for (uint32_t i = 0; i < out_size; ++i) {
    t.start.push_back(static_cast<uint32_t>(c.bounds[i].first));
    t.count.push_back(static_cast<uint32_t>(c.bounds[i].second));
    for (size_t k = 0; k < c.weights[i].size(); ++k) t.weights[i * t.max_count + k] = static_cast<float>(c.weights[i][k]);
  }
  return t;
}

// One pass over `lines` lines of `in_len` pixels each (`stride` samples apart between
// neighbouring pixels of a line, `line_step` between lines) into the matching output.
template <typename Sample>
void pass(const Sample* in, Sample* out, const Taps& taps, uint32_t lines, uint32_t out_len, size_t channels,
          size_t in_pixel_step, size_t in_line_step, size_t out_pixel_step, size_t out_line_step, uint32_t max_value) {
  for (uint32_t line = 0; line < lines; ++line) {
    for (uint32_t o = 0; o < out_len; ++o) {
      const float* w = taps.weights.data() + size_t{o} * taps.max_count;
      const Sample* src = in + line * in_line_step + taps.start[o] * in_pixel_step;
      Sample* dst = out + line * out_line_step + o * out_pixel_step;
      for (size_t ch = 0; ch < channels; ++ch) {
        float acc = 0.0f;
        // Runs to this output's own count, not max_count, so the padding is not read and `src`
        // stays inside the input line.
        for (uint32_t k = 0; k < taps.count[o]; ++k) acc += w[k] * static_cast<float>(src[k * in_pixel_step + ch]);
        const float rounded = std::floor(acc + 0.5f);
        // The clamp must precede the cast: converting a float outside the sample type's range is
        // undefined, and bicubic's negative weights can produce one.
        dst[ch] = static_cast<Sample>(std::clamp(rounded, 0.0f, static_cast<float>(max_value)));
      }
    }
  }
}

template <typename Sample>
DecodedImage resize_as(const DecodedImage& image, uint32_t width, uint32_t height, Filter filter) {
  const size_t c = image.channels;
  const Taps horizontal = taps_of(image.width, width, filter);
  const Taps vertical = taps_of(image.height, height, filter);
  // The byte storage is copied into typed samples because reading it through a uint16_t pointer
  // would break the aliasing rules.
  std::vector<Sample> in(size_t{image.width} * image.height * c);
  std::memcpy(in.data(), image.data.data(), in.size() * sizeof(Sample));
  std::vector<Sample> middle(size_t{width} * image.height * c);
  pass(in.data(), middle.data(), horizontal, image.height, width, c, c, size_t{image.width} * c, c, size_t{width} * c,
       image.max_sample());
  std::vector<Sample> out(size_t{width} * height * c);
  // The vertical pass walks columns: each column is a line whose pixels are a row apart.
  pass(middle.data(), out.data(), vertical, width, height, c, size_t{width} * c, c, size_t{width} * c, c,
       image.max_sample());
  DecodedImage result{width, height, image.channels, image.bit_depth, {}};
  result.data.resize(out.size() * sizeof(Sample));
  std::memcpy(result.data.data(), out.data(), result.data.size());
  return result;
}

}  // namespace

// For example, triangle from 4 to 2: scale and support are 2 and output 0 is centred at 1. Its
// window of -1 to 3 is cut to 0 to 3, the distances are 0.25, 0.25 and 0.75, and the raw weights
// 0.75, 0.75 and 0.25 divide by 1.75 to give 3/7, 3/7 and 1/7.
AxisCoeffs axis_coeffs(uint64_t in_size, uint64_t out_size, Filter filter) {
  AxisCoeffs out;
  if (out_size == 0) return out;
  const double radius = filter == Filter::Bicubic ? 2.0 : 1.0;
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  // Held at 1 or more, so that enlarging keeps the filter's own radius instead of narrowing it
  // until samples fall between the taps.
  const double filterscale = std::max(scale, 1.0);
  const double support = filterscale * radius;
  out.bounds.reserve(out_size);
  out.weights.reserve(out_size);
  for (uint64_t i = 0; i < out_size; ++i) {
    // Sample k covers k to k + 1 with its centre at k + 0.5; the half here and the one in the
    // distance below keep both grids aligned.
    const double center = scale * (static_cast<double>(i) + 0.5);
    // Signed arithmetic, because the window of a position near the left edge starts below zero
    // before it is cut.
    const auto start = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - support + 0.5)));
    const auto end = std::min<int64_t>(static_cast<int64_t>(in_size), static_cast<int64_t>(std::floor(support + center + 0.5)));
    const uint64_t count = end < start ? 0 : static_cast<uint64_t>(end - start);
    std::vector<double> weights(count);
    double sum = 0.0;
    for (uint64_t k = 0; k < count; ++k) {
      const double x = std::fabs((static_cast<double>(start + static_cast<int64_t>(k)) - center + 0.5) / filterscale);
      weights[k] = filter == Filter::Bicubic ? bicubic(x) : triangle(x);
      sum += weights[k];
    }
    // Windows cut at an edge lose part of their weight, and without this division the borders
    // would darken. A zero sum, as with an empty window, is left alone.
    if (sum != 0.0) {
      for (double& w : weights) w /= sum;
    }
    out.bounds.emplace_back(static_cast<uint64_t>(start), count);
    out.weights.push_back(std::move(weights));
  }
  return out;
}

DecodedImage resize(const DecodedImage& image, uint32_t width, uint32_t height, Filter filter) {
  if (image.bit_depth == 16) return resize_as<uint16_t>(image, width, height, filter);
  return resize_as<uint8_t>(image, width, height, filter);
}

}  // namespace tessel::models::image
