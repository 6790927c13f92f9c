// The group routines the CPU codecs and their kernels share, against plain scalar statements of
// the same rules. Built once with the machine's SIMD and once without, so both paths are checked
// on every machine.

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <string>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "codec_math.h"
#include "kernel_buffers.h"
#include "planar_math.h"
#include "simd_cap.h"

#ifndef CODEC_MATH_SUITE
// The same source can be built more than once in one program if each build sets its own suite name
// beforehand.
#define CODEC_MATH_SUITE CodecMath
#endif

namespace {

using namespace tessel::kv_quant;

using kvtest::capped_lanes;
#if defined(__AVX512F__)
// Both conditions count: the processor must have the instructions and the lane cap must allow 16.
// The skip returns from the enclosing function, so it has to stand in the TEST body before the
// first codec call.
#define REQUIRE_BUILD_SIMD()                                                                    \
  if (!__builtin_cpu_supports("avx512f") || capped_lanes() < 16) GTEST_SKIP() << "no AVX-512 here"
#elif defined(__AVX2__)
#define REQUIRE_BUILD_SIMD()                                                                              \
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || capped_lanes() < 8) GTEST_SKIP() \
      << "no AVX2 here"
#else
#define REQUIRE_BUILD_SIMD() (void)0
#endif

// Gaussian groups with the values that trip vector code: NaN, infinities, signed zeros, exact
// halves after scaling and ties on the boundaries.
std::vector<float> tricky_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, 0.5f, -0.5f, 1.5f, -2.5f, 127.0f};
  // Every 13th value is replaced, a step that shares no factor with the vector widths, so specials
  // fall in changing lanes. A group of 32 gets only the first three (NaN, -0.0 and 0.0 at 0, 13
  // and 26); a group of 128 gets all eight.
  for (size_t i = 0; i < n; i += 13) v[i] = specials[(i / 13) % 8];
  return v;
}

// A NaN compares false and is passed over, so an empty or all-NaN input gives 0.
float scalar_abs_max(const float* x, int64_t n) {
  float m = 0.0f;
  for (int64_t i = 0; i < n; ++i)
    if (std::fabs(x[i]) > m) m = std::fabs(x[i]);
  return m;
}

TEST(CODEC_MATH_SUITE, AbsMaxSkipsNanAndHandlesEveryTail) {
  REQUIRE_BUILD_SIMD();
  const auto v = tricky_values(300, 1);
  // The lengths lie on and beside multiples of 8 and 32, so whole vectors, leftovers and the empty
  // input all occur.
  for (int64_t n : {0, 1, 7, 8, 9, 31, 32, 33, 128, 300})
    EXPECT_EQ(std::bit_cast<uint32_t>(codec::abs_max(v.data(), n)), std::bit_cast<uint32_t>(scalar_abs_max(v.data(), n)))
        << n;
  // Infinity must survive, unlike NaN; three values are too few for an 8-lane vector.
  std::vector<float> inf = {1.0f, -INFINITY, 2.0f};
  EXPECT_EQ(codec::abs_max(inf.data(), 3), INFINITY);
}

TEST(CODEC_MATH_SUITE, Q8GroupsMatchTheScalarRules) {
  REQUIRE_BUILD_SIMD();
  for (uint32_t seed = 0; seed < 20; ++seed) {
    auto v = tricky_values(128, seed);
    if (seed == 1) {
      v.assign(128, 0.0f);
      // The maximum 254 gives scale 254 / 127 = 2. Then 1 becomes 0.5, coded 1 when halves go away
      // from zero and 0 when they go to even, while -3 becomes -1.5 and is coded -2 by both.
      v[0] = 254.0f, v[1] = 1.0f, v[2] = -3.0f, v[3] = 3.0f, v[4] = -1.0f;  // scale 2: exact halves
    }
    // The scale becomes infinite and its inverse 0. Finite values are then coded 0, and infinity
    // times 0 is a NaN, which is coded 0 as well.
    if (seed == 2) v[7] = INFINITY;
    int8_t away[128], even[128];
    const float s1 = codec::q8_encode_group<true>(v.data(), away);
    const float s2 = codec::q8_encode_group<false>(v.data(), even);
    const float m = scalar_abs_max(v.data(), 128);
    const float scale = m > 0 ? m / 127.0f : 0.0f;
    const float inv = scale > 0 ? 1.0f / scale : 0.0f;
    ASSERT_EQ(std::bit_cast<uint32_t>(s1), std::bit_cast<uint32_t>(scale));
    ASSERT_EQ(std::bit_cast<uint32_t>(s2), std::bit_cast<uint32_t>(scale));
    for (int i = 0; i < 128; ++i) {
      const float r = v[i] * inv;
      // NaN has to be caught first: fmax would ignore it and return -128. The clamp matters for
      // the int8 range before the conversion to int.
      const auto clamp = [](float x) { return x != x ? 0 : static_cast<int>(std::fmin(std::fmax(x, -128.0f), 127.0f)); };
      ASSERT_EQ(away[i], clamp(std::round(r))) << seed << " at " << i;
      ASSERT_EQ(even[i], clamp(std::nearbyint(r))) << seed << " at " << i;
    }
  }
}

