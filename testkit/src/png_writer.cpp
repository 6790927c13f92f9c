/*
 * Encodes 8-bit samples as a PNG without compressing them. encode_png puts a filter byte before
 * each row, wraps the result in stored deflate blocks inside a zlib stream, and frames that as
 * IHDR, IDAT and IEND chunks. pattern_png feeds it an RGB image computed from the coordinates
 * alone, so equal sizes give equal bytes.
 */
#include "testkit/png_writer.h"

#include <array>
#include <stdexcept>
#include <string>

namespace testkit {
namespace {

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Inverting on entry and exit lets a caller continue a checksum by passing the previous result
  // as crc.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  // PNG and the zlib trailer store integers with the high byte first.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
  put32(out, static_cast<uint32_t>(body.size()));
  std::vector<uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out.insert(out.end(), typed.begin(), typed.end());
  // The checksum covers the type and the body but not the length.
  put32(out, crc32(typed.data(), typed.size()));
}

}  // namespace

std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, uint8_t channels, const std::vector<uint8_t>& pixels) {
  const uint8_t colour = channels == 1 ? 0 : channels == 3 ? 2 : channels == 4 ? 6 : 255;
  // The product is taken in 64 bits, so large dimensions cannot wrap round to a matching size.
  if (colour == 255 || pixels.size() != uint64_t(width) * height * channels) {
    throw std::invalid_argument("encode_png: unsupported channels or wrong pixel count");
  }
  std::vector<uint8_t> raw;  // each row: filter byte 0, then the samples
  const size_t stride = size_t(width) * channels;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), pixels.begin() + y * stride, pixels.begin() + (y + 1) * stride);
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  uint32_t a = 1, b = 0;
  // Adler-32 runs over the uncompressed bytes, filter bytes included.
  for (uint8_t v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
  // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465, the second
  // marked final. The pos == 0 case gives an image without rows its one empty final block.
  for (size_t pos = 0; pos < raw.size() || pos == 0; pos += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    z.push_back(pos + n >= raw.size() ? 1 : 0);
    // The length and its complement go low byte first, unlike the PNG fields.
    z.push_back(n & 0xFF), z.push_back(n >> 8), z.push_back(~n & 0xFF), z.push_back((~n >> 8) & 0xFF);
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    if (raw.empty()) break;
  }
  put32(z, (b << 16) | a);
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // Bit depth 8, the colour type, then default compression, default filtering and no interlacing.
  ihdr.insert(ihdr.end(), {8, colour, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

std::vector<uint8_t> pattern_png(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
      // The casts wrap modulo 256: x = 40, y = 0 gives 280, stored as 24.
      p[0] = static_cast<uint8_t>(x * 7 + y * 3);
      p[1] = static_cast<uint8_t>(x * 5 + y * 11);
      p[2] = static_cast<uint8_t>((x ^ y) * 13);
    }
  }
  return encode_png(width, height, 3, rgb);
}

}  // namespace testkit
