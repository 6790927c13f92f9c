// Decode products of 16-bit-float inputs may carry x in int8 pairs; they must stay far more
// precise than the input type, for every scale type, for groups spanning several chunks and for
// groups of 32, two to a chunk of x.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-quant.h"
#include "tcr-tensor.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {
namespace {

TEST(QuantizedDecodeProduct, CoarseInputKeepsFifteenBitsOfX) {
  struct Case {
    int bits, group;
    DT scale_type;
    int64_t M;
  };
  const Case cases[] = {{4, 64, DT::BF16, 1}, {4, 128, DT::F32, 3}, {8, 64, DT::BF16, 2}, {8, 128, DT::F32, 1},
                        {4, 64, DT::F16, 5},  {8, 32, DT::BF16, 1}, {4, 32, DT::BF16, 1}, {4, 32, DT::F16, 3},
                        {8, 64, DT::F16, 6}};
  const int64_t K = 512, N = 37;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case& c : cases) {
    const int64_t groups = K / c.group, row_bytes = K * c.bits / 8;
    std::vector<uint8_t> codes(size_t(N * row_bytes));
    for (auto& b : codes) b = uint8_t(rng());
    std::vector<float> sf(size_t(N * groups)), bf(sf.size());
    for (size_t i = 0; i < sf.size(); ++i) {
      sf[i] = 0.01f + 0.05f * std::fabs(unit(rng));
      bf[i] = -0.5f * std::fabs(unit(rng));
    }
    // Parameters as stored, and the float values the product must use.
    std::vector<char> sraw, braw;
    auto store = [&](std::vector<float>& v, std::vector<char>& raw) {
      raw.resize(v.size() * (c.scale_type == DT::F32 ? 4 : 2));
      for (size_t i = 0; i < v.size(); ++i) {
        if (c.scale_type == DT::F32) {
          std::memcpy(raw.data() + 4 * i, &v[i], 4);
          continue;
        }
        uint16_t h = c.scale_type == DT::BF16 ? f32_to_bf16_bits(v[i]) : f32_to_f16_bits(v[i]);
        v[i] = c.scale_type == DT::BF16 ? bf16_bits_to_f32(h) : f16_bits_to_f32(h);
        std::memcpy(raw.data() + 2 * i, &h, 2);
      }
    };
    store(sf, sraw);
    store(bf, braw);
    QMatrix m;
    m.fmt = QFormat{QKind::Affine, c.bits, c.group};
    m.codes = codes.data();
    m.rows = N;
    m.cols = K;
    m.row_bytes = row_bytes;
    m.groups = groups;
    m.scales = sraw.data();
    m.biases = braw.data();
    m.scale_type = c.scale_type;

    // Chunks of very different magnitudes, as activations with outlier channels have.
    std::vector<float> x(size_t(c.M * K));
    for (int64_t i = 0; i < c.M * K; ++i) x[i] = unit(rng) * ((i / 64) % 3 == 0 ? 8.0f : 0.25f);
    std::vector<float> y(size_t(c.M * N));
    qmm_f32(m, true, x.data(), c.M, K, y.data(), N, true);

    for (int64_t r = 0; r < c.M; ++r)
      for (int64_t n = 0; n < N; ++n) {
        double want = 0.0, mag = 0.0;
        for (int64_t k = 0; k < K; ++k) {
          uint32_t q = c.bits == 8 ? codes[n * row_bytes + k] : (codes[n * row_bytes + k / 2] >> (4 * (k % 2))) & 15;
          double w = double(sf[n * groups + k / c.group]) * q + bf[n * groups + k / c.group];
          want += w * x[r * K + k];
          mag = std::max(mag, std::fabs(w * x[r * K + k]));
        }
        // About 2^-15 of each term, summed with random signs.
        EXPECT_NEAR(y[r * N + n], want, 1e-4 * std::sqrt(double(K)) * mag)
            << c.bits << "-bit group " << c.group << " row " << r << " col " << n;
      }
  }
}

