// The routines built at every vector width, at this program's width: the whole-row decodes equal
// the CPU decoders bit for bit, and the fused split-K tile's partial sums, merged, match an f64
// reference of attention over the rows the CPU codecs decode. Built at the machine's width, at
// AVX-512, at AVX2 and plain, so each width compiles everywhere and is checked on every machine
// that can run it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attention/flash_fused.h"
#include "flash_decode_p1.h"
#include "flash_decode_rows.h"
#include "kernel_buffers.h"
#include "kv_test_util.h"
#include "simd_cap.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/rotorquant.h"

#ifndef KV_WIDTH_SUITE
#define KV_WIDTH_SUITE KvWidth
#endif

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using flash_kernels::FamilyId;

using kvtest::capped_lanes;
#if defined(__AVX512F__)
#define REQUIRE_BUILD_SIMD()                                                                                   \
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") || capped_lanes() < 16) \
  GTEST_SKIP() << "no AVX-512 here"
#elif defined(__AVX2__)
#define REQUIRE_BUILD_SIMD()                                                                              \
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || capped_lanes() < 8) GTEST_SKIP() \
      << "no AVX2 here"
#else
#define REQUIRE_BUILD_SIMD() (void)0
#endif

// Rows read `stride` token-heads apart, partial last blocks and a rotor with zero components (a
// term the decoder skips): every slot equals the CPU decoders' float.
TEST(KV_WIDTH_SUITE, RowDecodesEqualTheCpuDecoders) {
  REQUIRE_BUILD_SIMD();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.1f, 2.0f);
  constexpr uint32_t kTokens = 6, kStride = 2;
  for (uint8_t bits : {3, 4}) {
    for (uint32_t dim : {4u, 8u, 16u, 128u, 512u}) {
      SCOPED_TRACE(::testing::Message() << "bits " << int(bits) << " dim " << dim);
      std::vector<float> norms(kTokens);
      for (float& n : norms) n = unit(rng);
      norms[3] = 0.0f;
      const auto groups = static_cast<uint32_t>(rotor_n_groups(dim));
      std::vector<uint32_t> codes(kTokens * groups);
      std::vector<float> scales(codes.size());
      for (uint32_t& w : codes) w = rng();
      for (float& sc : scales) sc = unit(rng);
      scales[1] = 0.0f;
      std::vector<float> table = make_rotor_table(3, 1, groups);
      table[1] = 0.0f;  // block 0 without b12
      const std::vector<float> cpu = *rotor_decode(codes, scales, norms, table, dim, bits);
      const flash_rows::RotorLanes lanes = flash_rows::rotor_lanes(table.data(), static_cast<int32_t>(groups));
      const int32_t row = 3 * lanes.padded_groups;
      std::vector<float> rows(size_t(kTokens / kStride) * row);
      flash_rows::rotor_decode_rows(codes.data(), scales.data(), norms.data(), lanes, 1, kStride, kTokens / kStride,
                                    bits, rows.data(), row);
      for (uint32_t i = 0; i < kTokens / kStride; ++i)
        for (uint32_t e = 0; e < dim; ++e)
          ASSERT_EQ(rows[i * row + flash_rows::rotor_grouped_slot(int32_t(e), lanes.padded_groups)],
                    cpu[(1 + i * kStride) * dim + e])
              << i << " " << e;

      const uint32_t iso_groups = dim / 4;
      std::vector<uint32_t> iso_codes(kTokens * iso_groups);
      std::vector<float> iso_scales(iso_codes.size()), quats(4 * iso_codes.size());
      for (uint32_t& w : iso_codes) w = rng();
      for (float& sc : iso_scales) sc = unit(rng);
      for (size_t i = 0; i < quats.size(); ++i) quats[i] = iso_fixed_quat()[i % 4];
      const std::vector<float> iso_cpu = *iso_decode_fast(iso_codes, iso_scales, quats, norms, kTokens, dim, bits);
      const int32_t iso_row = flash_rows::padded(int32_t(dim));
      std::vector<float> iso_rows(size_t(kTokens / kStride) * iso_row);
      flash_rows::iso_decode_rows(iso_codes.data(), iso_scales.data(), norms.data(), 1, kStride, kTokens / kStride,
                                  int32_t(dim), bits, iso_rows.data(), iso_row);
      for (uint32_t i = 0; i < kTokens / kStride; ++i)
        for (uint32_t e = 0; e < dim; ++e)
          ASSERT_EQ(iso_rows[i * iso_row + e], iso_cpu[(1 + i * kStride) * dim + e]) << i << " " << e;
    }
  }
}

using kvtest::gaussian;

// One side of the store, packed with the CPU encoder, and the rows it decodes to ([tokens, d],
// sequence-major).
struct Side {
  std::vector<uint32_t> codes, rotations;
  std::vector<float> scales, norms, table, decoded;
  std::vector<uint8_t> planar_codes, planar_rotations;
};

