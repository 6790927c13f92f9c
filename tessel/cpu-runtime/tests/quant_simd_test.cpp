// The SIMD code decoders against the scalar bit-stream reader, for every bit width and element
// kind, at the vector width this test program was built for.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tcr-quant-simd.h"

namespace tessel::tcr::detail::qsimd {
namespace {

// The generator is seeded explicitly, so a given seed yields the same bytes on every run and a
// failing code can be reproduced.
std::vector<uint8_t> random_row(size_t bytes, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> row(bytes);
  for (auto& b : row) b = uint8_t(gen());
  return row;
}

// NaN never equals itself, so two NaNs count as a match whatever their bits; +0 and -0 match too.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

template <int Bits, Elem E>
void check_decode() {
  // 256 codes end on a byte boundary at any width, e.g. 3 bits take 96 bytes. The loop steps by
  // kLanes, which must divide 256 for the last decode to stay within these codes.
  const int64_t codes = 256;
  std::vector<uint8_t> row = random_row(codes * Bits / 8, Bits * 10 + int(E));
  for (int64_t c = 0; c < codes; c += kLanes) {
    float got[kLanes];
    vec::store(got, decode<Bits, E>(row.data(), c));
    for (int i = 0; i < kLanes; ++i) {
      float want = elem_value<E>(code_at<Bits>(row.data(), c + i));
      ASSERT_TRUE(same(got[i], want)) << "bits " << Bits << " elem " << int(E) << " code " << c + i << ": " << got[i]
                                      << " vs " << want;
    }
  }
}

TEST(QuantSimd, DecodeMatchesTheBitStream) {
  check_decode<2, Elem::Int>();
  check_decode<3, Elem::Int>();
  check_decode<4, Elem::Int>();
  check_decode<5, Elem::Int>();
  check_decode<6, Elem::Int>();
  check_decode<8, Elem::Int>();
  check_decode<4, Elem::Fp4>();
  check_decode<8, Elem::Fp8>();
}

TEST(QuantSimd, PlanarFourBitDecodeMatchesPermutedOrder) {
  if (!kPlanar4) GTEST_SKIP() << "no vector path in this build";
  // Two vectors of 4-bit codes, 2 * kLanes in all, fill exactly kLanes bytes.
  std::vector<uint8_t> row = random_row(kLanes, 9);
  vec::V even, odd;
  decode4_planar<Elem::Fp4>(row.data(), even, odd);
  float got[2 * kLanes];
  vec::store(got, even);
  // The even vector fills the first half and the odd one the second, the order permute_planar4
  // must produce from the scalar values.
  vec::store(got + kLanes, odd);
  std::vector<float> natural(2 * kLanes), permuted(2 * kLanes);
  for (int i = 0; i < 2 * kLanes; ++i) natural[i] = elem_value<Elem::Fp4>(code_at<4>(row.data(), i));
  permute_planar4(natural.data(), 2 * kLanes, permuted.data());
  for (int i = 0; i < 2 * kLanes; ++i) EXPECT_EQ(got[i], permuted[i]) << i;
}

}  // namespace
}  // namespace tessel::tcr::detail::qsimd
