/*
 * Checks the packing helpers against each other and against fixed words. The first test packs
 * random codes, unpacks them and reads the same words again through unpack8, so the word view and
 * the byte view must agree. The second pins the bit positions, which a round trip alone would miss
 * if packing and unpacking shared one mistake.
 */
#include "tessel/quant/affine_packing.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace tessel::quant::affine;

TEST(AffinePacking, RoundTripsEveryWidth) {
  std::mt19937 rng(7);
  for (unsigned bits : {2u, 3u, 4u, 5u, 6u, 8u}) {
    for (size_t cols : {size_t{1}, size_t{5}, size_t{32}, size_t{37}, size_t{64}, size_t{128}}) {
      std::vector<uint8_t> codes(cols);
      for (auto& c : codes) c = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
      // Filled with non-zero bits so that the test fails if pack_row stops clearing the words
      // before it ORs codes in.
      std::vector<uint32_t> words(packed_words_per_row(cols, bits), 0xDEADBEEF);
      pack_row(codes, bits, words);
      std::vector<uint8_t> back(cols);
      unpack_row(words, bits, back);
      EXPECT_EQ(back, codes) << "bits=" << bits << " cols=" << cols;
      // Bits past the last code are zero, so a row compares and hashes by its words.
      const size_t used = cols * bits % 32;
      // 37 codes of 3 bits take 111 bits, so 15 bits of the fourth word are used. A full last word
      // has no tail to test.
      if (used != 0) {
        EXPECT_EQ(words.back() >> used, 0u) << "bits=" << bits << " cols=" << cols;
      }
      // The eight-at-a-time byte reader sees the same codes.
      const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
      // Only whole groups of eight are read: 1 and 5 columns skip the loop, and 37 leaves out its
      // last five codes.
      for (size_t k = 0; k + 8 <= cols; k += 8) {
        uint32_t eight[8];
        switch (bits) {
          case 2: unpack8<2>(bytes + k / 8 * 2, eight); break;
          case 3: unpack8<3>(bytes + k / 8 * 3, eight); break;
          case 4: unpack8<4>(bytes + k / 8 * 4, eight); break;
          case 5: unpack8<5>(bytes + k / 8 * 5, eight); break;
          case 6: unpack8<6>(bytes + k / 8 * 6, eight); break;
          case 8: unpack8<8>(bytes + k / 8 * 8, eight); break;
        }
        for (size_t i = 0; i < 8; ++i) ASSERT_EQ(eight[i], codes[k + i]) << "bits=" << bits << " code " << k + i;
      }
    }
  }
}

TEST(AffinePacking, WordSizesAndStraddlingCodes) {
  EXPECT_EQ(packed_words_per_row(64, 3), 6u);
  EXPECT_EQ(packed_words_per_row(64, 5), 10u);
  EXPECT_EQ(packed_words_per_row(64, 6), 12u);
  EXPECT_EQ(packed_words_per_row(32, 4), 4u);

  struct Case {
    unsigned bits;
    size_t index;  // the one non-zero code, all ones
    uint32_t word0;
    uint32_t word1;
  };
  const Case cases[] = {
      {3, 10, 0xC0000000u, 0x00000001u},  // bits 30..32
      {5, 6, 0xC0000000u, 0x00000007u},   // bits 30..34
      {6, 5, 0xC0000000u, 0x0000000Fu},   // bits 30..35
      {4, 7, 0xF0000000u, 0x00000000u},   // ends the word exactly
      {4, 8, 0x00000000u, 0x0000000Fu},
      {2, 0, 0x00000003u, 0x00000000u},
  };
  // At 5 bits, code 6 starts at bit 30: two of its ones land in word 0 and three in word 1, hence
  // 0xC0000000 and 7.
  for (const auto& c : cases) {
    std::vector<uint8_t> codes(64, 0);
    codes[c.index] = static_cast<uint8_t>((1u << c.bits) - 1);
    // 64 codes fill four words even at 2 bits, so words[1] exists in each case.
    std::vector<uint32_t> words(packed_words_per_row(64, c.bits));
    pack_row(codes, c.bits, words);
    EXPECT_EQ(words[0], c.word0) << "bits=" << c.bits;
    EXPECT_EQ(words[1], c.word1) << "bits=" << c.bits;
    EXPECT_EQ(code_at(words.data(), c.index, c.bits), codes[c.index]);
  }
}

}  // namespace
