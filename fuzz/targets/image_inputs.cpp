// Request images: whatever the bytes, the decoder either refuses them with a message or returns
// a picture within the size caps holding exactly its samples, and both image processors turn
// an accepted picture into planes of exactly their announced size with finite values.

#include <cmath>
#include <cstdint>
#include <span>

#include "common/log.h"
#include "tessel/models/gemma3/vision/processor.h"
#include "tessel/models/gemma4/preprocessor.h"
#include "tessel/models/image/decode.h"

namespace {

namespace image = tessel::models::image;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool finite(const std::vector<float>& values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    common::set_min_log_level(common::LogLevel::Error);
    return true;
  }();
  (void)quiet;
  const std::span<const uint8_t> bytes(data, size);
  auto decoded = image::decode_image(bytes);
  if (!decoded) {
    require(!decoded.error().empty());
    return 0;
  }
  require(decoded->width > 0 && decoded->height > 0);
  require(decoded->width <= image::kMaxImageSide && decoded->height <= image::kMaxImageSide);
  const uint64_t samples = uint64_t{decoded->width} * decoded->height * decoded->channels;
  require(decoded->data.size() == samples * (decoded->bit_depth / 8));

  // Small budgets keep each run short; the paths are the ones the defaults take.
  tessel::models::gemma4::Gemma4ImageProcessor gemma4;
  gemma4.patch_size = 4;
  gemma4.pooling_kernel_size = 2;
  gemma4.max_soft_tokens = 16;
  auto prepared = gemma4.preprocess(bytes);
  if (prepared) {
    const auto& [pixels, soft_tokens] = *prepared;
    require(pixels.pixels.size() == 3 * pixels.height * pixels.width);
    require(pixels.height % 8 == 0 && pixels.width % 8 == 0);
    require(soft_tokens == (pixels.height / 8) * (pixels.width / 8));
    require(finite(pixels.pixels));
  }

  tessel::models::gemma3::vision::Gemma3ImageProcessor gemma3;
  gemma3.image_size = 16;
  gemma3.mm_tokens_per_image = 4;
  auto stretched = gemma3.prepare(bytes);
  require(stretched.ok());
  require(stretched->pixels.size() == 3 * 16 * 16 && stretched->height == 16 && stretched->width == 16);
  require(finite(stretched->pixels));
  return 0;
}