Side pack(FamilyId family, const std::vector<float>& rows, int32_t d, uint8_t bits, uint32_t seed,
          const std::array<int32_t, 4>& shape) {
  Side s;
  const size_t n = rows.size() / d;
  if (family == FamilyId::Planar) {
    const PlanarBlocks b = *planar_quantize(rows, 4, shape);
    s.decoded = *planar_dequantize(b);
    s.scales = b.scales;
    s.codes.resize(b.codes.size() / 4);
    std::memcpy(s.codes.data(), b.codes.data(), b.codes.size());
    s.rotations.resize(b.rotations.size() / 4);
    std::memcpy(s.rotations.data(), b.rotations.data(), b.rotations.size());
  } else if (family == FamilyId::Iso || family == FamilyId::IsoSymv) {
    IsoEncoded e = *iso_encode_fast(rows, d, bits);
    s.decoded = *iso_decode_fast(e.codes_packed, e.scales, e.quaternions, e.norms, n, d, bits);
    s.codes = std::move(e.codes_packed);
    s.scales = std::move(e.scales);
    s.norms = std::move(e.norms);
  } else {
    s.table = make_rotor_table(seed, 0, rotor_n_groups(d));
    RotorEncoded e = *rotor_encode(rows, s.table, d, bits);
    s.decoded = *rotor_decode(e.codes_packed, e.scales, e.norms, s.table, d, bits);
    s.codes = std::move(e.codes_packed);
    s.scales = std::move(e.scales);
    s.norms = std::move(e.norms);
  }
  return s;
}

struct TileCase {
  FamilyId family;
  uint8_t bits;
  int32_t kv_h, hpk, kv_seq, d;
  bool mask;  // random finite scores with -inf on some positions
};

// The tile over one sequence, its tiles merged as split-K's second pass merges them, against
// softmax(q k^T scale + mask) v in f64 over the decoded rows.
void expect_tile_matches(const TileCase& c) {
  const bool symmetric = c.family == FamilyId::IsoSymv || c.family == FamilyId::RotorSymv;
  const bool rotor = c.family == FamilyId::Rotor || c.family == FamilyId::RotorSymv;
  const int32_t nq = c.kv_h * c.hpk, tokens = c.kv_seq * c.kv_h;
  const std::array<int32_t, 4> shape = {1, c.kv_seq, c.kv_h, c.d};
  const std::vector<float> k_rows = gaussian(size_t(tokens) * c.d, 1), v_rows = gaussian(size_t(tokens) * c.d, 2);
  const Side k = pack(c.family, k_rows, c.d, c.bits, 3, shape);
  const Side v = symmetric ? pack(c.family, v_rows, c.d, c.bits, 4, shape) : Side{};
  const std::vector<float>& values = symmetric ? v.decoded : v_rows;
  std::vector<Bf16Bits> dense(size_t(tokens) * c.d);  // head-major [kv_h, kv_seq, d] in bf16
  std::vector<float> dense_f(dense.size());
  for (int32_t t = 0; t < c.kv_seq; ++t)
    for (int32_t h = 0; h < c.kv_h; ++h)
      for (int32_t e = 0; e < c.d; ++e) {
        const size_t at = (size_t(h) * c.kv_seq + t) * c.d + e;
        dense[at].bits = common::f32_to_bf16(v_rows[(size_t(t) * c.kv_h + h) * c.d + e]);
        dense_f[at] = common::bf16_to_f32(dense[at].bits);
      }
  const std::vector<float> q = gaussian(size_t(nq) * c.d, 5);
  std::vector<float> mask;
  if (c.mask) {
    mask = gaussian(size_t(nq) * c.kv_seq, 6);
    for (size_t i = 0; i < mask.size(); ++i)
      if (i % 7 < 2) mask[i] = -INFINITY;
  }
  const float scale = 1.0f / std::sqrt(float(c.d));

  flash_kernels::P1Inputs in{c.family, c.bits, {}, q.data(), {}, {}, nullptr, nullptr, scale, 0, 0, rotor, false,
                             c.family == FamilyId::Planar};
  const int32_t groups = c.family == FamilyId::Planar ? 0 : rotor ? rotor_n_groups(c.d) : c.d / kIsoGroupSize;
  const int64_t n_tiles = (c.kv_seq + kFlashTileSize - 1) / kFlashTileSize;
  in.d = {c.d, c.kv_seq, nq, c.kv_h, c.hpk, n_tiles, c.mask ? 1 : 0, groups, nq, 1, tokens};
  const auto store = [&](const Side& s) {
    flash_kernels::PackedStore p;
    p.codes = s.codes.data();
    p.scales = s.scales.data();
    p.norms = s.norms.data();
    p.rotations = s.rotations.data();
    if (rotor) p.lanes = flash_rows::rotor_lanes(s.table.data(), groups);
    return p;
  };
  in.k = store(k);
  mlx::KernelBuffer v_flat{mlx::Dtype::Bf16, {int64_t(dense.size())}, dense.data()};
  if (symmetric) {
    in.v = store(v);
    in.v_grouped = rotor;
  } else {
    in.v_flat = &v_flat;
  }
  const float no_mask = 0.0f;
  in.mask = c.mask ? mask.data() : &no_mask;
  in.k_row = rotor ? 3 * in.k.lanes.padded_groups : flash_rows::padded(c.d);
  in.v_row = in.v_grouped ? 3 * in.v.lanes.padded_groups : flash_rows::padded(c.d);
  std::vector<float> partial(size_t(n_tiles) * nq * c.d), tile_max(size_t(n_tiles) * nq), tile_sum(tile_max.size());
  if (!flash_kernels::fused_p1(in, mlx::KernelLaunch{}, partial.data(), tile_max.data(), tile_sum.data()))
    GTEST_SKIP() << "no fused tile at this width";
  // Planar keys also give the fused-Q·K chain its scores through the same rows.
  std::vector<float> planar_scores;
  if (c.family == FamilyId::Planar) {
    planar_scores.resize(size_t(nq) * c.kv_seq);
    ASSERT_TRUE(flash_kernels::fused_planar_scores(in, mlx::KernelLaunch{}, planar_scores.data()));
  }

  for (int32_t h = 0; h < nq; ++h) {
    const int32_t kvh = h / c.hpk;
    std::vector<double> s(c.kv_seq);
    double top = -INFINITY;
    for (int32_t t = 0; t < c.kv_seq; ++t) {
      const size_t row = size_t(t) * c.kv_h + kvh;
      double dot = 0;
      for (int32_t e = 0; e < c.d; ++e) dot += double(q[size_t(h) * c.d + e]) * k.decoded[row * c.d + e];
      if (!planar_scores.empty()) {
        ASSERT_NEAR(planar_scores[size_t(h) * c.kv_seq + t], dot * scale, 1e-5 * std::max(1.0, std::abs(dot * scale)))
            << "head " << h << " position " << t;
      }
      s[t] = dot * scale + (c.mask ? double(mask[size_t(h) * c.kv_seq + t]) : 0.0);
      top = std::max(top, s[t]);
    }
    double total = 0;
    for (double& x : s) total += (x = std::exp(x - top));
    std::vector<double> want(c.d, 0.0);
    for (int32_t t = 0; t < c.kv_seq; ++t)
      for (int32_t e = 0; e < c.d; ++e) {
        const double value = symmetric ? values[(size_t(t) * c.kv_h + kvh) * c.d + e]
                                       : dense_f[(size_t(kvh) * c.kv_seq + t) * c.d + e];
        want[e] += s[t] / total * value;
      }
    // The tiles' partial sums merged at their common maximum.
    double gmax = -INFINITY, gsum = 0;
    for (int64_t t = 0; t < n_tiles; ++t) gmax = std::max(gmax, double(tile_max[t * nq + h]));
    std::vector<double> got(c.d, 0.0);
    for (int64_t t = 0; t < n_tiles; ++t) {
      if (tile_max[t * nq + h] == -INFINITY) continue;
      const double w = std::exp(tile_max[t * nq + h] - gmax);
      gsum += w * tile_sum[t * nq + h];
      for (int32_t e = 0; e < c.d; ++e) got[e] += w * partial[(size_t(t) * nq + h) * c.d + e];
    }
    double peak = 1.0;
    for (double x : want) peak = std::max(peak, std::abs(x));
    for (int32_t e = 0; e < c.d; ++e) ASSERT_NEAR(got[e] / gsum, want[e], 1e-5 * peak) << "head " << h << " " << e;
  }
}