TEST(CODEC_MATH_SUITE, TurboGroupsMatchTheScalarRules) {
  REQUIRE_BUILD_SIMD();
  for (int bits = 1; bits <= 4; ++bits) {
    // An ascending codebook of 2^bits entries and its midpoints.
    const int entries = 1 << bits;
    std::vector<float> cb(entries), boundaries(entries - 1);
    // Evenly spaced from -2 to 2, so the largest entry is 2 at each width; with 2 bits the entries
    // are -2, -2/3, 2/3 and 2. That 2 is the maximum handed to the encoder below.
    for (int i = 0; i < entries; ++i) cb[i] = -2.0f + 4.0f * float(i) / float(entries - 1);
    for (int k = 0; k + 1 < entries; ++k) boundaries[k] = (cb[k] + cb[k + 1]) * 0.5f;
    for (uint32_t seed = 0; seed < 20; ++seed) {
      SCOPED_TRACE(bits);
      auto v = tricky_values(32, 100 + seed);
      if (seed == 0) {
        for (int k = 0; k < entries - 1; ++k) v[k] = boundaries[k];  // ties with scale 1
        v[31] = 2.0f;
      }
      // Room for the widest case: 32 codes of 4 bits fill 16 bytes, while 1-bit codes use only 4.
      uint8_t packed[16];
      const float scale = codec::turbo_encode_group(v.data(), 2.0f, boundaries.data(), entries - 1, bits, packed);
      const float m = scalar_abs_max(v.data(), 32);
      ASSERT_EQ(std::bit_cast<uint32_t>(scale), std::bit_cast<uint32_t>(m > 0 ? m / 2.0f : 0.0f));
      const float inv = scale > 0 ? 1.0f / scale : 0.0f;
      for (int i = 0; i < 32; ++i) {
        uint32_t want = 0;
        // The index is the number of boundaries strictly below the value, so a tie takes the lower
        // entry and a NaN takes entry 0. With 2 bits the boundaries are -4/3, 0 and 4/3, and 0.5
        // gets index 2.
        for (float b : boundaries) want += v[i] * inv > b ? 1 : 0;
        ASSERT_EQ(codec::unpack_index(packed, bits, i), want) << seed << " at " << i;
      }
      float back[32];
      codec::turbo_decode_group(packed, bits, scale, cb.data(), back);
      for (int i = 0; i < 32; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(back[i]),
                  std::bit_cast<uint32_t>(scale * cb[codec::unpack_index(packed, bits, i)]))
            << seed << " at " << i;
    }
  }
}

}  // namespace

