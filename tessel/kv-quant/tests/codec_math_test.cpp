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

#ifndef CODEC_MATH_SUITE
#define CODEC_MATH_SUITE CodecMath
#endif

namespace {

using namespace tessel::kv_quant;

// The widths this build uses and this machine lacks are skipped, not failed, and so are those
// above the cap TESSEL_SIMD_MAX (scalar, avx2 or avx512) sets to imitate a narrower processor.
[[maybe_unused]] int capped_lanes() {
  const char* cap = std::getenv("TESSEL_SIMD_MAX");
  const std::string value = cap != nullptr ? cap : "";
  return value == "scalar" ? 1 : value == "avx2" ? 8 : 16;
}
#if defined(__AVX512F__)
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
  for (size_t i = 0; i < n; i += 13) v[i] = specials[(i / 13) % 8];
  return v;
}

float scalar_abs_max(const float* x, int64_t n) {
  float m = 0.0f;
  for (int64_t i = 0; i < n; ++i)
    if (std::fabs(x[i]) > m) m = std::fabs(x[i]);
  return m;
}

TEST(CODEC_MATH_SUITE, AbsMaxSkipsNanAndHandlesEveryTail) {
  REQUIRE_BUILD_SIMD();
  const auto v = tricky_values(300, 1);
  for (int64_t n : {0, 1, 7, 8, 9, 31, 32, 33, 128, 300})
    EXPECT_EQ(std::bit_cast<uint32_t>(codec::abs_max(v.data(), n)), std::bit_cast<uint32_t>(scalar_abs_max(v.data(), n)))
        << n;
  std::vector<float> inf = {1.0f, -INFINITY, 2.0f};
  EXPECT_EQ(codec::abs_max(inf.data(), 3), INFINITY);
}

TEST(CODEC_MATH_SUITE, Q8GroupsMatchTheScalarRules) {
  REQUIRE_BUILD_SIMD();
  for (uint32_t seed = 0; seed < 20; ++seed) {
    auto v = tricky_values(128, seed);
    if (seed == 1) {
      v.assign(128, 0.0f);
      v[0] = 254.0f, v[1] = 1.0f, v[2] = -3.0f, v[3] = 3.0f, v[4] = -1.0f;  // scale 2: exact halves
    }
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
    for (int i = 0; i < entries; ++i) cb[i] = -2.0f + 4.0f * float(i) / float(entries - 1);
    for (int k = 0; k + 1 < entries; ++k) boundaries[k] = (cb[k] + cb[k + 1]) * 0.5f;
    for (uint32_t seed = 0; seed < 20; ++seed) {
      SCOPED_TRACE(bits);
      auto v = tricky_values(32, 100 + seed);
      if (seed == 0) {
        for (int k = 0; k < entries - 1; ++k) v[k] = boundaries[k];  // ties with scale 1
        v[31] = 2.0f;
      }
      uint8_t packed[16];
      const float scale = codec::turbo_encode_group(v.data(), 2.0f, boundaries.data(), entries - 1, bits, packed);
      const float m = scalar_abs_max(v.data(), 32);
      ASSERT_EQ(std::bit_cast<uint32_t>(scale), std::bit_cast<uint32_t>(m > 0 ? m / 2.0f : 0.0f));
      const float inv = scale > 0 ? 1.0f / scale : 0.0f;
      for (int i = 0; i < 32; ++i) {
        uint32_t want = 0;
        for (float b : boundaries) want += v[i] * inv > b ? 1 : 0;
        ASSERT_EQ(codec::unpack_index(packed, bits, i), want) << seed << " at " << i;
      }
    }
  }
}

}  // namespace
