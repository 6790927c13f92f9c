// The split-K decode kernels' headers as text, and their in-kernel decode of one block against
// the CPU decoders, bit for bit.

#include <gtest/gtest.h>

#include <random>

#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/flash_decode_headers.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/turboquant.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Pins both generated headers as exact substrings, so a change of spacing or digits fails here
// even if the kernel's result would stay the same.
TEST(FlashDecodeHeaders, Texts) {
  for (uint8_t bits : {3, 4}) {
    SCOPED_TRACE(int(bits));
    const std::string rotor = *build_rotor_flash_header(bits), iso = *build_iso_flash_header(bits);
    // Both follow from the width: 3 bits give a mask of 7 and 8 entries, 4 bits a mask of 15 and
    // 16 entries.
    const std::string mask = bits == 3 ? "0x7u" : "0xFu", entries = bits == 3 ? "[8]" : "[16]";
    EXPECT_TRUE(has(rotor, "#define RF_BITS " + std::to_string(bits) + "u\n"));
    EXPECT_TRUE(has(rotor, "#define RF_MASK " + mask + "\n"));
    EXPECT_TRUE(has(rotor, "#define RF_GROUP_SIZE 3u\n"));
    EXPECT_TRUE(has(rotor, "constant float RF_CB" + entries + " = {\n"));
    EXPECT_TRUE(has(rotor, "#define RF_TILE_SIZE 64u\n#define RF_HEAD_DIM_MAX 512\n"));
    EXPECT_TRUE(has(rotor, render_decode_fn()));
    EXPECT_TRUE(has(iso, "#define IF_BITS " + std::to_string(bits) + "u\n#define IF_MASK " + mask + "\n"));
    EXPECT_TRUE(has(iso, "constant float ISO_CB" + entries + " = {\n"));
    EXPECT_TRUE(has(iso, "constant float ISO_QW = as_type<float>(0x3EE4F930u);\n"
                         "constant float ISO_QCX = as_type<float>(0xBF393E4Cu);\n"
                         "constant float ISO_QCY = as_type<float>(0xBE8D8368u);\n"
                         "constant float ISO_QCZ = as_type<float>(0xBEE4F930u);\n"));
    EXPECT_TRUE(has(iso, "#define IF_TILE_SIZE 64u\n#define IF_HEAD_DIM_MAX 512\n"));
    EXPECT_TRUE(has(iso, "inline float if_decode_k_lane("));
  }
  const std::string rotor = *build_rotor_flash_header(3);
  // Rows e1 and e2 of the product table.
  EXPECT_TRUE(has(rotor, "    1u, 0u, 4u, 5u, 2u, 3u, 7u, 6u, \n    2u, 4u, 0u, 6u, 1u, 7u, 3u, 5u, \n"));
  // Signs of the same two rows. Row e1 is all plus because e1 is already leftmost; in row e2,
  // moving e1 past e2 costs a minus, so entry 1 (e2 times e1) is -1.
  EXPECT_TRUE(has(rotor, "    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, \n"
                         "    1.0f, -1.0f, 1.0f, 1.0f, -1.0f, -1.0f, 1.0f, -1.0f, \n"));
  struct Product {
    int i, j, slot;
    float sign;
  };
  // Slot 4 is the product of slots 1 and 2: e1e2 gives +1 there and e2e1 gives -1, so swapped
  // factors are caught. e1 squares to +1 and slot 4 to -1.
  for (const Product& p : {Product{1, 2, 4, 1.0f}, Product{2, 1, 4, -1.0f}, Product{1, 1, 0, 1.0f},
                           Product{4, 4, 0, -1.0f}}) {
    EXPECT_EQ(blade_product(p.i, p.j).slot, p.slot);
    EXPECT_EQ(blade_product(p.i, p.j).sign, p.sign);
  }
  EXPECT_EQ(build_rotor_flash_header(5).error().display(), "quant: rotor_flash_decode: bits must be 3 or 4, got 5");
  EXPECT_EQ(build_iso_flash_header(2).error().display(), "quant: iso_flash_decode: bits must be 3 or 4, got 2");
}

