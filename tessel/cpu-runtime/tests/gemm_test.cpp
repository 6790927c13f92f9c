// The packed product against a plain double-precision reference for every weight kind, on
// sizes that are not multiples of its tiles; and a row's result must not depend on the other
// rows or on the thread count.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-gemm.h"
#include "tcr-quant.h"
#include "tcr-thread-pool.h"
#include "tensor_bits.h"

namespace tessel::tcr::detail {
namespace {

// A random weight [N, K] of one kind, with the f32 value of every element as the product must
// read it.
struct TestWeight {
  GemmWeight::Kind kind;
  std::vector<float> f32;
  std::vector<uint16_t> halves;
  std::vector<uint8_t> codes;
  std::vector<uint16_t> scales, biases;  // bf16, as models store them
  QMatrix q;
  std::vector<float> values;
  GemmWeight view;
};

TestWeight make_weight(GemmWeight::Kind kind, int group, int64_t N, int64_t K, std::mt19937& rng) {
  using Kind = GemmWeight::Kind;
  TestWeight w;
  w.kind = kind;
  w.values.resize(size_t(N * K));
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // Rows are stored further apart than K, as a view into a wider matrix would be.
  const int64_t ld = K + 3;
  switch (kind) {
    case Kind::F32:
      w.f32.resize(size_t(N * ld));
      for (int64_t n = 0; n < N; ++n)
        for (int64_t k = 0; k < K; ++k) w.values[n * K + k] = w.f32[n * ld + k] = unit(rng);
      w.view = *gemm_weight(DT::F32, w.f32.data(), ld);
      return w;
    case Kind::BF16:
    case Kind::F16: {
      w.halves.resize(size_t(N * ld));
      for (int64_t n = 0; n < N; ++n)
        for (int64_t k = 0; k < K; ++k) {
          const float f = unit(rng);
          uint16_t h = kind == Kind::BF16 ? f32_to_bf16_bits(f) : f32_to_f16_bits(f);
          w.halves[n * ld + k] = h;
          w.values[n * K + k] = kind == Kind::BF16 ? bf16_bits_to_f32(h) : f16_bits_to_f32(h);
        }
      w.view = *gemm_weight(kind == Kind::BF16 ? DT::BF16 : DT::F16, w.halves.data(), ld);
      return w;
    }
    case Kind::Affine4:
    case Kind::Affine8: {
      const int bits = kind == Kind::Affine4 ? 4 : 8;
      const int64_t groups = K / group;
      w.codes.resize(size_t(N * K * bits / 8));
      for (auto& b : w.codes) b = uint8_t(rng());
      w.scales.resize(size_t(N * groups));
      w.biases.resize(w.scales.size());
      for (size_t i = 0; i < w.scales.size(); ++i) {
        w.scales[i] = f32_to_bf16_bits(0.01f + 0.05f * std::fabs(unit(rng)));
        w.biases[i] = f32_to_bf16_bits(-0.5f * std::fabs(unit(rng)));
      }
      w.q.fmt = QFormat{QKind::Affine, bits, group};
      w.q.codes = w.codes.data();
      w.q.rows = N, w.q.cols = K, w.q.row_bytes = K * bits / 8, w.q.groups = groups;
      w.q.scales = reinterpret_cast<const char*>(w.scales.data());
      w.q.biases = reinterpret_cast<const char*>(w.biases.data());
      w.q.scale_type = DT::BF16;
      dequant_block(w.q, 0, N, 0, K, w.values.data(), K);
      w.view = *gemm_weight(w.q);
      return w;
    }
  }
  return w;
}

struct Case {
  GemmWeight::Kind kind;
  int group;
  int64_t M, N, K;
  int threads = 0;  // the thread budget the product plans its tasks for; 0: the default
};

// Sizes around the 4 x 24 tile and the 256-deep passes, tasks of several column panels, and a
// prompt long enough to run in parts; at a small budget, tasks of a few row parts, each of more
// than one block of rows, whose partial sums carry over several passes; and columns enough for
// tasks of all rows that narrow towards the end (N 1100 at the default budget, 700 and 1000 at
// small ones), down to an edge panel narrower than a tile; and a product whose only panel is
// narrower than two tiles, with partial sums.
const Case kCases[] = {
    {GemmWeight::Kind::BF16, 0, 2100, 20, 24},     {GemmWeight::Kind::F32, 0, 1, 16, 8},
    {GemmWeight::Kind::F32, 0, 13, 37, 300},       {GemmWeight::Kind::BF16, 0, 6, 16, 257},
    {GemmWeight::Kind::BF16, 0, 100, 333, 515},    {GemmWeight::Kind::F16, 0, 31, 17, 11},
    {GemmWeight::Kind::F16, 0, 64, 1100, 64},      {GemmWeight::Kind::Affine4, 32, 7, 45, 96},
    {GemmWeight::Kind::Affine4, 64, 97, 520, 576}, {GemmWeight::Kind::Affine8, 64, 50, 70, 256},
    {GemmWeight::Kind::Affine8, 128, 5, 130, 640}, {GemmWeight::Kind::Affine4, 64, 296, 70, 576, 1},
    {GemmWeight::Kind::BF16, 0, 400, 200, 600, 2},     {GemmWeight::Kind::Affine4, 64, 50, 700, 576, 2},
    {GemmWeight::Kind::BF16, 0, 20, 1000, 300, 3},     {GemmWeight::Kind::F32, 0, 40, 20, 300},
    {GemmWeight::Kind::F32, 0, 5, 23, 40},             {GemmWeight::Kind::BF16, 0, 9, 49, 264},
};

TEST(PackedGemm, MatchesThePlainProductForEveryWeightKind) {
  if (!gemm_packed_fits(6, 16, 8)) GTEST_SKIP() << "the packed product needs AVX2 with FMA";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case& c : kCases) {
    SCOPED_TRACE("kind " + std::to_string(int(c.kind)) + " M " + std::to_string(c.M) + " N " +
                 std::to_string(c.N) + " K " + std::to_string(c.K) + " threads " + std::to_string(c.threads));
    ScopedThreadBudget budget(c.threads > 0 ? c.threads : current_thread_budget());
    TestWeight w = make_weight(c.kind, c.group, c.N, c.K, rng);
    const int64_t lda = c.K + 5, ldc = c.N + 2;
    std::vector<float> a(size_t(c.M * lda));
    for (auto& v : a) v = unit(rng);
    std::vector<float> out(size_t(c.M * ldc), -7.0f);
    gemm_packed(c.M, c.N, c.K, a.data(), lda, w.view, out.data(), ldc);
    for (int64_t m = 0; m < c.M; ++m) {
      for (int64_t n = 0; n < c.N; ++n) {
        double ref = 0.0, mag = 0.0;
        for (int64_t k = 0; k < c.K; ++k) {
          const double t = double(a[m * lda + k]) * w.values[n * c.K + k];
          ref += t;
          mag += std::fabs(t);
        }
        ASSERT_NEAR(out[m * ldc + n], ref, double(c.K) * 0x1p-24 * mag + 1e-30) << "at " << m << ", " << n;
      }
      // Past N the destination row is left alone.
      for (int64_t n = c.N; n < ldc; ++n) ASSERT_EQ(out[m * ldc + n], -7.0f);
    }
  }
}

// Each element is its f32 sum over k in order, one fused multiply-add per term from zero, of the
// values dequantization gives: the bits, whatever the tiling, the passes or the packing.
TEST(PackedGemm, EveryElementIsItsFusedSumInOrderOfK) {
  if (!gemm_packed_fits(6, 16, 8)) GTEST_SKIP() << "the packed product needs AVX2 with FMA";
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case& c : kCases) {
    SCOPED_TRACE("kind " + std::to_string(int(c.kind)) + " M " + std::to_string(c.M) + " N " +
                 std::to_string(c.N) + " K " + std::to_string(c.K) + " threads " + std::to_string(c.threads));
    ScopedThreadBudget budget(c.threads > 0 ? c.threads : current_thread_budget());
    TestWeight w = make_weight(c.kind, c.group, c.N, c.K, rng);
    std::vector<float> a(size_t(c.M * c.K));
    for (auto& v : a) v = unit(rng);
    std::vector<float> out(size_t(c.M * c.N));
    gemm_packed(c.M, c.N, c.K, a.data(), c.K, w.view, out.data(), c.N);
    for (int64_t m = 0; m < c.M; ++m)
      for (int64_t n = 0; n < c.N; ++n) {
        float sum = 0.0f;
        for (int64_t k = 0; k < c.K; ++k) sum = std::fma(a[m * c.K + k], w.values[n * c.K + k], sum);
        ASSERT_EQ(std::bit_cast<uint32_t>(out[m * c.N + n]), std::bit_cast<uint32_t>(sum)) << "at " << m << ", " << n;
      }
  }
}

