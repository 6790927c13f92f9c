// Embedding-model image preprocessing: smart resize to whole merge squares of patches, the
// shared bicubic coefficients in 14-bit fixed point, CLIP normalisation and the patch layout
// the vision tower merges.

#include "tessel/models/jina_v4/preprocess.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "tessel/models/gemma4/preprocessor.h"
#include "tessel/models/image/decode.h"
#include "tessel/models/jina_v4/config.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::jina_v4 {
namespace {

using config_keys::count_of;
using config_keys::member;

// Shared by the full preprocessing path and by the two wrappers at the end, so they work with the
// same precision. At 14 bits a weight of 1.0 stands as 16384.
constexpr int kFractionBits = 14;

// Exactly three JSON numbers, else nothing.
std::optional<std::array<float, 3>> three_numbers(const loader::Json* v) {
  // The null test must come first, as a missing key arrives here as a null pointer.
  if (v == nullptr || !v->is_array() || v->size() != 3) return std::nullopt;
  std::array<float, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    if (!(*v)[i].is_number()) return std::nullopt;
    out[i] = static_cast<float>((*v)[i].get<double>());
  }
  return out;
}

// The shortest decimal that reads back to the same double, never with an exponent.
std::string shortest_decimal(double value) {
  // Fixed notation of a double can run past 300 characters, for very large and very small values
  // alike, which is why the buffer is this long.
  char buffer[512];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

Error bad_grid(uint64_t grid_h, uint64_t grid_w, const ImagePreprocessConfig& c, uint64_t new_h, uint64_t new_w) {
  return Error::model("jina-v4 patchify: bad grid (" + std::to_string(grid_h) + "x" + std::to_string(grid_w) +
                      ") for ps=" + std::to_string(c.patch_size) + " ms=" + std::to_string(c.merge_size) +
                      " from resized " + std::to_string(new_h) + "x" + std::to_string(new_w));
}

// Normalised interleaved samples cut into patch rows: merge squares in row-major order of
// blocks, patches row-major inside a square; inside a row channel, temporal copy, row, column.
PixelValues patchify(const std::vector<float>& normed, uint64_t new_h, uint64_t new_w,
                     const ImagePreprocessConfig& c) {
  // The caller has already checked that both grid sides are whole multiples of m. The divisions
  // here truncate, so any remainder would silently drop patches at the right and bottom edges.
  const uint64_t p = c.patch_size, m = c.merge_size, t_count = c.temporal_patch_size;
  PixelValues out;
  out.grid_t = 1;
  out.grid_h = new_h / p;
  out.grid_w = new_w / p;
  out.num_patches = out.grid_h * out.grid_w;
  // Three channels, two temporal copies and 14-pixel patches give 3 * 2 * 14 * 14 = 1176 samples
  // per row.
  out.patch_dim = 3 * t_count * p * p;
  out.pixels.assign(out.num_patches * out.patch_dim, 0.0f);
  const uint64_t blocks_w = out.grid_w / m;
  for (uint64_t bh = 0; bh < out.grid_h / m; ++bh) {
    for (uint64_t bw = 0; bw < blocks_w; ++bw) {
      for (uint64_t mh = 0; mh < m; ++mh) {
        for (uint64_t mw = 0; mw < m; ++mw) {
          const uint64_t gy = bh * m + mh, gx = bw * m + mw;
          // The output row follows block order, not grid order. With m = 2 and three blocks
          // across, block (1, 2) and inner patch (0, 1) land in row ((1 * 3 + 2) * 2 + 0) * 2 + 1
          // = 21, although the patch at gy = 2, gx = 5 would be number 17 in plain row-major
          // order. The vision merger depends on the m * m patches of a square being neighbours.
          float* row = out.pixels.data() + (((bh * blocks_w + bw) * m + mh) * m + mw) * out.patch_dim;
          for (uint64_t ch = 0; ch < 3; ++ch) {
            for (uint64_t py = 0; py < p; ++py) {
              // Points at channel ch of the first pixel in this patch line. The samples are
              // interleaved, so the inner loop steps by 3 in the source and by 1 in the
              // destination.
              const float* src = normed.data() + ((gy * p + py) * new_w + gx * p) * 3 + ch;
              float* dst = row + (ch * t_count * p + py) * p;
              for (uint64_t px = 0; px < p; ++px) dst[px] = src[px * 3];
            }
            // Every temporal copy holds the first one's samples.
            for (uint64_t t = 1; t < t_count; ++t) {
              std::copy_n(row + ch * t_count * p * p, p * p, row + (ch * t_count + t) * p * p);
            }
          }
        }
      }
    }
  }
  return out;
}

}  // namespace

