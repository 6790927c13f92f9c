/*
 * Turns a picture into planar float pixels whose sides fit a budget of soft tokens, and reports
 * how many tokens the result will take. The settings start from the struct's defaults and are
 * overridden by what processor_config.json provides. Encoded bytes are decoded and then take the
 * same path as ready RGB data: choose the target sides, resize, then rescale and optionally
 * normalise each channel. The processing calls are const, so a loaded processor keeps its settings
 * from one image to the next.
 */
#include "tessel/models/gemma4/preprocessor.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "common/json_strict.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "common/read_file.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::gemma4 {
namespace {

constexpr const char* kTarget = "tessel_models::gemma4::preprocessor";

using common::LogField;
using config_keys::member;

// Three numbers, or nothing (any other shape leaves all three channels at their default).
std::optional<std::array<float, 3>> three_numbers(const loader::Json* v) {
  if (v == nullptr || !v->is_array() || v->size() != 3) return std::nullopt;
  std::array<float, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    const auto n = config_keys::number_of(&(*v)[i]);
    if (!n) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

// floor(v) as an unsigned integer: negative values give 0, values beyond the range saturate.
uint64_t floor_to_u64(double v) {
  const double f = std::floor(v);
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // gives 0.
  if (!(f > 0.0)) return 0;
  // As a double this literal rounds to 2^64, so every value that passes the test fits in uint64_t
  // and the cast below is well defined.
  if (f >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

}  // namespace

Result<Gemma4ImageProcessor> Gemma4ImageProcessor::from_model_dir(const std::filesystem::path& model_dir) {
  const auto path = model_dir / "processor_config.json";
  Gemma4ImageProcessor p;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A failed status query counts as an absent file and leads to the defaults. A file that is found
  // but cannot be read or parsed is an error instead.
  if (ec || !std::filesystem::exists(status)) {
    COMMON_LOG(common::LogLevel::Debug, kTarget, "gemma4: processor_config.json absent, using preprocessor defaults",
               {{"path", path.string()}});
  } else {
    auto text = common::read_whole_file(path);
    if (!text) return common::fail(Error::config("gemma4: cannot read " + path.string() + ": " + text.error().message()));
    // If a key occurs twice in the file, the last occurrence decides.
    auto parsed = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
    if (!parsed) {
      return common::fail(
          Error::config("gemma4: malformed processor_config.json at " + path.string() + ": " + parsed.error().text()));
    }
    // Without an image_processor section every default stays. Inside it each key stands alone: one
    // that yields no usable value leaves its own default and does not affect the others.
    if (const loader::Json* ip = member(*parsed, "image_processor")) {
      p.patch_size = config_keys::count_of(member(*ip, "patch_size")).value_or(p.patch_size);
      p.max_soft_tokens = config_keys::count_of(member(*ip, "max_soft_tokens")).value_or(p.max_soft_tokens);
      p.pooling_kernel_size = config_keys::count_of(member(*ip, "pooling_kernel_size")).value_or(p.pooling_kernel_size);
      p.rescale_factor = config_keys::number_of(member(*ip, "rescale_factor")).value_or(p.rescale_factor);
      p.do_normalize = config_keys::bool_of(member(*ip, "do_normalize")).value_or(p.do_normalize);
      p.image_mean = three_numbers(member(*ip, "image_mean")).value_or(p.image_mean);
      p.image_std = three_numbers(member(*ip, "image_std")).value_or(p.image_std);
    }
  }
  common::log(common::LogLevel::Info, kTarget, "gemma4 image processor config loaded",
              {LogField::number("patch_size", p.patch_size), LogField::number("max_soft_tokens", p.max_soft_tokens),
               LogField::number("pooling_kernel_size", p.pooling_kernel_size),
               LogField::boolean("do_normalize", p.do_normalize)});
  return p;
}

// Before rounding, the height and width in units of u multiply to max_soft_tokens; rounding both
// down therefore keeps the token count within the budget. With patch_size 16, pooling_kernel_size
// 3 and 280 tokens, a 1000x1000 image gets s of about 0.803, then 16 units per side, so 768x768
// and 256 tokens.
Result<std::pair<uint64_t, uint64_t>> Gemma4ImageProcessor::target_size(uint64_t height, uint64_t width) const {
  const uint64_t p = patch_size, k = pooling_kernel_size, m = max_soft_tokens;
  // Side in pixels of the square that one soft token covers, such as 16 * 3 = 48. Both results are
  // multiples of it, so patches and pooling windows fit without remainder.
  const uint64_t u = p * k;
  const uint64_t budget = p * k * k * m * p;  // wraps like the reference arithmetic
  const double s = std::sqrt(static_cast<double>(budget) / static_cast<double>(height * width));
  const double ud = static_cast<double>(u);
  uint64_t th = u * floor_to_u64(s * static_cast<double>(height) / ud);
  uint64_t tw = u * floor_to_u64(s * static_cast<double>(width) / ud);
  // A max_soft_tokens of 0 ends here, because it makes the budget and the scale 0.
  if (th == 0 && tw == 0) {
    return common::fail(Error::model(
        "gemma4 preprocess: aspect_ratio_preserving_resize would produce 0x0 image from " + std::to_string(height) + "x" +
        std::to_string(width) + " with max_soft_tokens=" + std::to_string(m) + ", patch_size=" + std::to_string(p)));
  }
  // A very wide image can round its height down to nothing, so the height is set to one unit and
  // the width follows from the whole-number ratio, capped at the budget. For height 10 and width
  // 10000 with u 48 and 280 tokens, the ratio 1000 is cut to 280 units: 48x13440.
  if (th == 0) {
    th = u;
    tw = std::min(m * u, (width / height) * u);
    if (tw == 0) tw = u;
  } else if (tw == 0) {
    tw = u;
    th = std::min(m * u, (height / width) * u);
    if (th == 0) th = u;
  }
  return std::pair{th, tw};
}

Result<std::pair<Gemma4PixelValues, uint64_t>> Gemma4ImageProcessor::preprocess(std::span<const uint8_t> bytes) const {
  auto decoded = image::decode_rgb8(bytes);
  if (!decoded) return common::fail(Error::model("gemma4: image decode failed: " + decoded.error()));
  return preprocess_rgb(*decoded);
}

Result<std::pair<Gemma4PixelValues, uint64_t>> Gemma4ImageProcessor::preprocess_rgb(const image::RgbImage& rgb) const {
  const uint64_t h = rgb.height, w = rgb.width;
  // Must come before target_size, which divides by the product of the sides.
  if (h == 0 || w == 0) return common::fail(Error::model("gemma4: zero-size image"));
  const auto [th, tw] = TRY(target_size(h, w));
  // A budget from a configuration can ask for any size; what no decoder would accept as input
  // is not built as output either.
  if (th > image::kMaxImagePixels || tw > image::kMaxImagePixels || th * tw > image::kMaxImagePixels) {
    return common::fail(Error::model("gemma4 preprocess: target " + std::to_string(th) + "x" + std::to_string(tw) +
                                     " exceeds the limit of " + std::to_string(image::kMaxImagePixels) + " pixels"));
  }
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "gemma4 preprocess: resize target",
                {LogField::number("src_h", h), LogField::number("src_w", w), LogField::number("target_h", th),
                 LogField::number("target_w", tw)});
  }
  const std::vector<uint8_t> resized = resize_rgb8_fixed(rgb.rgb, h, w, th, tw);
  const uint64_t plane = th * tw;
  // The output is planar, with all of channel 0 first, while the resized bytes are interleaved.
  // With 4 pixels per plane, channel 1 of pixel 2 is read from byte 7 and written to index 6.
  Gemma4PixelValues out{std::vector<float>(3 * plane, 0.0f), th, tw};
  for (size_t c = 0; c < 3; ++c) {
    float* dst = out.pixels.data() + c * plane;
    const uint8_t* src = resized.data() + c;
    if (do_normalize) {
      const float mean = image_mean[c], std = image_std[c];
      // Rescaling comes first, so mean and std are in rescaled units. With a factor of 1/255 and
      // both at 0.5, byte 0 becomes -1 and byte 255 becomes 1.
      for (uint64_t i = 0; i < plane; ++i) dst[i] = (rescale_factor * static_cast<float>(src[3 * i]) - mean) / std;
    } else {
      for (uint64_t i = 0; i < plane; ++i) dst[i] = rescale_factor * static_cast<float>(src[3 * i]);
    }
  }
  const uint64_t p = patch_size, k = pooling_kernel_size;
  // Patches in the image divided by patches in one pooling window. For 768x768 with patch 16 and
  // kernel 3 this is 48 * 48 / 9 = 256.
  const uint64_t soft_tokens = ((tw / p) * (th / p)) / (k * k);
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "gemma4 preprocess: done",
                {LogField::number("target_h", th), LogField::number("target_w", tw),
                 LogField::number("num_soft_tokens", soft_tokens)});
  }
  return std::pair{std::move(out), soft_tokens};
}

}  // namespace tessel::models::gemma4