TEST(FlashDecodeHeaders, InKernelDecodeEqualsTheCpuDecoders) {
  std::mt19937 rng(7);
  // Kept above zero: a zero scale or norm would wipe out its values on both sides and hide a
  // mismatch.
  std::uniform_real_distribution<float> unit(0.1f, 2.0f);
  constexpr uint32_t kTokens = 5, kDim = 128;
  for (uint8_t bits : {3, 4}) {
    SCOPED_TRACE(int(bits));
    // A rotor word holds eight codes, so 24 bits are in use at width 3 and all 32 at width 4.
    const uint32_t used = bits == 3 ? 0xFFFFFFu : 0xFFFFFFFFu;
    // Rotor: 43 blocks, the last covering slots 126 and 127 only.
    const uint32_t groups = static_cast<uint32_t>(rotor_n_groups(kDim));
    std::vector<uint32_t> codes(kTokens * groups);
    std::vector<float> scales(codes.size()), norms(kTokens);
    for (uint32_t& w : codes) w = rng() & used;
    for (float& s : scales) s = unit(rng);
    for (float& n : norms) n = unit(rng);
    const std::vector<float> table = make_rotor_table(4, 0, groups);
    const std::vector<float> cpu = *rotor_decode(codes, scales, norms, table, kDim, bits);
    for (uint32_t t = 0; t < kTokens; ++t)
      for (uint32_t g = 0; g < groups; ++g) {
        const std::array<float, 3> out = rf_decode_k_group(codes, scales, norms, table, t, groups, g, bits);
        // The bound cuts the last block short. For g = 42, e = 2 would be slot 128, the next
        // token's first value, or past the end for the last token.
        for (uint32_t e = 0; e < 3 && 3 * g + e < kDim; ++e) ASSERT_EQ(out[e], cpu[t * kDim + 3 * g + e]) << t << " " << g;
      }
    // Iso: 32 blocks of four.
    const uint32_t iso_groups = kDim / 4, iso_used = bits == 3 ? 0xFFFu : 0xFFFFu;
    std::vector<uint32_t> iso_codes(kTokens * iso_groups);
    std::vector<float> iso_scales(iso_codes.size()), quats(4 * iso_codes.size());
    for (uint32_t& w : iso_codes) w = rng() & iso_used;
    for (float& s : iso_scales) s = unit(rng);
    // The lane decoder takes no quaternions while the CPU decoder wants one per block, so each
    // block gets the fixed one; with other values the two could not agree.
    for (size_t i = 0; i < quats.size(); ++i) quats[i] = iso_fixed_quat()[i % 4];
    const std::vector<float> iso_cpu = *iso_decode_fast(iso_codes, iso_scales, quats, norms, kTokens, kDim, bits);
    for (uint32_t t = 0; t < kTokens; ++t)
      for (uint32_t lane = 0; lane < kDim; ++lane)
        ASSERT_EQ(if_decode_k_lane(iso_codes, iso_scales, norms, t, iso_groups, lane, bits), iso_cpu[t * kDim + lane]);
  }
  // The identity rotor hands back the unpacked vector slots times the norm.
  const std::vector<uint32_t> word = {0x76543210u};
  const std::vector<float> scale = {0.5f}, norm = {3.0f}, identity = {1, 0, 0, 0};
  const std::array<float, 3> out = rf_decode_k_group(word, scale, norm, identity, 0, 1, 0, 4);
  const std::span<const float> cb = turbo_codebook(4);
  // Nibble n of the word holds n and the vector slots are 1 to 3, so value e reads code e + 1:
  // out[0] is 0.5 * cb[1] * 3.
  for (int e = 0; e < 3; ++e) EXPECT_EQ(out[e], (0.5f * cb[e + 1]) * 3.0f);
}

}  // namespace