// The families at both widths, the sizes whose block counts fill whole chunks and leave part of
// one (iso 128 and 32: 32 and 8 blocks; rotor 128 and 32: 43 and 11; planar 96: a pass of 32
// pairs and a last group), one to four query heads a KV head, tiles whole and partial, and masks
// with −∞; the planar rows' fused-Q·K scores beside.
TEST(KV_WIDTH_SUITE, FusedTileMatchesTheReference) {
  REQUIRE_BUILD_SIMD();
  const TileCase cases[] = {
      {FamilyId::Iso, 3, 2, 2, 130, 128, true},      {FamilyId::Iso, 4, 1, 3, 70, 32, false},
      {FamilyId::IsoSymv, 3, 2, 2, 129, 128, true},  {FamilyId::IsoSymv, 4, 1, 4, 64, 16, false},
      {FamilyId::IsoSymv, 4, 2, 2, 150, 128, true},  {FamilyId::Iso, 4, 2, 2, 97, 128, false},
      {FamilyId::Rotor, 4, 2, 2, 100, 128, false},   {FamilyId::Rotor, 3, 1, 1, 65, 32, true},
      {FamilyId::RotorSymv, 4, 2, 2, 90, 128, true}, {FamilyId::RotorSymv, 3, 1, 3, 40, 64, false},
      {FamilyId::Planar, 4, 2, 2, 100, 128, true},   {FamilyId::Planar, 4, 1, 1, 33, 32, false},
      {FamilyId::Planar, 4, 2, 2, 70, 96, true},
  };
  for (const TileCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "family " << int(c.family) << " bits " << int(c.bits) << " d " << c.d
                                      << " hpk " << c.hpk << " seq " << c.kv_seq);
    expect_tile_matches(c);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

}  // namespace