TEST(PackedGemm, RowResultsDoNotDependOnOtherRowsOrThreadCount) {
  if (!gemm_packed_fits(6, 16, 8)) GTEST_SKIP() << "the packed product needs AVX2 with FMA";
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const int64_t M = 77, N = 300, K = 640;
  TestWeight w = make_weight(GemmWeight::Kind::Affine4, 64, N, K, rng);
  std::vector<float> a(size_t(M * K));
  for (auto& v : a) v = unit(rng);
  std::vector<float> all(size_t(M * N));
  gemm_packed(M, N, K, a.data(), K, w.view, all.data(), N);
  for (int threads : {1, 3}) {
    ScopedThreadBudget budget(threads);
    std::vector<float> again(size_t(M * N));
    gemm_packed(M, N, K, a.data(), K, w.view, again.data(), N);
    EXPECT_EQ(again, all) << threads << " threads";
  }
  // Rows 40.. alone, starting at another offset within the tiles.
  const int64_t first = 40, rows = M - first;
  std::vector<float> part(size_t(rows * N));
  gemm_packed(rows, N, K, a.data() + first * K, K, w.view, part.data(), N);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + first * N));
}

// Rows in and out of a 16-bit type: the product must give the bits of widening A to f32, the
// f32 product, and `convert` to C's type afterwards; full tiles and edge tiles (rows past a
// multiple of 6, columns past a multiple of 16), several passes, and one row of A that holds a
// NaN, an infinity and values large enough to overflow an f16 result.
struct TypedCase {
  DT a_type, c_type;
  GemmWeight::Kind kind;
  int64_t M, N, K;
};

