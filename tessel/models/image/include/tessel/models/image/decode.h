#pragma once
// Request images: PNG and JPEG only, recognised by their leading bytes. The header is read
// first and a picture larger than the caps is refused before a single row is decoded: a small
// compressed file can stand for gigabytes of pixels.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace tessel::models::image {

// No side above 16,384 pixels and no more than 64 megapixels (2^26 pixels) in all.
inline constexpr uint32_t kMaxImageSide = 16384;
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 26;

// One decoded picture in its own sample format: rows top to bottom, channels interleaved.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;   // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  uint8_t bit_depth = 8;  // 8, or 16 with each sample a native uint16_t in two bytes of `data`
  std::vector<uint8_t> data;

  // Sample i (in interleaved order) at its own depth.
  uint32_t sample(size_t i) const {
    if (bit_depth == 8) return data[i];
    uint16_t v;
    __builtin_memcpy(&v, data.data() + 2 * i, 2);
    return v;
  }
  uint32_t max_sample() const { return bit_depth == 8 ? 255u : 65535u; }
};

// 8-bit RGB, three interleaved samples per pixel, rows top to bottom.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// The picture, or a message saying why not (unrecognised or unsupported format, corrupt data,
// over the caps).
common::Result<DecodedImage, std::string> decode_image(std::span<const uint8_t> bytes);

// The picture as 8-bit RGB: alpha dropped without compositing, grey replicated into the three
// channels, 16-bit samples rounded to the nearest 8-bit value (v / 257).
RgbImage to_rgb8(const DecodedImage& image);
// The same, taking over the samples of an 8-bit RGB picture instead of copying them: a large
// photograph is then held once, not twice.
RgbImage to_rgb8(DecodedImage&& image);
uint8_t sample_to_u8(uint32_t sample, uint8_t bit_depth);

common::Result<RgbImage, std::string> decode_rgb8(std::span<const uint8_t> bytes);

}  // namespace tessel::models::image
