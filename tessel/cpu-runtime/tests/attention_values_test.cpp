// One-query attention (a decode step) over 16-bit keys and values: the weighted sums of the
// values run in passes of several vectors per key, chosen by the value width and the number of
// query heads sharing a key head, and ask for value rows ahead of the sums. Every width a pass
// handles whole, widths that need several passes or a scalar tail, and key counts around the
// blocks must give the plain double-precision result.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-tensor.h"

namespace tessel::tcr::detail {
namespace {

// A bf16 tensor of random values and the floats it holds.
std::pair<Tensor, std::vector<float>> random_bf16(Shape shape, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  Tensor t = new_tensor(DT::BF16, std::move(shape));
  std::vector<float> held(size_t(t.size()));
  for (int64_t i = 0; i < t.size(); ++i) {
    t.ptr<uint16_t>()[i] = f32_to_bf16_bits(unit(rng));
    held[size_t(i)] = bf16_bits_to_f32(t.ptr<uint16_t>()[i]);
  }
  return {t, held};
}

TEST(AttentionValues, OneQueryOverHalfPrecisionCachesForEveryValueWidth) {
  struct Case {
    int64_t heads, kv_heads, Dv;
  };
  // Query heads per key head 1, 2, 4 and 5 (a group of four and one more); value widths of one
  // to eight vectors of 16, past eight, and not a whole vector.
  const Case cases[] = {{2, 2, 16},  {4, 2, 48},  {8, 2, 128}, {2, 1, 144}, {4, 1, 256},
                        {8, 8, 128}, {5, 1, 72},  {2, 1, 112}, {2, 2, 256}, {10, 2, 96}};
  const int64_t D = 64;
  std::mt19937 rng(17);
  for (const Case& c : cases)
    for (int64_t S : {int64_t(1), int64_t(17), int64_t(70), int64_t(300)}) {
      SCOPED_TRACE("heads " + std::to_string(c.heads) + "/" + std::to_string(c.kv_heads) + " Dv " +
                   std::to_string(c.Dv) + " keys " + std::to_string(S));
      auto [q, qf] = random_bf16({1, c.heads, 1, D}, rng);
      auto [k, kf] = random_bf16({1, c.kv_heads, S, D}, rng);
      auto [v, vf] = random_bf16({1, c.kv_heads, S, c.Dv}, rng);
      const float scale = 1.0f / std::sqrt(float(D));
      const Tensor got = astype(scaled_dot_product_attention(q, k, v, scale, MaskMode::Causal, nullptr), DT::F32);
      for (int64_t h = 0; h < c.heads; ++h) {
        const int64_t kh = h / (c.heads / c.kv_heads);
        std::vector<double> s(static_cast<size_t>(S));
        double mx = -INFINITY, total = 0.0;
        for (int64_t j = 0; j < S; ++j) {
          double dot = 0.0;
          for (int64_t d = 0; d < D; ++d) dot += double(qf[size_t(h * D + d)]) * kf[size_t((kh * S + j) * D + d)];
          mx = std::max(mx, s[size_t(j)] = dot * scale);
        }
        for (double& x : s) total += (x = std::exp(x - mx));
        for (int64_t d = 0; d < c.Dv; ++d) {
          double want = 0.0;
          for (int64_t j = 0; j < S; ++j) want += s[size_t(j)] / total * vf[size_t((kh * S + j) * c.Dv + d)];
          // The output is bf16: within its rounding of the exact result.
          ASSERT_NEAR(got.ptr<float>()[h * c.Dv + d], want, 1e-2 * std::max(1.0, std::fabs(want)))
              << "head " << h << " value " << d;
        }
      }
    }
}

}  // namespace
}  // namespace tessel::tcr::detail
