/*
 * Turns untrusted bytes into pixels by signature alone: decode_image matches the leading bytes,
 * hands PNG and JPEG to their decoders in detail, and words the refusal for everything else.
 * check_caps sits here so that both decoders apply the same limits to the header they have read.
 * decode_rgb8 chains decode_image into to_rgb8, which brings grey, alpha and 16-bit pictures to
 * three 8-bit channels through sample_to_u8.
 */
#include "tessel/models/image/decode.h"

#include <algorithm>
#include <cstring>

#include "formats.h"

namespace tessel::models::image {
namespace {

// The length test must come first, because std::equal does not check where `bytes` ends; input too
// short for the prefix simply does not match.
bool starts_with(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix, size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
}

// The name of a container this decoder knows but does not accept, for a clearer refusal.
const char* known_unsupported(std::span<const uint8_t> bytes) {
  if (starts_with(bytes, {'G', 'I', 'F', '8'})) return "GIF";
  // RIFF wraps other kinds of content too, so the form name at offset 8, after the four size
  // bytes, has to match as well.
  if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && starts_with(bytes, {'W', 'E', 'B', 'P'}, 8)) return "WebP";
  if (starts_with(bytes, {'B', 'M'})) return "BMP";
  if (starts_with(bytes, {'I', 'I', 42, 0}) || starts_with(bytes, {'M', 'M', 0, 42})) return "TIFF";
  if (starts_with(bytes, {'f', 't', 'y', 'p'}, 4)) return "HEIF/AVIF";
  return nullptr;
}

}  // namespace

namespace detail {

std::string check_caps(uint64_t width, uint64_t height) {
  if (width > kMaxImageSide || height > kMaxImageSide) {
    return "image " + std::to_string(width) + "x" + std::to_string(height) + " exceeds the side limit of " +
           std::to_string(kMaxImageSide) + " pixels";
  }
  // With both sides already capped at 16,384 the product is at most 2^28 and cannot overflow. A
  // picture of exactly 2^26 pixels passes.
  if (width * height > kMaxImagePixels) {
    return "image " + std::to_string(width) + "x" + std::to_string(height) + " exceeds the limit of " +
           std::to_string(kMaxImagePixels) + " pixels";
  }
  return {};
}

}  // namespace detail

common::Result<DecodedImage, std::string> decode_image(std::span<const uint8_t> bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return detail::decode_png(bytes);
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return detail::decode_jpeg(bytes);
  if (const char* name = known_unsupported(bytes)) {
    return common::fail(std::string("unsupported image format ") + name + " (only JPEG and PNG are accepted)");
  }
  return common::fail(std::string("unrecognised image format (only JPEG and PNG are accepted)"));
}

uint8_t sample_to_u8(uint32_t sample, uint8_t bit_depth) {
  if (bit_depth == 8) return static_cast<uint8_t>(sample);
  // Adding 128, half of 257 rounded down, before the division rounds to nearest: 129 gives 257 /
  // 257 = 1, while 128 gives 256 / 257 = 0.
  return static_cast<uint8_t>((sample + 128) / 257);
}

RgbImage to_rgb8(const DecodedImage& image) {
  RgbImage out{image.width, image.height, {}};
  const size_t pixels = size_t{image.width} * image.height;
  out.rgb.resize(pixels * 3);
  const size_t c = image.channels;
  const bool grey = c <= 2;
  if (image.bit_depth == 8 && c == 3) {
    std::memcpy(out.rgb.data(), image.data.data(), out.rgb.size());
    return out;
  }
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t ch = 0; ch < 3; ++ch) {
      // Stepping by c skips alpha: pixel 1 of an RGBA picture reads samples 4, 5 and 6 and leaves
      // 7. Grey reads its first sample three times.
      out.rgb[p * 3 + ch] = sample_to_u8(image.sample(p * c + (grey ? 0 : ch)), image.bit_depth);
    }
  }
  return out;
}

RgbImage to_rgb8(DecodedImage&& image) {
  // A named rvalue reference is an lvalue, so this call picks the const overload and does not
  // recurse.
  if (image.bit_depth != 8 || image.channels != 3) return to_rgb8(image);
  return RgbImage{image.width, image.height, std::move(image.data)};
}

common::Result<RgbImage, std::string> decode_rgb8(std::span<const uint8_t> bytes) {
  DecodedImage image = TRY(decode_image(bytes));
  return to_rgb8(std::move(image));
}

}  // namespace tessel::models::image
