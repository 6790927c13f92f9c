#pragma once
// Qwen3-VL image preprocessing on the host: one encoded image (PNG or JPEG, size-capped from its
// header) resized so both sides are whole merge squares of patches within a pixel budget
// (Catmull-Rom resampling, 8-bit intermediate), normalised per channel and cut into patch rows
// in the order the vision tower merges them, each still image repeated over the temporal axis.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"

namespace tessel::models::qwen3_vl_moe {

struct Qwen3VlImageConfig {
  uint64_t patch_size = 16;
  uint64_t temporal_patch_size = 2;
  uint64_t merge_size = 2;
  uint64_t min_pixels = 3136;
  uint64_t max_pixels = 1003520;
  float rescale_factor = 1.0f / 255.0f;
  std::array<float, 3> image_mean = {0.5f, 0.5f, 0.5f};
  std::array<float, 3> image_std = {0.5f, 0.5f, 0.5f};

  // preprocessor_config.json of the folder; the defaults when it cannot be read. A file naming a
  // patch, merge or temporal size of 0 is refused (Error::Config): nothing could be cut from it.
  static Result<Qwen3VlImageConfig> from_model_dir(const std::filesystem::path& model_dir);
};

struct Qwen3VlPixelValues {
  std::vector<float> pixel_values;  // h × w rows of 3 × temporal × patch² values
  std::array<uint64_t, 3> grid_thw = {1, 0, 0};
  uint64_t num_soft_tokens = 0;  // h × w / merge²
};

// The resized (width, height) of a width × height picture: both whole multiples of
// patch × merge, the pixel count brought within the bounds.
std::pair<uint64_t, uint64_t> smart_resize(uint64_t width, uint64_t height, const Qwen3VlImageConfig& config);

Result<Qwen3VlPixelValues> preprocess(std::span<const uint8_t> image_bytes, const Qwen3VlImageConfig& config);

}  // namespace tessel::models::qwen3_vl_moe
