#pragma once
// PNG files of generated pictures for image tests: 8-bit RGB, grey or RGBA, unfiltered rows in
// stored (uncompressed) deflate blocks, so any picture size can be made without a codec.

#include <cstdint>
#include <vector>

namespace testkit {

// channels: 1 grey, 3 RGB or 4 RGBA; pixels: width × height × channels bytes, rows top down.
std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, uint8_t channels, const std::vector<uint8_t>& pixels);

// A width × height RGB picture whose samples follow a fixed pattern of the coordinates.
std::vector<uint8_t> pattern_png(uint32_t width, uint32_t height);

}  // namespace testkit
