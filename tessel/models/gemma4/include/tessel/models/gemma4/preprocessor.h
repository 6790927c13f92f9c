#pragma once
// Gemma4ImageProcessor: one request image to the pixel tensor the Gemma 4 vision tower (or the
// unified embedder) encodes. The output keeps the picture's aspect ratio on a grid of whole
// pooled patches (patch_size x pooling_kernel_size pixels) within a soft-token budget, is
// resampled with a bicubic filter in 22-bit integer fixed point, and is laid out channel-planar
// in f32.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/image/decode.h"
#include "tessel/models/image/resample.h"

namespace tessel::models::gemma4 {

// One prepared image: all red samples row by row, then green, then blue.
struct Gemma4PixelValues {
  std::vector<float> pixels;
  uint64_t height = 0;
  uint64_t width = 0;
};

struct Gemma4ImageProcessor {
  uint64_t patch_size = 16;
  uint64_t max_soft_tokens = 280;
  uint64_t pooling_kernel_size = 3;
  float rescale_factor = 1.0f / 255.0f;
  std::array<float, 3> image_mean = {0.0f, 0.0f, 0.0f};
  std::array<float, 3> image_std = {1.0f, 1.0f, 1.0f};
  bool do_normalize = false;

  // processor_config.json of the folder ("image_processor" object); every setting takes its
  // default when the file is absent. An unreadable or malformed file is Error::Config.
  static Result<Gemma4ImageProcessor> from_model_dir(const std::filesystem::path& model_dir);

  // The output height and width for a decoded height x width picture; Error::Model when both
  // would be 0 (which includes a patch size, kernel or budget of 0).
  Result<std::pair<uint64_t, uint64_t>> target_size(uint64_t height, uint64_t width) const;
  // Decoded, resized and rescaled image bytes, with the soft tokens it takes in the prompt.
  Result<std::pair<Gemma4PixelValues, uint64_t>> preprocess(std::span<const uint8_t> bytes) const;
  // The same from an 8-bit RGB picture that is already decoded.
  Result<std::pair<Gemma4PixelValues, uint64_t>> preprocess_rgb(const image::RgbImage& rgb) const;
};

// Bicubic (a = -0.5) coefficients for resampling one axis from in_size to out_size samples.
image::AxisCoeffs precompute_coeffs(uint64_t in_size, uint64_t out_size);
// Each weight times 2^22, rounded half away from zero, saturating at the i32 limits.
std::vector<std::vector<int32_t>> quantize_coeffs(const std::vector<std::vector<double>>& weights);
// The same with `bits` fractional bits (1 to 30).
std::vector<std::vector<int32_t>> quantize_coeffs_bits(const std::vector<std::vector<double>>& weights, int bits);

// The fixed-point bicubic resize of interleaved 8-bit RGB: horizontal pass, then vertical,
// each output a dot product with a 2^21 offset, shifted right 22 bits and clamped to 0..255.
std::vector<uint8_t> resize_rgb8_fixed(const std::vector<uint8_t>& rgb, uint64_t height, uint64_t width,
                                       uint64_t target_h, uint64_t target_w);
// The same resize with `bits` fractional bits (1 to 30): a 2^(bits - 1) offset and a `bits` shift.
std::vector<uint8_t> resize_rgb8_fixed_bits(const std::vector<uint8_t>& rgb, uint64_t height, uint64_t width,
                                            uint64_t target_h, uint64_t target_w, int bits);

}  // namespace tessel::models::gemma4
