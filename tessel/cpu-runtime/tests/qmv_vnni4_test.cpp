// The 4-bit decode product runs as u8 x s8 dot products where the processor has them and as
// 16-bit products elsewhere; both must give the same bits, so a model's tokens do not depend on
// the machine, and so must every way the 16-bit products walk the weight rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-qmv-vnni4.h"
#include "tcr-quant.h"

namespace tessel::tcr::detail {
namespace {

#ifdef TCR_QMV_INT4

struct Weights {
  std::vector<uint8_t> codes;
  std::vector<char> scales, biases;
  QMatrix m;
};

Weights random_weights(int64_t N, int64_t K, int group, DT scale_type, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Weights w;
  const int64_t groups = K / group, psize = scale_type == DT::F32 ? 4 : 2;
  w.codes.resize(size_t(N * K / 2));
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
  w.m.fmt = QFormat{QKind::Affine, 4, group};
  w.m.codes = w.codes.data();
  w.m.rows = N;
  w.m.cols = K;
  w.m.row_bytes = K / 2;
  w.m.groups = groups;
  w.m.scales = w.scales.data();
  w.m.biases = w.biases.data();
  w.m.scale_type = scale_type;
  return w;
}

// All rows [n0, n1) of y through one kernel, the x rows prepared in its layout.
template <int R, int W>
std::vector<float> product(const Weights& w, const std::vector<float>& x, qint::XLayout layout, int64_t n0, int64_t n1) {
  const int64_t K = w.m.cols, G = w.m.fmt.group;
  qint::XBuffers buffers;
  qint::XView views[R];
  qint::prepare_layout(R, K, G, layout, buffers, views);
  for (int r = 0; r < R; ++r) qint::prepare_groups(x.data() + r * K, DT::F32, K, G, r, 0, K / G, layout, buffers);
  std::vector<float> y(size_t(R * (n1 - n0)), -1.0f);
  float* ys[R];
  for (int r = 0; r < R; ++r) ys[r] = y.data() + r * (n1 - n0);
#ifdef TCR_QMV_VNNI4
  if (layout == qint::XLayout::Split) {
    qint::dot_rows4_vnni<R, W>(w.m, views, n0, n1, ys, n0);
    return y;
  }
#endif
  qint::dot_rows4<R, W>(w.m, views, n0, n1, ys, n0);
  return y;
}

// One row of x against rows [n0, n1) read as four runs far apart, against one weight row at a time.
std::vector<float> runs_product(const Weights& w, const std::vector<float>& x, int64_t n0, int64_t n1) {
  const int64_t K = w.m.cols, G = w.m.fmt.group;
  qint::XBuffers buffers;
  qint::XView view[1];
  qint::prepare_layout(1, K, G, qint::XLayout::Runs16, buffers, view);
  qint::prepare_groups(x.data(), DT::F32, K, G, 0, 0, K / G, qint::XLayout::Runs16, buffers);
  std::vector<float> y(size_t(n1 - n0), -1.0f);
  qint::dot_row4_runs<4>(w.m, view[0], n0, n1, y.data(), n0);
  return y;
}

TEST(QuantizedDecodeProduct, FourRunsOfRowsGiveTheBitsOfOneRowAtATime) {
  struct Case {
    int64_t K;
    int group;
    DT scale_type;
  };
  // Groups of one to four chunks, blocks of chunks past the first, every scale type.
  const Case cases[] = {{1024, 64, DT::BF16}, {384, 128, DT::F32}, {384, 192, DT::F16}, {4160, 64, DT::BF16}};
  std::mt19937 rng(37);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case& c : cases) {
    const Weights w = random_weights(45, c.K, c.group, c.scale_type, rng);
    std::vector<float> x(static_cast<size_t>(c.K));
    for (int64_t i = 0; i < c.K; ++i) x[size_t(i)] = unit(rng) * ((i / 64) % 3 == 0 ? 8.0f : 0.25f);
    // Runs with rows left over or none, too few rows for two passes, a first row past 0.
    for (auto [n0, n1] : {std::pair<int64_t, int64_t>{0, 45}, {3, 43}, {0, 7}, {5, 14}, {9, 10}}) {
      const auto runs = runs_product(w, x, n0, n1);
      const auto one = product<1, 1>(w, x, qint::XLayout::Runs16, n0, n1);
      ASSERT_EQ(std::memcmp(runs.data(), one.data(), runs.size() * sizeof(float)), 0)
          << "K " << c.K << " group " << c.group << " rows " << n0 << ".." << n1;
    }
  }
}

#endif

#ifdef TCR_QMV_VNNI4

// The u8 x s8 kernel passing WS weight rows at a time against the 16-bit one passing WR.
template <int R, int WS, int WR = WS>
void expect_same_bits(const Weights& w, std::mt19937& rng, const char* what) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const int64_t K = w.m.cols, N = w.m.rows;
  // Outlier chunks, so neighbouring chunks get very different x scales.
  std::vector<float> x(size_t(R * K));
  for (int64_t i = 0; i < R * K; ++i) x[size_t(i)] = unit(rng) * ((i / 64) % 3 == 0 ? 8.0f : 0.25f);
  // A run of rows that starts and ends off the W-row passes.
  for (auto [n0, n1] : {std::pair<int64_t, int64_t>{0, N}, {3, N - 2}}) {
    const auto split = product<R, WS>(w, x, qint::XLayout::Split, n0, n1);
    const auto runs = product<R, WR>(w, x, qint::XLayout::Runs16, n0, n1);
    ASSERT_EQ(std::memcmp(split.data(), runs.data(), split.size() * sizeof(float)), 0)
        << what << " R " << R << " W " << WS << "/" << WR << " rows " << n0 << ".." << n1;
  }
}

TEST(QuantizedDecodeProductVnni, SameBitsAsTheSixteenBitProducts) {
  struct Case {
    int64_t K;
    int group;
    DT scale_type;
  };
  // Even and odd chunk counts (a last chunk alone), groups of one to four chunks, blocks of
  // chunks past the first, every scale type.
  const Case cases[] = {{1024, 64, DT::BF16}, {320, 64, DT::F16},   {384, 128, DT::F32},
                        {384, 192, DT::BF16}, {4160, 64, DT::BF16}, {2304, 256, DT::F16}};
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    const Weights w = random_weights(45, c.K, c.group, c.scale_type, rng);
    const std::string what = "K " + std::to_string(c.K) + " group " + std::to_string(c.group);
    expect_same_bits<1, 4>(w, rng, what.c_str());
    // One row of x runs one weight row at a time (a single stream through the weight).
    expect_same_bits<1, 1, 4>(w, rng, what.c_str());
    expect_same_bits<2, 2>(w, rng, what.c_str());
    expect_same_bits<3, 1>(w, rng, what.c_str());
    expect_same_bits<4, 1>(w, rng, what.c_str());
  }
}

#else

TEST(QuantizedDecodeProductVnni, SameBitsAsTheSixteenBitProducts) {
  GTEST_SKIP() << "built without AVX-512 VNNI: the 4-bit decode product runs as 16-bit products only";
}

#endif

}  // namespace
}  // namespace tessel::tcr::detail