Result<ImagePreprocessConfig> ImagePreprocessConfig::from_model_dir(const std::filesystem::path& model_dir) {
  const std::filesystem::path path = model_dir / "preprocessor_config.json";
  ImagePreprocessConfig c;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A folder without the file is valid and gets the built-in defaults. A file that is there but
  // cannot be read or parsed is an error instead.
  if (ec || !std::filesystem::exists(status)) return c;
  const loader::Json root = TRY(read_json_file(path, "preprocessor_config.json"));
  // These flags remember which spelling supplied each limit. They make the nested size keys win
  // over the flat ones, and they let the errors below name the key that was used.
  bool sized_min = false, sized_max = false;
  if (const loader::Json* size = member(root, "size")) {
    if (auto v = count_of(member(*size, "shortest_edge"))) c.min_pixels = *v, sized_min = true;
    if (auto v = count_of(member(*size, "longest_edge"))) c.max_pixels = *v, sized_max = true;
  }
  c.patch_size = count_of(member(root, "patch_size")).value_or(c.patch_size);
  c.merge_size = count_of(member(root, "merge_size")).value_or(c.merge_size);
  c.temporal_patch_size = count_of(member(root, "temporal_patch_size")).value_or(c.temporal_patch_size);
  // The flat key is consulted only when size gave no usable value, and the default stays if
  // neither did.
  if (!sized_min) c.min_pixels = count_of(member(root, "min_pixels")).value_or(c.min_pixels);
  if (!sized_max) c.max_pixels = count_of(member(root, "max_pixels")).value_or(c.max_pixels);
  if (const loader::Json* r = member(root, "rescale_factor"); r != nullptr && r->is_number()) {
    c.rescale_factor = static_cast<float>(r->get<double>());
  }
  if (auto mean = three_numbers(member(root, "image_mean"))) c.image_mean = *mean;
  if (auto std_dev = three_numbers(member(root, "image_std"))) c.image_std = *std_dev;
  const std::string max_key = sized_max ? "size.longest_edge" : "max_pixels";
  const std::string min_key = sized_min ? "size.shortest_edge" : "min_pixels";
  if (c.max_pixels > kMaxImagePixels) {
    return common::fail(Error::config("jina-v4: preprocessor_config.json " + max_key + " " +
                                      std::to_string(c.max_pixels) + " is above the limit of " +
                                      std::to_string(kMaxImagePixels) + " pixels per image"));
  }
  // Compared only after both limits are final, because they may come from different sources: a
  // minimum from the file can exceed a maximum left at its default.
  if (c.min_pixels > c.max_pixels) {
    return common::fail(Error::config("jina-v4: preprocessor_config.json " + min_key + " " +
                                      std::to_string(c.min_pixels) + " is above " + max_key + " " +
                                      std::to_string(c.max_pixels)));
  }
  return c;
}

// The larger side is divided by the smaller, so orientation does not matter: 4000x20 and 20x4000
// both give 200 and are refused, while 3999x20 gives 199.95 and passes. Neither side may be 0,
// which preprocess_rgb rules out beforehand.
Result<void> check_aspect_ratio(uint64_t height, uint64_t width) {
  const double h = static_cast<double>(height), w = static_cast<double>(width);
  const double ratio = std::max(w, h) / std::min(w, h);
  if (ratio >= 200.0) {
    return common::fail(
        Error::model("jina-v4 smart_resize: absolute aspect ratio must be < 200, got " + shortest_decimal(ratio)));
  }
  return {};
}

