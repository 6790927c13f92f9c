#include "testkit/affine_quant.h"

#include <stdexcept>

#include "common/affine_fit.h"

namespace testkit {

AffineQuantized quantize_affine(std::span<const float> values, size_t rows, size_t cols, uint32_t bits,
                                uint32_t group_size) {
  if (bits == 0 || bits > 8 || group_size == 0 || cols % group_size != 0 || (cols * bits) % 32 != 0 ||
      values.size() != rows * cols) {
    throw std::invalid_argument("quantize_affine: unsupported shape or settings");
  }
  const float levels = static_cast<float>((1u << bits) - 1);
  const size_t groups = cols / group_size;
  AffineQuantized out;
  out.codes.resize(rows * cols);
  out.scales.resize(rows * groups);
  out.biases.resize(rows * groups);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t g = 0; g < groups; ++g) {
      const float* group = values.data() + r * cols + g * group_size;
      const common::affine::GroupGrid grid = common::affine::fit_group(group, group_size, levels);
      out.scales[r * groups + g] = grid.scale;
      out.biases[r * groups + g] = grid.bias;
      uint8_t* codes = out.codes.data() + r * cols + g * group_size;
      for (size_t i = 0; i < group_size; ++i)
        codes[i] = static_cast<uint8_t>(common::affine::code_on(grid, group[i], levels));
    }
  }
  out.packed = pack_codes(out.codes, rows, cols, bits);
  return out;
}

std::vector<uint32_t> pack_codes(std::span<const uint8_t> codes, size_t rows, size_t cols, uint32_t bits) {
  const size_t words_per_row = cols * bits / 32;
  std::vector<uint32_t> packed(rows * words_per_row, 0);
  for (size_t r = 0; r < rows; ++r) {
    uint32_t* row = packed.data() + r * words_per_row;
    for (size_t c = 0; c < cols; ++c) {
      uint64_t bit = c * bits;
      uint64_t code = codes[r * cols + c];
      row[bit / 32] |= static_cast<uint32_t>(code << (bit % 32));
      if (bit % 32 + bits > 32) row[bit / 32 + 1] |= static_cast<uint32_t>(code >> (32 - bit % 32));
    }
  }
  return packed;
}

std::vector<uint8_t> unpack_codes(std::span<const uint32_t> packed, size_t rows, size_t cols, uint32_t bits) {
  const size_t words_per_row = cols * bits / 32;
  const uint32_t mask = (1u << bits) - 1;
  std::vector<uint8_t> codes(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    const uint32_t* row = packed.data() + r * words_per_row;
    for (size_t c = 0; c < cols; ++c) {
      uint64_t bit = c * bits;
      uint64_t word = row[bit / 32];
      if (bit % 32 + bits > 32) word |= static_cast<uint64_t>(row[bit / 32 + 1]) << 32;
      codes[r * cols + c] = static_cast<uint8_t>((word >> (bit % 32)) & mask);
    }
  }
  return codes;
}

}  // namespace testkit
