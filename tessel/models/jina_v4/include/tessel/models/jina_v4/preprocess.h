#pragma once
// Request images for the embedding model: decoded (PNG or JPEG, size-capped from the header),
// resized so both sides are whole merge squares of patches within a pixel budget, resampled by
// a 14-bit fixed-point bicubic filter, normalised with the CLIP mean and deviation, and cut
// into flattened patches in the order the vision tower merges them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/image/decode.h"

namespace tessel::models::jina_v4 {

// The most pixels a folder's preprocessor_config.json may ask each image to be resized to:
// 16384 merged patches of 28 x 28, the largest the processors of this vision family ship with.
// Every request's image is brought to at most max_pixels, so a folder's number decides the
// work and memory of each image.
inline constexpr uint64_t kMaxImagePixels = 16384ull * 28 * 28;

struct ImagePreprocessConfig {
  uint64_t patch_size = 14;
  uint64_t merge_size = 2;
  uint64_t temporal_patch_size = 2;
  uint64_t min_pixels = 3136;
  uint64_t max_pixels = 602112;
  float rescale_factor = 1.0f / 255.0f;
  std::array<float, 3> image_mean = {0.48145467f, 0.4578275f, 0.40821072f};
  std::array<float, 3> image_std = {0.26862955f, 0.2613026f, 0.2757771f};

  // preprocessor_config.json of the folder; every default when the file is not there.
  // Error::Config when its max_pixels is above kMaxImagePixels or its min_pixels above max_pixels.
  static Result<ImagePreprocessConfig> from_model_dir(const std::filesystem::path& model_dir);
};

// One preprocessed image: num_patches rows of patch_dim values.
struct PixelValues {
  std::vector<float> pixels;
  uint64_t patch_dim = 0;
  uint64_t num_patches = 0;
  uint64_t grid_t = 1;
  uint64_t grid_h = 0;
  uint64_t grid_w = 0;
};

// Error::Model for a picture whose long side is 200 or more times its short side.
Result<void> check_aspect_ratio(uint64_t height, uint64_t width);
// The resized (height, width) of a height x width picture: both sides whole multiples of
// patch_size x merge_size, the pixel count brought within min_pixels and max_pixels.
std::pair<uint64_t, uint64_t> smart_resize(uint64_t height, uint64_t width, const ImagePreprocessConfig& config);

Result<PixelValues> preprocess_image_bytes(std::span<const uint8_t> bytes, const ImagePreprocessConfig& config);
// The same from a picture that is already decoded.
Result<PixelValues> preprocess_rgb(const image::RgbImage& rgb, const ImagePreprocessConfig& config);

// Each weight times 2^14, rounded half away from zero, saturating at the i32 limits.
std::vector<std::vector<int32_t>> quantize_coeffs(const std::vector<std::vector<double>>& weights);

// The 14-bit fixed-point bicubic resize of interleaved 8-bit RGB, horizontal pass then vertical.
std::vector<uint8_t> resize_rgb8_fixed14(const std::vector<uint8_t>& rgb, uint64_t height, uint64_t width,
                                         uint64_t target_h, uint64_t target_w);

}  // namespace tessel::models::jina_v4