// A 16-bit x goes to the decode product as it is and the product is stored in x's type: the
// result must be the f32 product of the same values, rounded once, for any row count and for
// weights whose rows do not fill the last task.
TEST(QuantizedDecodeProduct, SixteenBitInputAndOutputMatchTheF32Path) {
  const int64_t K = 384, N = 101;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Tensor w = new_tensor(DT::U32, {N, K / 8});
  for (int64_t i = 0; i < w.size(); ++i) w.ptr<uint32_t>()[i] = uint32_t(rng());
  Tensor scales = new_tensor(DT::BF16, {N, K / 64}), biases = new_tensor(DT::BF16, {N, K / 64});
  for (int64_t i = 0; i < scales.size(); ++i) {
    scales.ptr<uint16_t>()[i] = f32_to_bf16_bits(0.01f + 0.02f * std::fabs(unit(rng)));
    biases.ptr<uint16_t>()[i] = f32_to_bf16_bits(-0.1f * std::fabs(unit(rng)));
  }
  const QFormat fmt{QKind::Affine, 4, 64};
  for (DT xt : {DT::BF16, DT::F16}) {
    for (int64_t M : {1, 2, 3, 5}) {
      Tensor x = new_tensor(xt, {M, K});
      std::vector<float> xf(size_t(M * K));
      for (int64_t i = 0; i < M * K; ++i) {
        const uint16_t h = xt == DT::BF16 ? f32_to_bf16_bits(unit(rng)) : f32_to_f16_bits(unit(rng));
        x.ptr<uint16_t>()[i] = h;
        xf[size_t(i)] = xt == DT::BF16 ? bf16_bits_to_f32(h) : f16_bits_to_f32(h);
      }
      Tensor y = quantized_matmul(x, w, scales, &biases, true, fmt);
      ASSERT_EQ(y.dtype, xt);
      QMatrix m = quant_matrix(fmt, w, scales, &biases, "test");
      std::vector<float> want(size_t(M * N));
      qmm_f32(m, true, xf.data(), M, K, want.data(), N, true);
      for (int64_t i = 0; i < M * N; ++i) {
        const uint16_t rounded = xt == DT::BF16 ? f32_to_bf16_bits(want[size_t(i)]) : f32_to_f16_bits(want[size_t(i)]);
        ASSERT_EQ(y.ptr<uint16_t>()[i], rounded) << "row " << i / N << " col " << i % N << " of " << M;
      }
    }
  }
}

// The job's threads prepare x between them, in runs of whole groups, while the rows start: the
// product must give the same bits as one thread doing everything, for rows that end inside a run
// of groups, groups spanning several chunks or half of one, and several rows of x.
TEST(QuantizedDecodeProduct, SameBitsWhateverTheThreadCount) {
  struct Case {
    int bits;
    int64_t K, group, M;
    DT xtype;
  };
  const Case cases[] = {{4, 1024, 64, 1, DT::BF16}, {4, 320, 64, 1, DT::F16},   {4, 384, 128, 2, DT::BF16},
                        {4, 3072, 64, 3, DT::F32},  {4, 1216, 64, 5, DT::BF16}, {4, 2048, 256, 12, DT::BF16},
                        {4, 1088, 32, 1, DT::BF16}, {4, 2048, 32, 3, DT::F16},  {8, 1024, 64, 1, DT::BF16},
                        {8, 1216, 64, 2, DT::F16},  {8, 2048, 128, 7, DT::BF16}};
  const int64_t N = 1000;
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case& c : cases) {
    const int64_t groups = c.K / c.group;
    Tensor w = new_tensor(DT::U32, {N, c.K * c.bits / 32});
    for (int64_t i = 0; i < w.size(); ++i) w.ptr<uint32_t>()[i] = uint32_t(rng());
    Tensor scales = new_tensor(DT::BF16, {N, groups}), biases = new_tensor(DT::BF16, {N, groups});
    for (int64_t i = 0; i < scales.size(); ++i) {
      scales.ptr<uint16_t>()[i] = f32_to_bf16_bits(0.01f + 0.02f * std::fabs(unit(rng)));
      biases.ptr<uint16_t>()[i] = f32_to_bf16_bits(-0.1f * std::fabs(unit(rng)));
    }
    Tensor x = new_tensor(c.xtype, {c.M, c.K});
    for (int64_t i = 0; i < x.size(); ++i) {
      // Outlier chunks, so neighbouring chunks get very different x scales.
      const float v = unit(rng) * ((i / 64) % 5 == 0 ? 6.0f : 0.5f);
      if (c.xtype == DT::F32) x.ptr<float>()[i] = v;
      else x.ptr<uint16_t>()[i] = c.xtype == DT::BF16 ? f32_to_bf16_bits(v) : f32_to_f16_bits(v);
    }
    const QFormat fmt{QKind::Affine, c.bits, int(c.group)};
    Tensor one;
    {
      ScopedThreadBudget budget(1);
      one = quantized_matmul(x, w, scales, &biases, true, fmt);
    }
    for (int round = 0; round < 10; ++round) {
      Tensor all = quantized_matmul(x, w, scales, &biases, true, fmt);
      ASSERT_EQ(all.dtype, one.dtype);
      ASSERT_EQ(std::memcmp(all.bytes(), one.bytes(), size_t(one.size()) * dt_size(one.dtype)), 0)
          << c.bits << "-bit K " << c.K << " group " << c.group << " rows " << c.M << " round " << round;
    }
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
