// The row primitives of the attention kernels over packed rows: the weighted value sums (affine
// 4- and 8-bit codes, turbo4 codebook codes) close to an exact reference, probabilities below the
// threshold left out, and their 16-lane form equal bit for bit to the 8-lane one where the
// processor has both; the q8 dot products of one to five query rows, one key or sixteen at once,
// close to exact dots.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attention/simd_rows.h"
#include "attention/simd_rows512.h"
#include "simd_cap.h"

#ifndef ATTENTION_ROWS_SUITE
// A wrapper that defines the name before including this source registers the same tests under its
// own suite; this default serves a direct build.
#define ATTENTION_ROWS_SUITE AttentionRows
#endif

namespace tessel::kv_quant::attn_rows {
namespace {

using kvtest::capped_lanes;
#if defined(TESSEL_ATTN_AVX512)
// Code built for AVX-512 would fault on a processor without it, so the test body stops here first.
// GTEST_SKIP returns only from the function it stands in, so the macro belongs in the TEST body
// and not in a helper.
#define REQUIRE_BUILD_SIMD() \
  if (!__builtin_cpu_supports("avx512bw") || capped_lanes() < 16) GTEST_SKIP() << "no AVX-512 here"
#elif defined(TESSEL_ATTN_AVX2)
#define REQUIRE_BUILD_SIMD()                                                                              \
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || capped_lanes() < 8) GTEST_SKIP() \
      << "no AVX2 here"
#else
#define REQUIRE_BUILD_SIMD() (void)0
#endif

// The comparison is strict: a weight below this value is dropped from the affine sums and one
// equal to it counts. The kernels and the exact reference get the same constant.
constexpr float kEps = 1e-6f;

// Rows lie end to end without padding: row i starts at word i * d * bits / 32, and its scales and
// biases at i * d / group. The 16 codebook entries are shared by all rows.
struct Rows {
  int32_t n, d, bits, group;
  std::vector<uint32_t> codes;
  std::vector<float> scales, biases, cb;
  std::vector<std::vector<float>> w;  // per probability row
};

// n packed rows of d codes; a third of the weights below the threshold, one row all zero.
Rows random_rows(int32_t n, int32_t d, int32_t bits, int32_t group, int32_t reps, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // A row has to fill whole 32-bit words: 128 codes of 4 bits take 16 words, so 300 such rows take
  // 4800.
  Rows r{n, d, bits, group, std::vector<uint32_t>(size_t(n) * d * bits / 32), {}, {}, {}, {}};
  for (uint32_t& c : r.codes) c = uint32_t(rng());
  r.scales.resize(size_t(n) * d / group);
  r.biases.resize(r.scales.size());
  for (float& s : r.scales) s = unit(rng);
  for (float& b : r.biases) b = unit(rng);
  for (int i = 0; i < 16; ++i) r.cb.push_back(unit(rng));
  for (int32_t k = 0; k < reps; ++k) {
    std::vector<float> w(static_cast<size_t>(n));
    // Positions 0, 3, 6 and so on get 5e-7, half the threshold. The others get a random share of
    // at most 1/n.
    for (int32_t i = 0; i < n; ++i) w[size_t(i)] = i % 3 == 0 ? 5e-7f : std::fabs(unit(rng)) / float(n);
    w[7] = kEps;  // exactly the threshold: kept
    r.w.push_back(w);
  }
  // Position 3 goes from 5e-7 to an exact zero, so zero and merely small weights both occur. With
  // reps 0 there are no weight rows and these loops do nothing.
  for (int32_t k = 0; k < reps; ++k) r.w[size_t(k)][3] = 0.0f;
  for (int32_t k = 0; k < reps; ++k) r.w[size_t(k)][4] = 0.0f;  // a position no row weighs
  return r;
}

std::vector<std::vector<float>> random_queries(int32_t nq, int32_t d, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<std::vector<float>> q(static_cast<size_t>(nq), std::vector<float>(static_cast<size_t>(d)));
  for (auto& row : q)
    for (float& x : row) x = unit(rng);
  return q;
}

// Codes fill each word from its low bits up. With 4 bits, element 10 is in the row's word 10 / 8 =
// 1 at shift 2 * 4 = 8.
uint32_t code_at(const Rows& r, int32_t i, int32_t e) {
  const int32_t per_word = 32 / r.bits;
  const uint32_t word = r.codes[size_t(i) * r.d * r.bits / 32 + size_t(e / per_word)];
  return (word >> (e % per_word * r.bits)) & ((1u << r.bits) - 1);
}

// Sums in double, so the reference's own rounding is negligible beside the kernels'. Turbo sums
// have no threshold, so there even a weight of 5e-7 contributes; affine sums leave it out.
std::vector<double> exact(const Rows& r, int32_t rep, bool turbo) {
  std::vector<double> o(size_t(r.d), 0.0);
  for (int32_t i = 0; i < r.n; ++i) {
    const float p = r.w[size_t(rep)][size_t(i)];
    if (!turbo && p < kEps) continue;
    for (int32_t e = 0; e < r.d; ++e) {
      const uint32_t c = code_at(r, i, e);
      // Turbo rows hold one scale per 32 elements whatever the group field says: at d 128, element
      // 40 of row 2 uses scale 8 + 1 = 9. Affine rows use the group field for both scale and bias.
      const double value = turbo ? double(r.scales[size_t(i) * r.d / 32 + size_t(e / 32)]) * r.cb[c]
                                 : double(r.scales[size_t(i) * r.d / r.group + size_t(e / r.group)]) * c +
                                       r.biases[size_t(i) * r.d / r.group + size_t(e / r.group)];
      o[size_t(e)] += p * value;
    }
  }
  return o;
}

// Runs form(weights, outputs) for the rows' probability rows and returns their outputs.
template <class Form>
std::vector<std::vector<float>> sums_of(const Rows& r, Form form) {
  const size_t reps = r.w.size();
  std::vector<std::vector<float>> out(reps, std::vector<float>(size_t(r.d), 0.0f));
  // These pointers refer into r.w and out, neither of which may be resized before the form has
  // run.
  std::vector<const float*> w;
  std::vector<float*> o;
  for (size_t k = 0; k < reps; ++k) {
    w.push_back(r.w[k].data());
    o.push_back(out[k].data());
  }
  form(w.data(), o.data());
  return out;
}

void expect_near_exact(const Rows& r, const std::vector<std::vector<float>>& got, bool turbo) {
  for (int32_t rep = 0; rep < int32_t(got.size()); ++rep) {
    const std::vector<double> want = exact(r, rep, turbo);
    // The tolerance is absolute near zero and relative for large sums, so cancelling terms do not
    // ask for more digits than f32 has. A failed ASSERT leaves this helper only; the calling test
    // goes on.
    for (int32_t e = 0; e < r.d; ++e)
      ASSERT_NEAR(got[size_t(rep)][size_t(e)], want[size_t(e)], 1e-5 * (1.0 + std::fabs(want[size_t(e)])))
          << "row " << rep << " dimension " << e;
  }
}

struct Case {
  int32_t bits, group, d;
};

TEST(ATTENTION_ROWS_SUITE, AffineSumsMatchTheExactSumsAndEachOther) {
  REQUIRE_BUILD_SIMD();
  const Case cases[] = {{4, 64, 128}, {8, 64, 128}, {4, 128, 256}, {8, 128, 256}};
  // Also with every one of the first 192 positions weighed by both rows: whole runs of 64 that
  // keep every position, before runs that skip some.
  for (const Case& c : cases)
    for (const bool weighed_prefix : {false, true}) {
      // The label names the failing combination, since the assertions further down report only row
      // and dimension.
      SCOPED_TRACE(std::to_string(c.bits) + "-bit group " + std::to_string(c.group) + " d " +
                   std::to_string(c.d) + (weighed_prefix ? " weighed prefix" : ""));
      // 300 positions make four runs of 64 and a rest of 44, so the short end is covered too. The
      // 2 probability rows must match the template argument of the kernels below.
      Rows r = random_rows(300, c.d, c.bits, c.group, 2, uint32_t(c.d + c.bits));
      if (weighed_prefix)
        for (auto& w : r.w)
          for (int32_t i = 0; i < 192; ++i) w[size_t(i)] = float(1 + i % 7) / float(8 * r.n);
      // A vector stays empty when its form is not compiled in, and that is how the comparison at
      // the end knows whether both are there.
      std::vector<std::vector<float>> narrow, wide;
#ifdef TESSEL_ATTN_AVX2
      narrow = sums_of(r, [&](const float* const* w, float* const* o) {
        affine_tile_sums<2>(w, r.n, kEps, r.codes.data(), r.scales.data(), r.biases.data(), c.group, c.bits,
                            c.d, o);
      });
      expect_near_exact(r, narrow, false);
#endif
#ifdef TESSEL_ATTN_AVX512
      wide = sums_of(r, [&](const float* const* w, float* const* o) {
        affine_sums512<2>(w, r.n, kEps, r.codes.data(), r.scales.data(), r.biases.data(), c.group, c.bits,
                          c.d, o);
      });
      expect_near_exact(r, wide, false);
#endif
      // Equality is by bits, not within a tolerance: both widths have to add in the same order and
      // round alike, or a result would depend on the processor.
      if (!narrow.empty() && !wide.empty()) {
        for (int rep = 0; rep < 2; ++rep)
          EXPECT_EQ(std::memcmp(narrow[rep].data(), wide[rep].data(), size_t(c.d) * 4), 0) << "row " << rep;
      }
    }
}

// Turbo4 value sums of NR probability rows at both widths.
template <int NR>
void check_turbo4_sums(int32_t d) {
  SCOPED_TRACE("d " + std::to_string(d) + " rows " + std::to_string(NR));
  // 200 positions: runs of 64 and a short last one.
  const Rows r = random_rows(200, d, 4, 32, NR, uint32_t(d + NR));
  std::vector<std::vector<float>> narrow, wide;
#ifdef TESSEL_ATTN_AVX2
  // No threshold is passed, unlike the affine call, which is why the reference is asked for its
  // turbo form that keeps small weights.
  narrow = sums_of(r, [&](const float* const* w, float* const* o) {
    turbo4_tile_sums<NR>(w, r.n, r.codes.data(), r.scales.data(), r.cb.data(), d, o);
  });
  expect_near_exact(r, narrow, true);
#endif
#ifdef TESSEL_ATTN_AVX512
  wide = sums_of(r, [&](const float* const* w, float* const* o) {
    turbo4_sums512<NR>(w, r.n, r.codes.data(), r.scales.data(), r.cb.data(), d, o);
  });
  expect_near_exact(r, wide, true);
#endif
  if (!narrow.empty() && !wide.empty()) {
    for (int rep = 0; rep < NR; ++rep)
      EXPECT_EQ(std::memcmp(narrow[rep].data(), wide[rep].data(), size_t(d) * 4), 0) << "row " << rep;
  }
}

TEST(ATTENTION_ROWS_SUITE, Turbo4SumsMatchTheExactSumsAndEachOther) {
  // The skip has to happen here, because inside check_turbo4_sums it would leave only that helper
  // and the next call would still run.
  REQUIRE_BUILD_SIMD();
  for (int32_t d : {128, 256}) {
    check_turbo4_sums<1>(d);
    check_turbo4_sums<2>(d);
    check_turbo4_sums<4>(d);
  }
}

TEST(ATTENTION_ROWS_SUITE, Q8DotsMatchTheExactDots) {
  REQUIRE_BUILD_SIMD();
  std::mt19937 rng(23);
  for (int32_t d : {128, 256})
    for (int32_t nq = 1; nq <= 5; ++nq) {
      SCOPED_TRACE("d " + std::to_string(d) + " rows " + std::to_string(nq));
      std::vector<int8_t> codes(static_cast<size_t>(d));
      for (int8_t& c : codes) c = int8_t(int(rng() % 256) - 128);
      // The one int8 value whose negation does not fit in int8; setting it makes sure that it
      // occurs whatever the generator gives.
      codes[0] = -128;
      // One scale per 128 codes: d 128 reads only the first, d 256 both. The opposite signs expose
      // a group that takes its neighbour's scale.
      const std::vector<float> scales = {0.03f, -0.5f};
      const std::vector<std::vector<float>> q = random_queries(nq, d, rng);
      std::vector<const float*> qs;
      for (const auto& row : q) qs.push_back(row.data());
      std::vector<float> got(static_cast<size_t>(nq));
      dot_q8_rows(qs.data(), nq, codes.data(), scales.data(), d, got.data());
      // Sixteen keys at once: key k is the row above with its codes turned by k.
      std::vector<int8_t> keys(size_t(16) * d);
      std::vector<float> key_scales(size_t(16) * (d / 128));
      for (int32_t k = 0; k < 16; ++k) {
        // Key 0 is the row itself, and in key k the -128 moves to element d - k, so the extreme
        // code visits many lanes.
        for (int32_t e = 0; e < d; ++e) keys[size_t(k * d + e)] = codes[size_t((e + k) % d)];
        // Growing factors keep the keys apart: key 3 has 0.03 * 4 = 0.12 as its first scale, so
        // scores written to the wrong key would show.
        for (int32_t g = 0; g < d / 128; ++g) key_scales[size_t(k * (d / 128) + g)] = scales[size_t(g)] * float(k + 1);
      }
      std::vector<std::vector<float>> block(static_cast<size_t>(nq), std::vector<float>(16));
      std::vector<float*> block_rows;
      for (auto& b : block) block_rows.push_back(b.data());
      const bool blocked = dot_q8_keys(qs.data(), nq, keys.data(), key_scales.data(), d, block_rows.data());
#if defined(TESSEL_ATTN_AVX512) || defined(TESSEL_ATTN_AVX2)
      // The block form takes one to four query rows and declines five. Builds without SIMD have no
      // expectation here, but whatever they do compute is still checked.
      EXPECT_EQ(blocked, nq <= 4);
#endif
      for (int32_t r = 0; r < nq && blocked; ++r)
        for (int32_t k = 0; k < 16; ++k) {
          // The error bound follows the sum of absolute terms, not the dot itself: terms of both
          // signs can cancel to almost nothing while their rounding errors remain.
          double want = 0.0, magnitude = 0.0;
          for (int32_t e = 0; e < d; ++e) {
            const double p = double(q[size_t(r)][size_t(e)]) * keys[size_t(k * d + e)] *
                             key_scales[size_t(k * (d / 128) + e / 128)];
            want += p;
            magnitude += std::fabs(p);
          }
          EXPECT_NEAR(block[size_t(r)][size_t(k)], want, 1e-6 * magnitude) << "row " << r << " key " << k;
        }
      for (int32_t r = 0; r < nq; ++r) {
        double want = 0.0, magnitude = 0.0;
        for (int32_t e = 0; e < d; ++e) {
          const double p = double(q[size_t(r)][size_t(e)]) * codes[size_t(e)] * scales[size_t(e / 128)];
          want += p;
          magnitude += std::fabs(p);
        }
        EXPECT_NEAR(got[size_t(r)], want, 1e-6 * magnitude) << "row " << r;
      }
    }
}

TEST(ATTENTION_ROWS_SUITE, Turbo4KeyDotsMatchTheDotsWithDecodedRows) {
  REQUIRE_BUILD_SIMD();
  std::mt19937 rng(29);
  for (int32_t d : {128, 256})
    for (int32_t nq = 1; nq <= 5; ++nq) {
      SCOPED_TRACE("d " + std::to_string(d) + " rows " + std::to_string(nq));
      // The 16 rows serve as keys here; reps is 0 because a dot product needs codes, scales and
      // codebook but no probabilities.
      const Rows keys = random_rows(16, d, 4, 32, 0, uint32_t(d + nq));
      const std::vector<std::vector<float>> q = random_queries(nq, d, rng);
      std::vector<const float*> qs;
      for (const auto& row : q) qs.push_back(row.data());
      std::vector<std::vector<float>> got(static_cast<size_t>(nq), std::vector<float>(16));
      std::vector<float*> outs;
      for (auto& g : got) outs.push_back(g.data());
      // The kernel reads the packed words as bytes. On a little-endian machine element e is in
      // byte e / 2, low half first, which agrees with code_at.
      const bool blocked = dot_turbo4_keys(qs.data(), nq, reinterpret_cast<const uint8_t*>(keys.codes.data()),
                                           keys.scales.data(), keys.cb.data(), d, outs.data());
#if defined(TESSEL_ATTN_AVX512) || defined(TESSEL_ATTN_AVX2)
      EXPECT_EQ(blocked, nq <= 4);
#endif
      for (int32_t r = 0; r < nq && blocked; ++r)
        for (int32_t k = 0; k < 16; ++k) {
          double want = 0.0, magnitude = 0.0;
          for (int32_t e = 0; e < d; ++e) {
            const double p = double(q[size_t(r)][size_t(e)]) * keys.scales[size_t(k * d / 32 + e / 32)] *
                             keys.cb[code_at(keys, k, e)];
            want += p;
            magnitude += std::fabs(p);
          }
          EXPECT_NEAR(got[size_t(r)][size_t(k)], want, 1e-6 * magnitude) << "row " << r << " key " << k;
        }
    }
}

}  // namespace
}  // namespace tessel::kv_quant::attn_rows
