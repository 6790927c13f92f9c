// A product of a few rows (a verify pass) reads each weight row once for all of them, in one
// pass or in bands that every row meets while they are in cache. Each row must keep the bits it
// has as a one-row decode product, so that a verify pass scores a token as a decode step does:
// for row counts within and past one pass, weights whose rows do not fill the last band, groups
// past the last whole vector of the bias sums, and every scale type.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-quant.h"
#include "tcr-tensor.h"

namespace tessel::tcr::detail {
namespace {

constexpr int64_t kRowCounts[] = {2, 3, 5, 6, 7, 8, 9, 12};
constexpr int64_t kPass = 1;  // the reference: one row at a time

TEST(FewRowsProduct, QuantizedRowsKeepTheirSingleRowBits) {
  struct Case {
    int bits, group;
    int64_t K, N;
    bool coarse_x;
    DT scale_type = DT::BF16;
  };
  // 1280 columns of group 64 leave groups past the last whole 8 (the bias tail); group 128
  // spans two of the integer products' chunks and group 32 half of one; 4160 columns outgrow the
  // first-level cache for three rows of x and more (taken a span at a time, the last span short,
  // over bands of weight rows with a short last band).
  const Case cases[] = {{4, 64, 512, 101, true},         {8, 64, 256, 77, true},
                        {4, 32, 384, 70, false},         {8, 128, 256, 33, false},
                        {4, 64, 1280, 45, true},         {4, 128, 1280, 21, true, DT::F16},
                        {4, 64, 320, 19, true, DT::F32}, {4, 64, 4160, 37, true},
                        {4, 32, 1216, 40, true},         {4, 32, 4160, 23, true, DT::F16},
                        {8, 64, 1280, 45, true},         {8, 128, 4160, 19, true, DT::F32}};
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case& c : cases) {
    const int64_t groups = c.K / c.group, row_bytes = c.K * c.bits / 8;
    std::vector<uint8_t> codes(size_t(c.N * row_bytes));
    for (auto& b : codes) b = uint8_t(rng());
    const size_t param_size = c.scale_type == DT::F32 ? 4 : 2;
    std::vector<char> scales(size_t(c.N * groups) * param_size), biases(scales.size());
    auto store = [&](std::vector<char>& to, size_t i, float v) {
      if (c.scale_type == DT::F32) {
        std::memcpy(to.data() + 4 * i, &v, 4);
        return;
      }
      const uint16_t h = c.scale_type == DT::BF16 ? f32_to_bf16_bits(v) : f32_to_f16_bits(v);
      std::memcpy(to.data() + 2 * i, &h, 2);
    };
    for (size_t i = 0; i < size_t(c.N * groups); ++i) {
      store(scales, i, 0.01f + 0.03f * std::fabs(unit(rng)));
      store(biases, i, -0.2f * std::fabs(unit(rng)));
    }
    QMatrix m;
    m.fmt = QFormat{QKind::Affine, c.bits, c.group};
    m.codes = codes.data();
    m.rows = c.N;
    m.cols = c.K;
    m.row_bytes = row_bytes;
    m.groups = groups;
    m.scales = scales.data();
    m.biases = biases.data();
    m.scale_type = c.scale_type;
    for (int64_t M : kRowCounts) {
      std::vector<float> x(size_t(M * c.K));
      for (auto& v : x) v = unit(rng);
      std::vector<float> y(size_t(M * c.N));
      qmm_f32(m, true, x.data(), M, c.K, y.data(), c.N, c.coarse_x);
      std::vector<float> few(size_t(kPass * c.N));
      for (int64_t r0 = 0; r0 < M; r0 += kPass) {
        const int64_t rows = std::min(kPass, M - r0);
        qmm_f32(m, true, x.data() + r0 * c.K, rows, c.K, few.data(), c.N, c.coarse_x);
        for (int64_t r = 0; r < rows; ++r)
          for (int64_t n = 0; n < c.N; ++n)
            ASSERT_EQ(few[size_t(r * c.N + n)], y[size_t((r0 + r) * c.N + n)])
                << c.bits << "-bit group " << c.group << " coarse " << c.coarse_x << " row " << r0 + r << " of " << M
                << " col " << n;
      }
    }
  }
}

TEST(FewRowsProduct, HalfPrecisionWeightRowsKeepTheirSingleRowBits) {
  const int64_t K = 320;
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (DT wt : {DT::BF16, DT::F16}) {
    for (int64_t N : {45, 130}) {
      Tensor w = new_tensor(wt, {N, K});
      for (int64_t i = 0; i < w.size(); ++i)
        w.ptr<uint16_t>()[i] = wt == DT::BF16 ? f32_to_bf16_bits(unit(rng)) : f32_to_f16_bits(unit(rng));
      const Tensor wt_view = transpose(w, {1, 0});
      for (int64_t M : kRowCounts) {
        Tensor x = new_tensor(DT::F32, {M, K});
        for (int64_t i = 0; i < x.size(); ++i) x.ptr<float>()[i] = unit(rng);
        const Tensor y = matmul(x, wt_view);
        ASSERT_EQ(y.dtype, DT::F32);
        for (int64_t r0 = 0; r0 < M; r0 += kPass) {
          const int64_t rows = std::min(kPass, M - r0);
          Tensor few = new_tensor(DT::F32, {rows, K});
          std::copy_n(x.ptr<float>() + r0 * K, rows * K, few.ptr<float>());
          const Tensor want = matmul(few, wt_view);
          for (int64_t i = 0; i < rows * N; ++i)
            ASSERT_EQ(want.ptr<float>()[i], y.ptr<float>()[r0 * N + i])
                << (wt == DT::BF16 ? "bf16" : "f16") << " N " << N << " row " << r0 + i / N << " of " << M;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