const TypedCase kTypedCases[] = {
    {DT::BF16, DT::BF16, GemmWeight::Kind::Affine4, 50, 100, 576}, {DT::BF16, DT::F32, GemmWeight::Kind::BF16, 13, 37, 300},
    {DT::F32, DT::BF16, GemmWeight::Kind::F32, 12, 32, 64},         {DT::F16, DT::F16, GemmWeight::Kind::Affine8, 31, 70, 256},
    {DT::F16, DT::BF16, GemmWeight::Kind::F16, 6, 16, 24},          {DT::BF16, DT::F16, GemmWeight::Kind::Affine4, 97, 520, 128},
};

std::vector<uint8_t> random_rows(DT type, int64_t rows, int64_t ld, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> f(size_t(rows * ld));
  for (auto& v : f) v = unit(rng);
  if (rows > 3) {
    f[size_t(3 * ld)] = NAN;
    f[size_t(3 * ld + 1)] = INFINITY;
  }
  if (rows > 4)
    for (int64_t k = 0; k < ld; ++k) f[size_t(4 * ld + k)] *= 3e4f;
  std::vector<uint8_t> out(f.size() * dt_size(type));
  convert(DT::F32, f.data(), 1, type, out.data(), int64_t(f.size()));
  return out;
}

TEST(PackedGemm, SixteenBitRowsGiveTheBitsOfConvertingAroundTheF32Product) {
  if (!gemm_packed_fits(6, 16, 8)) GTEST_SKIP() << "the packed product needs AVX2 with FMA";
  const tensor_bits::FloatProductsOnly floats;
  std::mt19937 rng(3);
  for (const TypedCase& c : kTypedCases) {
    SCOPED_TRACE(std::string(dt_name(c.a_type)) + " -> " + dt_name(c.c_type) + " M " + std::to_string(c.M) + " N " +
                 std::to_string(c.N) + " K " + std::to_string(c.K));
    TestWeight w = make_weight(c.kind, 64, c.N, c.K, rng);
    const int64_t lda = c.K + 5, ldc = c.N + 2;
    const std::vector<uint8_t> a = random_rows(c.a_type, c.M, lda, rng);
    std::vector<float> wide(size_t(c.M * lda));
    convert(c.a_type, a.data(), 1, DT::F32, wide.data(), int64_t(wide.size()));
    std::vector<float> c32(size_t(c.M * ldc));
    gemm_packed(c.M, c.N, c.K, wide.data(), lda, w.view, c32.data(), ldc);
    const size_t size = dt_size(c.c_type);
    std::vector<uint8_t> expected(c32.size() * size, 0xA5), got(expected.size(), 0xA5);
    for (int64_t m = 0; m < c.M; ++m)
      convert(DT::F32, c32.data() + m * ldc, 1, c.c_type, expected.data() + m * ldc * size, c.N);
    gemm_packed(c.M, c.N, c.K, c.a_type, a.data(), lda, w.view, c.c_type, got.data(), ldc);
    // Byte for byte, including the bytes past N that the product must leave alone.
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], expected[i]) << "row " << i / size / ldc << ", column " << i / size % ldc;
  }
}

// Several products of the same rows as one job must give every output the bytes of its own
// product: outputs of ragged widths side by side in one array or each in its own, task columns
// that run from one output into the next, rows past a multiple of the row tile, several passes,
// mixed weight kinds, 16-bit rows in and out, and a prompt long enough to run in parts.
struct GroupedCase {
  DT a_type, c_type;
  int64_t M, K;
  std::vector<std::pair<GemmWeight::Kind, int64_t>> outputs;  // weight kind and N of each
  bool side_by_side;  // outputs as column blocks of one array, or arrays of their own
  int threads = 0;    // 0: the default budget
};