// Returns height first, then width, each a multiple of patch_size * merge_size. With 14 and 2 the
// factor is 28, so a side of 100 goes to 112, and a side of 70, exactly 2.5 squares, goes to 56.
std::pair<uint64_t, uint64_t> smart_resize(uint64_t height, uint64_t width, const ImagePreprocessConfig& config) {
  const double h = static_cast<double>(height), w = static_cast<double>(width);
  const double f = static_cast<double>(config.patch_size * config.merge_size);
  const double max_pixels = static_cast<double>(config.max_pixels), min_pixels = static_cast<double>(config.min_pixels);
  // nearbyint in the default rounding mode sends exact halves to the even neighbour.
  const double h_bar = std::nearbyint(h / f) * f, w_bar = std::nearbyint(w / f) * f;
  double new_h = h_bar, new_w = w_bar;
  if (h_bar * w_bar > max_pixels) {
    // The shrink starts again from the original sides, not the rounded ones, and rounds down. With
    // a limit of 10000, 200x100 first rounds to 196x112, which is too large. Beta is then about
    // 1.414, and the sides become 140x56, or 7840 pixels. The max keeps a thin side at one square
    // instead of zero.
    const double beta = std::sqrt(w * h / max_pixels);
    new_h = std::max(f, std::floor(h / beta / f) * f);
    new_w = std::max(f, std::floor(w / beta / f) * f);
  } else if (h_bar * w_bar < min_pixels) {
    // Rounding up makes sure the result reaches the minimum. With a minimum of 10000, 50x50 first
    // rounds to 56x56; beta is 2, and 100 goes up to 112 on both sides, or 12544 pixels. A side
    // that had rounded to 0 also gets at least one square here.
    const double beta = std::sqrt(min_pixels / (w * h));
    new_h = std::ceil(h * beta / f) * f;
    new_w = std::ceil(w * beta / f) * f;
  }
  return std::pair{static_cast<uint64_t>(new_h), static_cast<uint64_t>(new_w)};
}

Result<PixelValues> preprocess_image_bytes(std::span<const uint8_t> bytes, const ImagePreprocessConfig& config) {
  auto decoded = image::decode_rgb8(bytes);
  if (!decoded) return common::fail(Error::model("jina-v4 image decode failed: " + decoded.error()));
  return preprocess_rgb(*decoded, config);
}

Result<PixelValues> preprocess_rgb(const image::RgbImage& rgb, const ImagePreprocessConfig& config) {
  // The order of the checks matters: the aspect ratio divides by the smaller side, and
  // smart_resize divides by patch_size * merge_size, so zeros in either must be caught first.
  if (rgb.width == 0 || rgb.height == 0) return common::fail(Error::model("jina-v4 image: zero-size image"));
  // A patch or merge size of 0 leaves no grid to resize to.
  if (config.patch_size == 0 || config.merge_size == 0) {
    return common::fail(bad_grid(0, 0, config, 0, 0));
  }
  TRY_VOID(check_aspect_ratio(rgb.height, rgb.width));
  const auto [new_h, new_w] = smart_resize(rgb.height, rgb.width, config);
  const std::vector<uint8_t> resized =
      gemma4::resize_rgb8_fixed_bits(rgb.rgb, rgb.height, rgb.width, new_h, new_w, kFractionBits);

  std::vector<float> normed(resized.size());
  for (size_t i = 0; i < resized.size(); i += 3) {
    for (size_t ch = 0; ch < 3; ++ch) {
      // Rescaling comes before the mean is taken off, so mean and deviation are in rescaled units.
      // With a factor of 1/255 and 0.5 for both, a sample of 255 becomes 1 and a sample of 0
      // becomes -1.
      normed[i + ch] = (config.rescale_factor * static_cast<float>(resized[i + ch]) - config.image_mean[ch]) /
                       config.image_std[ch];
    }
  }
  const uint64_t p = config.patch_size, m = config.merge_size;
  const uint64_t grid_h = new_h / p, grid_w = new_w / p;
  // smart_resize yields whole squares, so the remainders are normally 0. The size comparisons
  // catch a side that rounded to 0, which can come through when min_pixels is 0.
  if (p > new_w || p > new_h || grid_h % m != 0 || grid_w % m != 0) {
    return common::fail(bad_grid(grid_h, grid_w, config, new_h, new_w));
  }
  return patchify(normed, new_h, new_w, config);
}

std::vector<std::vector<int32_t>> quantize_coeffs(const std::vector<std::vector<double>>& weights) {
  return gemma4::quantize_coeffs_bits(weights, kFractionBits);
}

// Makes the same call as preprocess_rgb, so the resize can be run without the normalisation and
// patch layout around it.
std::vector<uint8_t> resize_rgb8_fixed14(const std::vector<uint8_t>& rgb, uint64_t height, uint64_t width,
                                         uint64_t target_h, uint64_t target_w) {
  return gemma4::resize_rgb8_fixed_bits(rgb, height, width, target_h, target_w, kFractionBits);
}

}  // namespace tessel::models::jina_v4
