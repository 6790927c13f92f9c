/*
 * Turns the bytes of an encoded image into the normalized pixel tensor that the vision tower
 * takes. from_model_dir reads the settings once from the model folder, and prepare then uses them
 * for each image: decode, resize to a square, and write one plane per channel. Settings missing
 * from preprocessor_config.json fall back to defaults, while a file that cannot be read or parsed
 * is an error.
 */
#include "tessel/models/gemma3/vision/processor.h"

#include "common/json_strict.h"
#include "common/read_file.h"
#include "tessel/models/gemma3/config.h"
#include "tessel/models/image/decode.h"
#include "tessel/models/image/resample.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::gemma3::vision {
namespace {

using config_keys::member;

// Element i when it is a number, 0.5 otherwise; 0.5 for all three unless the value is an array.
std::array<float, 3> per_channel(const loader::Json* v) {
  std::array<float, 3> out = {0.5f, 0.5f, 0.5f};
  if (v == nullptr || !v->is_array()) return out;
  for (size_t i = 0; i < 3 && i < v->size(); ++i) out[i] = config_keys::number_of(&(*v)[i]).value_or(0.5f);
  return out;
}

}  // namespace

Result<Gemma3ImageProcessor> Gemma3ImageProcessor::from_model_dir(const std::filesystem::path& model_dir) {
  const auto path = model_dir / "preprocessor_config.json";
  auto text = common::read_whole_file(path);
  if (!text) return common::fail(Error::config("gemma3: cannot read " + path.string() + ": " + text.error().message()));
  // With a repeated key the last value counts; a duplicate is not an error here.
  auto parsed = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
  if (!parsed) return common::fail(Error::config("gemma3: malformed preprocessor_config.json: " + parsed.error().text()));
  const loader::Json& root = *parsed;
  Gemma3ImageProcessor p;
  if (const loader::Json* size = member(root, "size")) {
    // The height alone sets the side, since prepare resizes to a square. A missing or unusable
    // value keeps the member's default.
    p.image_size = config_keys::count_of(member(*size, "height")).value_or(p.image_size);
  }
  p.rescale_factor = config_keys::number_of(member(root, "rescale_factor")).value_or(p.rescale_factor);
  p.image_mean = per_channel(member(root, "image_mean"));
  p.image_std = per_channel(member(root, "image_std"));
  const auto vision = TRY(Gemma3VisionConfig::from_model_dir(model_dir));
  // An absent vision config is no error: it arrives as an empty optional and gives 256 tokens per
  // image.
  p.mm_tokens_per_image = vision ? vision->mm_tokens_per_image : 256;
  return p;
}

Result<Gemma3PixelValues> Gemma3ImageProcessor::prepare(std::span<const uint8_t> bytes) const {
  auto decoded = image::decode_image(bytes);
  if (!decoded) return common::fail(Error::model("gemma3: image decode failed: " + decoded.error()));
  // This must precede the narrowing cast and the allocation below, both of which depend on the
  // side being in range.
  if (image_size == 0 || image_size > image::kMaxImageSide) {
    return common::fail(Error::model("gemma3: image_size " + std::to_string(image_size) + " is outside 1.." +
                                     std::to_string(image::kMaxImageSide)));
  }
  const auto side = static_cast<uint32_t>(image_size);
  const image::RgbImage rgb = image::to_rgb8(image::resize(*decoded, side, side, image::Filter::Triangle));
  const uint64_t plane = uint64_t{side} * side;
  Gemma3PixelValues out{std::vector<float>(3 * plane), side, side, mm_tokens_per_image};
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t i = 0; i < plane; ++i) {
      // Interleaved RGB becomes planar: sample 3 * i + c moves to c * plane + i. With a factor of
      // 1/255 and mean and std of 0.5, a byte of 0 gives -1 and 255 gives 1.
      out.pixels[c * plane + i] = (rescale_factor * static_cast<float>(rgb.rgb[3 * i + c]) - image_mean[c]) / image_std[c];
    }
  }
  return out;
}

}  // namespace tessel::models::gemma3::vision