const GroupedCase kGroupedCases[] = {
    {DT::BF16, DT::BF16, 37, 300, {{GemmWeight::Kind::BF16, 200}, {GemmWeight::Kind::BF16, 40}, {GemmWeight::Kind::BF16, 24}}, true},
    {DT::BF16, DT::BF16, 97, 576, {{GemmWeight::Kind::Affine4, 520}, {GemmWeight::Kind::Affine4, 70}, {GemmWeight::Kind::Affine4, 130}}, false},
    {DT::F32, DT::F32, 13, 320, {{GemmWeight::Kind::F32, 37}, {GemmWeight::Kind::BF16, 300}, {GemmWeight::Kind::Affine8, 64}}, true, 3},
    {DT::BF16, DT::BF16, 64, 512, {{GemmWeight::Kind::Affine4, 700}, {GemmWeight::Kind::Affine4, 500}}, true, 2},
    {DT::BF16, DT::BF16, 50, 1024, {{GemmWeight::Kind::BF16, 1000}, {GemmWeight::Kind::BF16, 300}, {GemmWeight::Kind::BF16, 300}}, false},
    {DT::F16, DT::F16, 31, 128, {{GemmWeight::Kind::Affine4, 45}, {GemmWeight::Kind::F16, 17}}, false, 1},
    {DT::BF16, DT::F32, 2100, 24, {{GemmWeight::Kind::BF16, 20}, {GemmWeight::Kind::Affine8, 33}}, true},
};

TEST(PackedGemm, GroupedOutputsHaveTheBitsOfTheirOwnProducts) {
  if (!gemm_packed_fits(6, 16, 8)) GTEST_SKIP() << "the packed product needs AVX2 with FMA";
  const tensor_bits::FloatProductsOnly floats;
  std::mt19937 rng(17);
  for (const GroupedCase& c : kGroupedCases) {
    std::string trace = std::string(dt_name(c.a_type)) + " -> " + dt_name(c.c_type) + " M " + std::to_string(c.M) +
                        " K " + std::to_string(c.K) + " N";
    for (const auto& [kind, n] : c.outputs) trace.append(" ").append(std::to_string(n));
    SCOPED_TRACE(trace + (c.side_by_side ? " side by side" : " apart") + " threads " + std::to_string(c.threads));
    ScopedThreadBudget budget(c.threads > 0 ? c.threads : current_thread_budget());
    const int64_t lda = c.K + 5;
    const std::vector<uint8_t> a = random_rows(c.a_type, c.M, lda, rng);
    const size_t size = dt_size(c.c_type);
    std::vector<TestWeight> weights;
    weights.reserve(c.outputs.size());  // a quantized view points into its weight: no moves once set
    // Where output i starts in its array, and that array's row stride; a gap of two values after
    // each output, which the product must leave alone.
    std::vector<int64_t> offset, ldc;
    int64_t total = 0;
    for (const auto& [kind, n] : c.outputs) {
      // Affine groups of 64 values, or fewer where K is not whole groups of 64.
      weights.push_back(make_weight(kind, c.K % 64 == 0 ? 64 : c.K % 32 == 0 ? 32 : 8, n, c.K, rng));
      if (weights.back().view.quant) weights.back().view.quant = &weights.back().q;
      offset.push_back(c.side_by_side ? total : 0);
      total += n + 2;
    }
    for (const auto& [kind, n] : c.outputs) ldc.push_back(c.side_by_side ? total : n + 2);
    const size_t count = c.outputs.size();
    std::vector<std::vector<uint8_t>> expected(c.side_by_side ? 1 : count), got(expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      expected[i].assign(size_t(c.M * ldc[i]) * size, 0xA5);
      got[i] = expected[i];
    }
    std::vector<GemmOutput> outputs;
    for (size_t i = 0; i < count; ++i) {
      const int64_t n = c.outputs[i].second;
      const size_t array = c.side_by_side ? 0 : i;
      gemm_packed(c.M, n, c.K, c.a_type, a.data(), lda, weights[i].view, c.c_type,
                  expected[array].data() + offset[i] * size, ldc[i]);
      outputs.push_back({weights[i].view, n, got[array].data() + offset[i] * size, ldc[i]});
    }
    gemm_packed_grouped(c.M, c.K, c.a_type, a.data(), lda, outputs.data(), int64_t(count), c.c_type);
    for (size_t i = 0; i < got.size(); ++i)
      for (size_t b = 0; b < got[i].size(); ++b)
        ASSERT_EQ(got[i][b], expected[i][b]) << "array " << i << " row " << b / size / ldc[i] << ", column "
                                             << b / size % ldc[i];
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
