/*
 * Turns encoded image bytes into the patch rows and grid that the vision tower takes.
 * from_model_dir reads the sizes and normalisation constants, and preprocess then decodes, checks
 * the aspect ratio, resizes, normalises into channel planes and hands them to patchify.
 * smart_resize picks dimensions that are multiples of patch_size * merge_size, which patchify
 * relies on to split the picture into whole merge groups. Failures come back as error results:
 * loader or config errors while reading the settings, model errors while processing a picture.
 */
#include "tessel/models/qwen3_vl_moe/image_preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tessel/models/image/decode.h"
#include "tessel/models/image/resample.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::qwen3_vl_moe {
namespace {

using Json = nlohmann::ordered_json;
using config_keys::count_of;
using config_keys::member;

// Elements 0..2 of an array: a number as f32, anything else (or a missing element) 0.5.
std::array<float, 3> three_or_half(const Json* v, std::array<float, 3> fallback) {
  // The fallback applies only when the value is absent or not an array. An empty array therefore
  // gives 0.5 three times rather than the fallback, and elements past the third are ignored.
  if (v == nullptr || !v->is_array()) return fallback;
  std::array<float, 3> out = {0.5f, 0.5f, 0.5f};
  for (size_t i = 0; i < 3 && i < v->size(); ++i) {
    if ((*v)[i].is_number()) out[i] = static_cast<float>((*v)[i].get<double>());
  }
  return out;
}

Error refuse(std::string text) { return Error::model(std::move(text)); }

// Patch rows in merge-group order: block row, block column, row and column in the block; inside
// a row channel, temporal copy, pixel row, pixel column.
void patchify(const std::vector<float>& planes, uint64_t width, uint64_t height, const Qwen3VlImageConfig& c,
              Qwen3VlPixelValues& out) {
  // Needs width and height to be multiples of p * m. The block loops run over gh / m and gw / m,
  // so a partial block at an edge would get no rows and leave zeros at the end of the buffer.
  const uint64_t p = c.patch_size, m = c.merge_size, frames = c.temporal_patch_size;
  const uint64_t gh = height / p, gw = width / p, plane = width * height;
  // Values per patch: with p = 16 and two frames this is 3 * 2 * 16 * 16 = 1536.
  const uint64_t row_len = 3 * frames * p * p;
  out.pixel_values.assign(gh * gw * row_len, 0.0f);
  float* dst = out.pixel_values.data();
  for (uint64_t br = 0; br < gh / m; ++br) {
    for (uint64_t bc = 0; bc < gw / m; ++bc) {
      for (uint64_t r = 0; r < m; ++r) {
        for (uint64_t col = 0; col < m; ++col) {
          const uint64_t patch_row = br * m + r, patch_col = bc * m + col;
          for (uint64_t ch = 0; ch < 3; ++ch) {
            for (uint64_t f = 0; f < frames; ++f) {
              for (uint64_t y = 0; y < p; ++y) {
                // The frame index f does not enter the source address, so a still picture fills
                // each temporal slot with the same pixels. dst only moves forward, so the loop
                // nesting alone defines the output layout.
                const float* src = planes.data() + ch * plane + (patch_row * p + y) * width + patch_col * p;
                dst = std::copy_n(src, p, dst);
              }
            }
          }
        }
      }
    }
  }
  out.grid_thw = {1, gh, gw};
  // Each m x m block of patches counts as one token: a 38 x 62 grid with m = 2 gives 2356 / 4 =
  // 589.
  out.num_soft_tokens = gh * gw / (m * m);
}

}  // namespace

// A missing file or a root that is not an object gives the built-in defaults, while text that does
// not parse is an error. Each count falls back by itself, so a file may set only some of the keys.
Result<Qwen3VlImageConfig> Qwen3VlImageConfig::from_model_dir(const std::filesystem::path& model_dir) {
  Qwen3VlImageConfig c;
  std::ifstream in(model_dir / "preprocessor_config.json", std::ios::binary);
  if (!in) return c;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return c;
  Json root;
  try {
    root = Json::parse(text.str());
  } catch (const Json::exception& e) {
    return common::fail(Error::loader(std::string("malformed preprocessor_config.json: ") + e.what()));
  }
  if (!root.is_object()) return c;
  c.patch_size = count_of(member(root, "patch_size")).value_or(c.patch_size);
  c.temporal_patch_size = count_of(member(root, "temporal_patch_size")).value_or(c.temporal_patch_size);
  c.merge_size = count_of(member(root, "merge_size")).value_or(c.merge_size);
  c.min_pixels = count_of(member(root, "min_pixels")).value_or(c.min_pixels);
  c.max_pixels = count_of(member(root, "max_pixels")).value_or(c.max_pixels);
  // Read after the top-level min_pixels and max_pixels, so values in the size object win over
  // them. Both edge entries are used as pixel counts (areas), not as side lengths.
  if (const Json* size = member(root, "size"); size != nullptr && size->is_object()) {
    c.min_pixels = count_of(member(*size, "shortest_edge")).value_or(c.min_pixels);
    c.max_pixels = count_of(member(*size, "longest_edge")).value_or(c.max_pixels);
  }
  if (const Json* r = member(root, "rescale_factor"); r != nullptr && r->is_number()) {
    c.rescale_factor = static_cast<float>(r->get<double>());
  }
  c.image_mean = three_or_half(member(root, "image_mean"), c.image_mean);
  c.image_std = three_or_half(member(root, "image_std"), c.image_std);
  // Sizes the resize and the patch layout divide by.
  for (const auto& [key, value] : {std::pair<const char*, uint64_t>{"patch_size", c.patch_size},
                                   {"merge_size", c.merge_size}, {"temporal_patch_size", c.temporal_patch_size}}) {
    // A zero here would become a divisor later, so loading stops with the name of the key.
    if (value == 0) {
      return common::fail(Error::config("preprocessor_config.json: " + std::string(key) + " must be at least 1"));
    }
  }
  return c;
}

