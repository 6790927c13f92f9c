#pragma once
// Separable resampling of one image axis: for each output position the run of input samples
// that contribute to it and their weights. The filter's support widens with the shrink factor,
// so a reduction averages every input sample instead of skipping some.

#include <cstdint>
#include <utility>
#include <vector>

#include "tessel/models/image/decode.h"

namespace tessel::models::image {

enum class Filter : uint8_t {
  Bicubic,   // cubic convolution, a = -0.5, radius 2
  Triangle,  // linear, radius 1
};

struct AxisCoeffs {
  std::vector<std::pair<uint64_t, uint64_t>> bounds;  // (first input index, count) per output
  std::vector<std::vector<double>> weights;           // `count` weights per output, summing to 1
};

// The coefficients for resampling in_size samples to out_size (empty for out_size 0).
AxisCoeffs axis_coeffs(uint64_t in_size, uint64_t out_size, Filter filter);

// The image resized to exactly width x height (aspect ratio not kept), horizontal pass first,
// in its own sample format: each pass rounds to the nearest sample value and clamps to the
// format's range. Width and height must be at least 1.
DecodedImage resize(const DecodedImage& image, uint32_t width, uint32_t height, Filter filter);

}  // namespace tessel::models::image
