#pragma once
// Gemma3ImageProcessor: a request image stretched to the tower's square input (triangle filter
// in the picture's own sample format), then rescaled and normalised per channel into
// channel-planar f32.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "tessel/core/error.h"

namespace tessel::models::gemma3::vision {

// One prepared image: all red samples row by row, then green, then blue.
struct Gemma3PixelValues {
  std::vector<float> pixels;
  uint64_t height = 0;
  uint64_t width = 0;
  uint64_t soft_tokens = 0;  // mm_tokens_per_image
};

struct Gemma3ImageProcessor {
  uint64_t image_size = 896;
  uint64_t mm_tokens_per_image = 256;
  float rescale_factor = 1.0f / 255.0f;
  std::array<float, 3> image_mean = {0.5f, 0.5f, 0.5f};
  std::array<float, 3> image_std = {0.5f, 0.5f, 0.5f};

  // preprocessor_config.json of the folder (required) and the soft-token count of config.json.
  static Result<Gemma3ImageProcessor> from_model_dir(const std::filesystem::path& model_dir);

  // The image bytes decoded, stretched to image_size x image_size and normalised.
  Result<Gemma3PixelValues> prepare(std::span<const uint8_t> bytes) const;
};

}  // namespace tessel::models::gemma3::vision