// Rounds each side to a multiple of f, then rescales from the original size if the area leaves the
// pixel range. With patch 16 and merge 2, f is 32, so 1000 x 600 becomes 992 x 608 when that area
// is within the limits.
std::pair<uint64_t, uint64_t> smart_resize(uint64_t width, uint64_t height, const Qwen3VlImageConfig& config) {
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  const double f = static_cast<double>(config.patch_size * config.merge_size);
  const double max_pixels = static_cast<double>(config.max_pixels), min_pixels = static_cast<double>(config.min_pixels);
  // std::round sends halves away from zero.
  double new_w = std::round(w / f) * f, new_h = std::round(h / f) * f;
  if (new_w * new_h > max_pixels) {
    // Shrinks both sides by one factor and rounds down to stay under the limit. With f = 32 and a
    // maximum of 1000000, 2000 x 1000 has beta 1.414 and gives 1408 x 704. The max with f keeps a
    // thin side at one block instead of zero.
    const double beta = std::sqrt(w * h / max_pixels);
    new_w = std::max(f, std::floor(w / beta / f) * f);
    new_h = std::max(f, std::floor(h / beta / f) * f);
  } else if (new_w * new_h < min_pixels) {
    // Enlarges and rounds up so the area reaches the minimum. With f = 32 and a minimum of 65536,
    // 100 x 50 has beta 3.62 and gives 384 x 192.
    const double beta = std::sqrt(min_pixels / (w * h));
    new_w = std::ceil(w * beta / f) * f;
    new_h = std::ceil(h * beta / f) * f;
  }
  return {static_cast<uint64_t>(new_w), static_cast<uint64_t>(new_h)};
}

Result<Qwen3VlPixelValues> preprocess(std::span<const uint8_t> image_bytes, const Qwen3VlImageConfig& config) {
  // Repeated from from_model_dir because a caller can fill in the config directly.
  if (config.patch_size == 0 || config.merge_size == 0 || config.temporal_patch_size == 0) {
    return common::fail(refuse("qwen3_vl preprocess: patch, merge and temporal sizes must be at least 1"));
  }
  auto decoded = image::decode_rgb8(image_bytes);
  if (!decoded) return common::fail(refuse("qwen3_vl: image decode failed: " + decoded.error()));
  image::RgbImage rgb = std::move(decoded).value();
  // Must come before the ratio, which divides by the shorter side.
  if (rgb.width == 0 || rgb.height == 0) return common::fail(refuse("qwen3_vl: zero-size image"));
  const double w = rgb.width, h = rgb.height;
  const double ratio = std::max(w, h) / std::min(w, h);
  if (ratio > 200.0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", ratio);
    return common::fail(refuse("qwen3_vl preprocess: aspect ratio " + std::string(text) + " exceeds 200"));
  }
  const auto [new_w, new_h] = smart_resize(rgb.width, rgb.height, config);
  if (new_w != rgb.width || new_h != rgb.height) {
    image::DecodedImage src;
    src.width = rgb.width;
    src.height = rgb.height;
    src.channels = 3;
    // The pixels are moved out of rgb, so rgb has to be rebuilt from the resized image before it
    // is read again below.
    src.data = std::move(rgb.rgb);
    image::DecodedImage resized = image::resize(src, static_cast<uint32_t>(new_w), static_cast<uint32_t>(new_h),
                                                image::Filter::Bicubic);
    rgb = image::RgbImage{resized.width, resized.height, std::move(resized.data)};
  }
  const uint64_t plane = new_w * new_h;
  std::vector<float> planes(3 * plane, 0.0f);
  for (uint64_t i = 0; i < plane; ++i) {
    for (uint64_t ch = 0; ch < 3; ++ch) {
      // Converts interleaved RGB bytes to one plane per channel, the layout patchify indexes. With
      // factor 1/255 and mean and std of 0.5, byte 0 maps to -1 and byte 255 to 1.
      planes[ch * plane + i] =
          (config.rescale_factor * static_cast<float>(rgb.rgb[i * 3 + ch]) - config.image_mean[ch]) / config.image_std[ch];
    }
  }
  Qwen3VlPixelValues out;
  patchify(planes, new_w, new_h, config, out);
  return out;
}

}  // namespace tessel::models::qwen3_vl_moe
