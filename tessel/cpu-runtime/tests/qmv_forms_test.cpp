// The integer decode products run as u8 x s8 dot products where the processor has them and as
// 16-bit products elsewhere; both must give the same bits, so a model's tokens do not depend on
// the machine, and so must every way the 16-bit products walk the weight rows.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-qmv-rows.h"
#include "tcr-qmv-vnni4.h"
#include "tcr-quant.h"

namespace tessel::tcr::detail {
namespace {

#ifdef TCR_QMV_INT16

struct Weights {
  std::vector<uint8_t> codes;
  std::vector<char> scales, biases;
  QMatrix m;
};

Weights random_weights(int bits, int64_t N, int64_t K, int group, DT scale_type, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Weights w;
  const int64_t groups = K / group, psize = scale_type == DT::F32 ? 4 : 2;
  w.codes.resize(size_t(N * K * bits / 8));
  for (auto& b : w.codes) b = uint8_t(rng());
  w.scales.resize(size_t(N * groups * psize));
  w.biases.resize(w.scales.size());
  for (int64_t i = 0; i < N * groups; ++i) {
    const float s = 0.01f + 0.05f * std::fabs(unit(rng)), b = -0.5f * std::fabs(unit(rng));
    if (scale_type == DT::F32) {
      std::memcpy(w.scales.data() + 4 * i, &s, 4);
      std::memcpy(w.biases.data() + 4 * i, &b, 4);
    } else {
      const bool bf = scale_type == DT::BF16;
      const uint16_t hs = bf ? f32_to_bf16_bits(s) : f32_to_f16_bits(s), hb = bf ? f32_to_bf16_bits(b) : f32_to_f16_bits(b);
      std::memcpy(w.scales.data() + 2 * i, &hs, 2);
      std::memcpy(w.biases.data() + 2 * i, &hb, 2);
    }
  }
  w.m.fmt = QFormat{QKind::Affine, bits, group};
  w.m.codes = w.codes.data();
  w.m.rows = N;
  w.m.cols = K;
  w.m.row_bytes = K * bits / 8;
  w.m.groups = groups;
  w.m.scales = w.scales.data();
  w.m.biases = w.biases.data();
  w.m.scale_type = scale_type;
  return w;
}

// Rows of x with outlier chunks, so neighbouring chunks get very different x scales.
std::vector<float> random_x(int64_t rows, int64_t K, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> x(size_t(rows * K));
  for (int64_t i = 0; i < rows * K; ++i) x[size_t(i)] = unit(rng) * ((i / 64) % 3 == 0 ? 8.0f : 0.25f);
  return x;
}

// x's R rows prepared in `layout`, with their views.
template <int R>
struct Prepared {
  qint::XBuffers buffers;
  qint::XView views[R];
  Prepared(const Weights& w, const std::vector<float>& x, qint::XLayout layout) {
    const int64_t K = w.m.cols, G = w.m.fmt.group;
    qint::prepare_layout(R, K, G, layout, buffers, views);
    for (int r = 0; r < R; ++r) qint::prepare_groups(x.data() + r * K, DT::F32, K, G, r, 0, K / G, layout, buffers);
  }
};

// All rows [n0, n1) of y through the kernel of P passing W weight rows at a time.
template <class P, int R, int W>
std::vector<float> product(const Weights& w, const std::vector<float>& x, qint::XLayout layout, int64_t n0, int64_t n1) {
  Prepared<R> p(w, x, layout);
  std::vector<float> y(size_t(R * (n1 - n0)), -1.0f);
  float* ys[R];
  for (int r = 0; r < R; ++r) ys[r] = y.data() + r * (n1 - n0);
  qint::dot_rows<P, R, W>(w.m, p.views, n0, n1, ys, n0);
  return y;
}

// One row of x against rows [n0, n1) read as four runs far apart.
template <int Bits>
std::vector<float> runs_product(const Weights& w, const std::vector<float>& x, qint::XLayout layout, int64_t n0,
                                int64_t n1) {
  Prepared<1> p(w, x, layout);
  std::vector<float> y(size_t(n1 - n0), -1.0f);
  qint::dot_row_runs<Bits, 4>(w.m, p.views[0], n0, n1, y.data(), n0);
  return y;
}

struct Case {
  int bits;
  int64_t K;
  int group;
  DT scale_type;
};

std::string name_of(const Case& c) {
  return std::to_string(c.bits) + "-bit K " + std::to_string(c.K) + " group " + std::to_string(c.group);
}

TEST(QuantizedDecodeProduct, FourRunsOfRowsGiveTheBitsOfOneRowAtATime) {
  // Groups of half a chunk to four chunks, blocks of chunks past the first, every scale type.
  const Case cases[] = {{4, 1024, 64, DT::BF16}, {4, 384, 128, DT::F32}, {4, 384, 192, DT::F16},
                        {4, 4160, 64, DT::BF16}, {4, 1088, 32, DT::BF16}, {4, 4160, 32, DT::F16},
                        {8, 1024, 64, DT::BF16}, {8, 4160, 64, DT::F32}, {8, 384, 128, DT::F16}};
  std::mt19937 rng(37);
  for (const Case& c : cases) {
    const Weights w = random_weights(c.bits, 45, c.K, c.group, c.scale_type, rng);
    const std::vector<float> x = random_x(1, c.K, rng);
    const qint::XLayout layout = c.bits == 4 ? qint::XLayout::Runs16 : qint::XLayout::Parity16;
    // Runs with rows left over or none, too few rows for two passes, a first row past 0.
    for (auto [n0, n1] : {std::pair<int64_t, int64_t>{0, 45}, {3, 43}, {0, 7}, {5, 14}, {9, 10}}) {
      const auto runs = c.bits == 4 ? runs_product<4>(w, x, layout, n0, n1) : runs_product<8>(w, x, layout, n0, n1);
      const auto one = c.bits == 4 ? product<qint::Products16<4>, 1, 1>(w, x, layout, n0, n1)
                                   : product<qint::Products16<8>, 1, 1>(w, x, layout, n0, n1);
      ASSERT_EQ(std::memcmp(runs.data(), one.data(), runs.size() * sizeof(float)), 0)
          << name_of(c) << " rows " << n0 << ".." << n1;
    }
  }
}

#endif

#ifdef TCR_QMV_INT8

// The u8 x s8 kernel of 8-bit codes passing W weight rows at a time against the 16-bit one.
template <int R, int W>
void expect_same_bits8(const Weights& w, std::mt19937& rng, const std::string& what) {
  const std::vector<float> x = random_x(R, w.m.cols, rng);
  const int64_t N = w.m.rows;
  for (auto [n0, n1] : {std::pair<int64_t, int64_t>{0, N}, {3, N - 2}}) {
    const auto vnni = product<qint::ProductsVnni8, R, W>(w, x, qint::XLayout::Pairs, n0, n1);
    const auto sixteen = product<qint::Products16<8>, R, W>(w, x, qint::XLayout::Parity16, n0, n1);
    ASSERT_EQ(std::memcmp(vnni.data(), sixteen.data(), vnni.size() * sizeof(float)), 0)
        << what << " R " << R << " W " << W << " rows " << n0 << ".." << n1;
  }
}

TEST(QuantizedDecodeProductVnni, EightBitCodesGiveTheBitsOfTheSixteenBitProducts) {
  const Case cases[] = {{8, 1024, 64, DT::BF16}, {8, 320, 64, DT::F16}, {8, 384, 128, DT::F32}, {8, 4160, 64, DT::BF16}};
  std::mt19937 rng(41);
  for (const Case& c : cases) {
    const Weights w = random_weights(8, 45, c.K, c.group, c.scale_type, rng);
    expect_same_bits8<1, 1>(w, rng, name_of(c));
    expect_same_bits8<2, 2>(w, rng, name_of(c));
    expect_same_bits8<3, 1>(w, rng, name_of(c));
    expect_same_bits8<4, 1>(w, rng, name_of(c));
  }
}

#else

TEST(QuantizedDecodeProductVnni, EightBitCodesGiveTheBitsOfTheSixteenBitProducts) {
  GTEST_SKIP() << "built without AVX-512 VNNI: 8-bit decode products run as 16-bit products only";
}

#endif

#ifdef TCR_QMV_VNNI4

// The u8 x s8 kernel of 4-bit codes passing WS weight rows at a time against the 16-bit one
// passing WR.
template <int R, int WS, int WR = WS>
void expect_same_bits4(const Weights& w, std::mt19937& rng, const std::string& what) {
  const std::vector<float> x = random_x(R, w.m.cols, rng);
  const int64_t N = w.m.rows;
  // A run of rows that starts and ends off the W-row passes.
  for (auto [n0, n1] : {std::pair<int64_t, int64_t>{0, N}, {3, N - 2}}) {
    Prepared<R> split(w, x, qint::XLayout::Split);
    std::vector<float> y(size_t(R * (n1 - n0)), -1.0f);
    float* ys[R];
    for (int r = 0; r < R; ++r) ys[r] = y.data() + r * (n1 - n0);
    qint::dot_rows4_vnni<R, WS>(w.m, split.views, n0, n1, ys, n0);
    const auto runs = product<qint::Products16<4>, R, WR>(w, x, qint::XLayout::Runs16, n0, n1);
    ASSERT_EQ(std::memcmp(y.data(), runs.data(), y.size() * sizeof(float)), 0)
        << what << " R " << R << " W " << WS << "/" << WR << " rows " << n0 << ".." << n1;
  }
}

TEST(QuantizedDecodeProductVnni, SameBitsAsTheSixteenBitProducts) {
  // Even and odd chunk counts (a last chunk alone), groups of half a chunk to four chunks, blocks
  // of chunks past the first, every scale type.
  const Case cases[] = {{4, 1024, 64, DT::BF16}, {4, 320, 64, DT::F16},   {4, 384, 128, DT::F32},
                        {4, 384, 192, DT::BF16}, {4, 4160, 64, DT::BF16}, {4, 2304, 256, DT::F16},
                        {4, 1088, 32, DT::BF16}, {4, 4160, 32, DT::F16}};
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    const Weights w = random_weights(4, 45, c.K, c.group, c.scale_type, rng);
    expect_same_bits4<1, 4>(w, rng, name_of(c));
    // One row of x runs one weight row at a time (a single stream through the weight).
    expect_same_bits4<1, 1, 4>(w, rng, name_of(c));
    expect_same_bits4<2, 2>(w, rng, name_of(c));
    expect_same_bits4<3, 1>(w, rng, name_of(c));
    expect_same_bits4<4, 1>(w, rng, name_of(c));
  }
}

#else

TEST(QuantizedDecodeProductVnni, SameBitsAsTheSixteenBitProducts) {
  GTEST_SKIP() << "built without AVX-512 VNNI: the 4-bit decode product runs as 16-bit products only";
}

#endif

}  // namespace
}  // namespace tessel::tcr::detail
