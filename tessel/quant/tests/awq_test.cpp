/*
 * Checks the conversion of AWQ tensors, whose nibbles are interleaved and whose rows run over the
 * input dimension, into transposed words with nibbles in plain order. The packing helper builds
 * the AWQ side from a readable code table, and the two readers pick words and half floats out of
 * the converted bytes. Zero points take the same nibble layout and come back folded into biases,
 * next to the transposed scales.
 */
#include "tessel/quant/awq.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace tessel::quant::awq;

// Column 8w + order[p] lives in nibble p of an AWQ word.
constexpr unsigned kOrder[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// Packs a rows x cols code table in the AWQ layout.
std::vector<uint8_t> awq_pack(const std::vector<uint8_t>& codes, size_t rows, size_t cols) {
  // cols must be a multiple of 8, since leftover columns would be dropped, and codes must be below
  // 16, since they are not masked before the shift.
  std::vector<uint8_t> out;
  for (size_t r = 0; r < rows; ++r)
    for (size_t w = 0; w < cols / 8; ++w) {
      uint32_t word = 0;
      // Nibble 1 (bits 4..7) takes column 2 and nibble 4 (bits 16..19) takes column 1.
      for (unsigned p = 0; p < 8; ++p) word |= uint32_t{codes[r * cols + 8 * w + kOrder[p]]} << (4 * p);
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
  return out;
}

uint32_t word_at(const std::vector<uint8_t>& bytes, size_t index) {
  uint32_t v;
  // Copying avoids an unaligned read through a cast pointer; the result is in host byte order.
  std::memcpy(&v, &bytes[4 * index], 4);
  return v;
}

uint16_t half_at(const std::vector<uint8_t>& bytes, size_t index) {
  return static_cast<uint16_t>(bytes[2 * index] | bytes[2 * index + 1] << 8);
}

TEST(AwqQweight, InterleavedNibblesLandInColumnOrder) {
  // K = 8, N = 8; row 0 holds nibbles 0..7, the other rows are 0.
  std::vector<uint8_t> qweight(8 * 4, 0);
  // Nibble p holds the value p, so each output code names the nibble it came from: column 1 sits
  // in nibble 4 and must read 4.
  const uint32_t word = 0x76543210u;
  std::memcpy(qweight.data(), &word, 4);
  auto out = convert_awq_qweight(qweight, 8, 8);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 32u);
  const uint32_t expected[8] = {0, 4, 1, 5, 2, 6, 3, 7};  // code of column j from input row 0
  // The whole word can be compared because input row 0 fills nibble 0 and the seven other rows are
  // 0.
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(word_at(*out, j), expected[j]) << "column " << j;
}

TEST(AwqQweight, TransposesEveryCodeIntoTargetWords) {
  std::mt19937 rng(3);
  // The non-square shapes would expose swapped dimensions, which 8 x 8 alone could hide.
  for (auto [k_in, n_out] : {std::pair<size_t, size_t>{8, 8}, {16, 24}, {32, 8}}) {
    std::vector<uint8_t> codes(k_in * n_out);
    for (auto& c : codes) c = rng() & 0xF;
    auto out = convert_awq_qweight(awq_pack(codes, k_in, n_out), k_in, n_out);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), n_out * k_in / 8 * 4);
    for (size_t j = 0; j < n_out; ++j)
      for (size_t r = 0; r < k_in; ++r) {
        // Each output column owns k_in / 8 words, with input rows in plain nibble order: for K =
        // 16, j = 2 and r = 11 this is word 2 * 2 + 1 = 5, bits 12..15.
        const uint32_t w = word_at(*out, j * (k_in / 8) + r / 8);
        ASSERT_EQ((w >> (4 * (r % 8))) & 0xF, codes[r * n_out + j]) << "K=" << k_in << " N=" << n_out;
      }
  }
}

TEST(AwqQweight, RejectsWrongLength) {
  auto out = convert_awq_qweight(std::vector<uint8_t>(31), 8, 8);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), tessel::Error::Kind::Loader);
  EXPECT_EQ(out.error().text(), "convert_awq_qweight: expected 32 bytes, got 31");
}

TEST(AwqQzeros, TransposesScalesAndFoldsZeroPointsIntoBiases) {
  // G = 2, N = 8: zero points column j of group g = (g == 0 ? 0 : 8); scale 0.5 everywhere
  // except [1][3] = 1.0.
  const size_t groups = 2, n = 8;
  std::vector<uint8_t> zeros(groups * n, 0);
  for (size_t j = 0; j < n; ++j) zeros[n + j] = 8;
  // Differs from its neighbours, so a column mix-up in the second group shows.
  zeros[n + 5] = 3;
  std::vector<uint8_t> scales;
  for (size_t g = 0; g < groups; ++g)
    for (size_t j = 0; j < n; ++j) {
      // Half-float bit patterns, 0x3C00 for 1.0 and 0x3800 for 0.5, stored low byte first below.
      const uint16_t s = (g == 1 && j == 3) ? 0x3C00 : 0x3800;
      scales.push_back(s & 0xFF);
      scales.push_back(s >> 8);
    }
  auto out = convert_awq_qzeros_to_biases(awq_pack(zeros, groups, n), scales, groups, n);
  ASSERT_TRUE(out.ok());
  const auto& [t_scales, t_biases] = *out;
  ASSERT_EQ(t_scales.size(), 32u);
  ASSERT_EQ(t_biases.size(), 32u);
  for (size_t j = 0; j < n; ++j) {
    // Output runs by column, then group: input [g][j] lands at j * groups + g.
    EXPECT_EQ(half_at(t_scales, j * groups + 0), 0x3800);
    // The comparison is on bits because -0.0 == 0.0 as floats; negating the product yields 0x8000,
    // while subtracting it from zero would yield 0x0000.
    EXPECT_EQ(half_at(t_biases, j * groups + 0), 0x8000) << "zero point 0 gives -0.0";
  }
  EXPECT_EQ(half_at(t_biases, 0 * groups + 1), 0xC400);  // 0.5 * 8 -> -4.0
  EXPECT_EQ(half_at(t_scales, 3 * groups + 1), 0x3C00);
  EXPECT_EQ(half_at(t_biases, 3 * groups + 1), 0xC800);  // 1.0 * 8 -> -8.0
  EXPECT_EQ(half_at(t_biases, 5 * groups + 1), 0xBE00);  // 0.5 * 3 -> -1.5
}

TEST(AwqQzeros, ReportsTheFirstWrongLength) {
  struct Case {
    size_t zeros_len, scales_len;
    std::string text;
  };
  // For G = 2 and N = 8, zero points take 16 / 2 = 8 bytes and scales 16 * 2 = 32. The second row
  // breaks both lengths and must name the zero points.
  const Case cases[] = {
      {8, 31, "convert_awq_qzeros: expected 32 scales bytes, got 31"},
      {7, 31, "convert_awq_qzeros: expected 8 qzeros bytes, got 7"},
  };
  for (const auto& c : cases) {
    auto out = convert_awq_qzeros_to_biases(std::vector<uint8_t>(c.zeros_len), std::vector<uint8_t>(c.scales_len), 2, 8);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), tessel::Error::Kind::Loader);
    EXPECT_EQ(out.error().text(), c.text);
  }
}

}  // namespace