namespace {

// Tables of one width with an ascending test codebook, the f32 rotation matrices of k·π/16 and
// the codebook's midpoints.
planar_math::Tables planar_test_tables(int bits) {
  planar_math::Tables t{};
  const int entries = 1 << bits;
  for (int i = 0; i < 16; ++i) t.codebook[i] = i < entries ? -2.0f + 4.0f * float(i) / float(entries - 1) : 0.0f;
  // Slots past the last midpoint hold infinity, which no value exceeds, so code that compares
  // against all 16 counts nothing extra.
  for (int i = 0; i < 16; ++i) t.boundaries[i] = i + 1 < entries ? (t.codebook[i] + t.codebook[i + 1]) * 0.5f : INFINITY;
  for (int k = 0; k < 16; ++k) {
    const float theta = float(k) * 3.14159274f / 16.0f;
    const float c = float(std::cos(double(theta))), s = float(std::sin(double(theta)));
    // Each rotation is stored row by row as c, -s, s, c. The sine and cosine are formed in double
    // and rounded once to f32, since the expected results depend on their exact bits.
    t.rot[0][k] = c, t.rot[1][k] = -s, t.rot[2][k] = s, t.rot[3][k] = c;
  }
  t.cb_max = 2.0f;
  t.bits = bits;
  t.n_boundaries = entries - 1;
  return t;
}

// Returns the other operand when one is NaN, and NaN only when both are.
float max_ignoring_nan(float a, float b) { return a != a ? b : b != b ? a : (a > b ? a : b); }

// The search as its rule reads, one pair at a time.
void planar_rule(const planar_math::Tables& t, bool kernel, float x0, float x1, float& scale_out, uint32_t& k_out,
                 uint32_t& i0_out, uint32_t& i1_out) {
  const auto index = [&](float y) {
    uint32_t n = 0;
    for (int j = 0; j < t.n_boundaries; ++j) n += y > t.boundaries[j] ? 1u : 0u;
    return n;
  };
  // The starting error is also a limit: a rotation must beat it to be chosen. The kernel rule
  // therefore rejects errors of 1e38 and more that the CPU rule can still accept. If no rotation
  // qualifies, as for a pair with a NaN, scale and rotation stay 0.
  float best = kernel ? 1.0e38f : INFINITY, best_scale = 0.0f;
  uint32_t best_k = 0, bi0 = 0, bi1 = 0;
  for (uint32_t k = 0; k < 16; ++k) {
    const float y0 = std::fma(t.rot[0][k], x0, t.rot[1][k] * x1);
    const float y1 = std::fma(t.rot[2][k], x0, t.rot[3][k] * x1);
    const float amax = max_ignoring_nan(std::fabs(y0), std::fabs(y1));
    const float scale = amax > 0 ? amax / t.cb_max : 0.0f;
    const float inv = scale > 0 ? 1.0f / scale : 0.0f;
    const uint32_t i0 = index(y0 * inv), i1 = index(y1 * inv);
    const float err = max_ignoring_nan(std::fabs(y0 - scale * t.codebook[i0]), std::fabs(y1 - scale * t.codebook[i1]));
    // The strict comparison keeps the lowest rotation among equal errors. It also rejects a NaN
    // error, because that compares false.
    if (err < best) best = err, best_scale = scale, best_k = k, bi0 = i0, bi1 = i1;
  }
  if (!kernel) {
    // The CPU codec recomputes the indices with the best rotation and scale.
    const float y0 = std::fma(t.rot[0][best_k], x0, t.rot[1][best_k] * x1);
    const float y1 = std::fma(t.rot[2][best_k], x0, t.rot[3][best_k] * x1);
    const float inv = best_scale > 0 ? 1.0f / best_scale : 0.0f;
    bi0 = index(y0 * inv), bi1 = index(y1 * inv);
  }
  scale_out = best_scale, k_out = best_k, i0_out = bi0, i1_out = bi1;
}

TEST(CODEC_MATH_SUITE, PlanarGroupsMatchTheRule) {
  REQUIRE_BUILD_SIMD();
  for (int bits = 1; bits <= 4; ++bits) {
    const planar_math::Tables t = planar_test_tables(bits);
    for (bool kernel : {false, true}) {
      for (uint32_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE(std::to_string(bits) + (kernel ? " kernel " : " cpu ") + std::to_string(seed));
        auto v = tricky_values(32, 300 + seed);
        // An infinity makes its pair's errors infinite or NaN. The pair 3e38, -3e38 is finite, but
        // turned by k = 4 its first coordinate would be about 4.2e38 and overflows f32.
        if (seed == 1) v[4] = INFINITY, v[9] = -INFINITY, v[20] = 3.0e38f, v[21] = -3.0e38f;
        // Leaves pairs (1, 0), (0, 1) and (1, 1), with all-zero pairs as the rest; those must come
        // out with scale 0 and not divide by it.
        if (seed == 2) v.assign(32, 0.0f), v[0] = 1.0f, v[3] = 1.0f, v[4] = 1.0f, v[5] = 1.0f;
        // Groups whose every pair is plain take the search of the smaller coordinate alone: no
        // specials, pairs of equal magnitudes, and magnitudes at and past the plain range's ends.
        if (seed == 3)
          for (size_t i = 0; i < v.size(); ++i) v[i] = std::isfinite(v[i]) && v[i] != 0.0f ? v[i] : 0.75f;
        // The first pairs are (-1, 1), (0.5, -0.5), (1, 1) and (-0.5, 0.5), so neither coordinate
        // is the smaller one before rotation.
        if (seed == 4)
          for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 3 == 0 ? -1.0f : 1.0f) * (i % 4 < 2 ? 1.0f : 0.5f);
        if (seed == 5) {
          const float edges[] = {1.0e-30f, -1.0e-30f, 9.0e-31f, 1.0e30f, -1.0e30f, 1.1e30f, 1.0e-40f, 2.0f};
          // Stepping by 3 visits all eight edges in each block of 8, and i / 8 shifts the next
          // block by one. Value 0 thus pairs edges 0 and 3, value 8 edges 1 and 4.
          for (size_t i = 0; i < v.size(); ++i) v[i] = edges[(i * 3 + i / 8) % 8];
        }
        // Sized for 4-bit codes: 32 codes fill 4 words, and 16 rotation numbers below 16 fill 2.
        // There is one scale per pair.
        uint32_t codes[4], rotations[2];
        float scales[16];
        planar_math::encode_group(t, kernel ? planar_math::Search::FromKernelLimit : planar_math::Search::FromInfinity,
                                  v.data(), codes, scales, rotations);
        for (int p = 0; p < 16; ++p) {
          float scale;
          uint32_t k, i0, i1;
          planar_rule(t, kernel, v[2 * p], v[2 * p + 1], scale, k, i0, i1);
          ASSERT_EQ(std::bit_cast<uint32_t>(scales[p]), std::bit_cast<uint32_t>(scale)) << p;
          ASSERT_EQ(planar_math::get_rotation(rotations, p), k) << p;
          ASSERT_EQ(planar_math::get_code(codes, bits, 2 * p), i0) << p;
          ASSERT_EQ(planar_math::get_code(codes, bits, 2 * p + 1), i1) << p;
        }
        float out[32];
        planar_math::decode_group(t, codes, scales, rotations, out);
        for (int p = 0; p < 16; ++p) {
          const uint32_t k = planar_math::get_rotation(rotations, p);
          const float a = scales[p] * t.codebook[planar_math::get_code(codes, bits, 2 * p)];
          const float b = scales[p] * t.codebook[planar_math::get_code(codes, bits, 2 * p + 1)];
          // Decoding turns back with the transposed matrix, hence rot[2] here and rot[1] in the
          // second coordinate. For k = 8 encoding maps (x0, x1) to about (-x1, x0), and this
          // returns (x0, x1). The fused form is part of the rule, because a separate multiply and
          // add may round differently.
          ASSERT_EQ(std::bit_cast<uint32_t>(out[2 * p]), std::bit_cast<uint32_t>(std::fma(t.rot[0][k], a, t.rot[2][k] * b)));
          ASSERT_EQ(std::bit_cast<uint32_t>(out[2 * p + 1]),
                    std::bit_cast<uint32_t>(std::fma(t.rot[1][k], a, t.rot[3][k] * b)));
        }
      }
    }
  }
}

