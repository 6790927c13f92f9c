/*
 * Reorders AWQ tensors so that the output dimension comes first. Both converters check byte
 * lengths with saturating products before touching data, then unpack words into one code per byte
 * and write the transposed result into new byte vectors. The weight path repacks 8 by 8 blocks of
 * codes, while the zero-point path unpacks a whole table and merges it with the scales into
 * biases.
 */
#include "tessel/quant/awq.h"

#include <bit>
#include <cstring>
#include <string>

#include "checked_size.h"
#include "common/half.h"

namespace tessel::quant::awq {
namespace {

// Column 8w + j of an AWQ word sits in nibble kNibbleOfColumn[j].
constexpr unsigned kNibbleOfColumn[8] = {0, 4, 1, 5, 2, 6, 3, 7};

// Goes through memcpy because a byte buffer need not be aligned for a 32-bit read.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Unpacks one AWQ word into the codes of its eight columns.
void unpack_awq_word(uint32_t word, uint8_t codes[8]) {
  // Word 0x76543210, whose nibble n holds n, unpacks to 0, 4, 1, 5, 2, 6, 3, 7.
  for (unsigned j = 0; j < 8; ++j) codes[j] = (word >> (4 * kNibbleOfColumn[j])) & 0xF;
}

// Unpacks `rows` AWQ rows of n_words words each into a rows x cols code table (columns past the
// last whole word stay 0).
std::vector<uint8_t> unpack_awq_rows(const uint8_t* data, size_t rows, size_t n_words, size_t cols) {
  std::vector<uint8_t> codes(rows * cols);
  for (size_t r = 0; r < rows; ++r)
    for (size_t w = 0; w < n_words; ++w) unpack_awq_word(load_u32(data + 4 * (r * n_words + w)), &codes[r * cols + 8 * w]);
  return codes;
}

}  // namespace

Result<std::vector<uint8_t>> convert_awq_qweight(std::span<const uint8_t> qweight, size_t in_features,
                                                 size_t out_features) {
  const size_t n_words = out_features / 8;
  const size_t expected = mul_sat(in_features, n_words, 4);
  if (qweight.size() != expected)
    return common::fail(Error::loader("convert_awq_qweight: expected " + std::to_string(expected) + " bytes, got " +
                                      std::to_string(qweight.size())));
  const size_t k_words = in_features / 8;
  std::vector<uint8_t> out(out_features * k_words * 4);
  // Eight input rows at a time: they fill exactly one target word per output column.
  uint8_t codes[8][8];
  for (size_t k = 0; k < k_words; ++k) {
    for (size_t w = 0; w < n_words; ++w) {
      for (unsigned t = 0; t < 8; ++t) unpack_awq_word(load_u32(&qweight[4 * ((8 * k + t) * n_words + w)]), codes[t]);
      // codes[t][j] is input row 8k+t, column 8w+j, so gathering over t for a fixed j transposes
      // the block. Each target word is written once, whole.
      for (unsigned j = 0; j < 8; ++j) {
        uint32_t word = 0;
        for (unsigned t = 0; t < 8; ++t) word |= static_cast<uint32_t>(codes[t][j]) << (4 * t);
        // With in_features=16, k=1, w=0 and j=3 this is word 3 * 2 + 1 = 7, at byte 28; the code
        // of input row 13 lies in its bits 20..23.
        std::memcpy(&out[4 * ((8 * w + j) * k_words + k)], &word, 4);
      }
    }
  }
  return out;
}

Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> convert_awq_qzeros_to_biases(
    std::span<const uint8_t> qzeros, std::span<const uint8_t> scales, size_t n_groups, size_t out_features) {
  const size_t n_words = out_features / 8;
  const size_t zeros_expected = mul_sat(n_groups, n_words, 4);
  if (qzeros.size() != zeros_expected)
    return common::fail(Error::loader("convert_awq_qzeros: expected " + std::to_string(zeros_expected) +
                                      " qzeros bytes, got " + std::to_string(qzeros.size())));
  const size_t scales_expected = mul_sat(n_groups, out_features, 2);
  if (scales.size() != scales_expected)
    return common::fail(Error::loader("convert_awq_qzeros: expected " + std::to_string(scales_expected) +
                                      " scales bytes, got " + std::to_string(scales.size())));

  const std::vector<uint8_t> zeros = unpack_awq_rows(qzeros.data(), n_groups, n_words, out_features);
  std::vector<uint8_t> out_scales(scales.size());
  std::vector<uint8_t> out_biases(scales.size());
  for (size_t g = 0; g < n_groups; ++g) {
    for (size_t j = 0; j < out_features; ++j) {
      const uint8_t* s = &scales[2 * (g * out_features + j)];
      // With 2 groups and 8 columns, group 1 column 3 moves from byte 22 to byte 14. The scale
      // bytes are copied as they are, so they lose nothing to rounding.
      const size_t at = 2 * (j * n_groups + g);
      out_scales[at] = s[0];
      out_scales[at + 1] = s[1];
      const float scale = common::f16_to_f32(static_cast<uint16_t>(s[0] | s[1] << 8));
      // Scale 0.5 and zero point 8 give bias -4, so code 10 becomes 0.5 * 10 - 4 = 1, the same as
      // 0.5 * (10 - 8).
      const uint16_t bias = common::f32_to_f16(-(scale * static_cast<float>(zeros[g * out_features + j])));
      out_biases[at] = static_cast<uint8_t>(bias & 0xFF);
      out_biases[at + 1] = static_cast<uint8_t>(bias >> 8);
    }
  }
  return std::pair{std::move(out_scales), std::move(out_biases)};
}

}  // namespace tessel::quant::awq
