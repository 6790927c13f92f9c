// A product of a few rows (a verify pass) walks the weight in bands so that every row meets each
// band while it is in cache. The result must keep the bits of the same rows multiplied a few at a
// time (at most four, one pass of the kernels), for row counts past one pass and weights whose
// rows do not fill the last band.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-quant.h"
#include "tcr-tensor.h"

namespace tessel::tcr::detail {
namespace {

constexpr int64_t kRowCounts[] = {2, 5, 6, 8, 9, 12};
constexpr int64_t kPass = 4;

TEST(FewRowsProduct, QuantizedRowsKeepTheirSingleRowBits) {
  struct Case {
    int bits, group;
    int64_t K, N;
    bool coarse_x;
  };
  const Case cases[] = {{4, 64, 512, 101, true}, {8, 64, 256, 77, true}, {4, 32, 384, 70, false},
                        {8, 128, 256, 33, false}};
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case& c : cases) {
    const int64_t groups = c.K / c.group, row_bytes = c.K * c.bits / 8;
    std::vector<uint8_t> codes(size_t(c.N * row_bytes));
    for (auto& b : codes) b = uint8_t(rng());
    std::vector<uint16_t> scales(size_t(c.N * groups)), biases(scales.size());
    for (size_t i = 0; i < scales.size(); ++i) {
      scales[i] = f32_to_bf16_bits(0.01f + 0.03f * std::fabs(unit(rng)));
      biases[i] = f32_to_bf16_bits(-0.2f * std::fabs(unit(rng)));
    }
    QMatrix m;
    m.fmt = QFormat{QKind::Affine, c.bits, c.group};
    m.codes = codes.data();
    m.rows = c.N;
    m.cols = c.K;
    m.row_bytes = row_bytes;
    m.groups = groups;
    m.scales = reinterpret_cast<const char*>(scales.data());
    m.biases = reinterpret_cast<const char*>(biases.data());
    m.scale_type = DT::BF16;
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