// The decode kernels' row stores: each value as store_value converts it, NaNs, infinities,
// rounding ties and subnormals included, at aligned and unaligned destinations.
TEST(CODEC_MATH_SUITE, DecodedRowsStoreAsTheScalarConversionStores) {
  REQUIRE_BUILD_SIMD();
  const uint32_t patterns[] = {0x7fc00000u, 0x7f800001u, 0xffc12345u, 0x7f800000u, 0xff800000u, 0x00000000u,
                               0x80000000u, 0x3f808000u, 0x3f818000u, 0x3f80ffffu, 0x7f7fffffu, 0x00000001u,
                               0x807fffffu, 0x3effffffu, 0xbf7f8000u, 0x477fe000u};
  std::vector<float> values(64);
  // Each further block of 16 flips mantissa bits 4 and 5 only. The tie 0x3f808000 becomes
  // 0x3f808010, just above a tie, and the infinity 0x7f800000 becomes a NaN.
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::bit_cast<float>(patterns[i % 16] ^ uint32_t(i / 16 << 4));
  // A skew of one element moves the destination 2 bytes off the 64-byte boundary for bf16 and 4
  // bytes for f32; the arrays have one spare element for it.
  for (size_t skew : {0u, 1u}) {
    SCOPED_TRACE("skew " + std::to_string(skew));
    alignas(64) Bf16Bits halves[64 + 1];
    store_values(halves + skew, values.data(), 64);
    alignas(64) float floats[64 + 1];
    store_values(floats + skew, values.data(), 64);
    // Has to follow both stores and come before the first read of either array.
    stores_done();
    for (size_t i = 0; i < values.size(); ++i) {
      Bf16Bits want;
      store_value(&want, values[i]);
      ASSERT_EQ(halves[skew + i].bits, want.bits) << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(floats[skew + i]), std::bit_cast<uint32_t>(values[i])) << i;
    }
  }
}

}  // namespace
