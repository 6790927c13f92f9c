// One-query attention (a decode step) over 16-bit keys and values: the weighted sums of the
// values run in passes of several vectors per key, chosen by the value width and the number of
// query heads sharing a key head, and ask for value rows ahead of the sums. Every width a pass
// handles whole, widths that need several passes or a scalar tail, and key counts around the
// blocks must give the plain double-precision result; so must keys and values laid out position
// by position (a decoded store's view), which the step takes a run of positions of every head at
// a time.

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
#include "tcr-thread-pool.h"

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

// softmax(q k^T scale) v of query head h in double, keys and values at kf[(kh * S + j) * D + d].
std::vector<double> exact_head(const std::vector<float>& qf, const std::vector<float>& kf, const std::vector<float>& vf,
                               int64_t h, int64_t kh, int64_t S, int64_t D, int64_t Dv, float scale) {
  std::vector<double> s(static_cast<size_t>(S));
  double mx = -INFINITY, total = 0.0;
  for (int64_t j = 0; j < S; ++j) {
    double dot = 0.0;
    for (int64_t d = 0; d < D; ++d) dot += double(qf[size_t(h * D + d)]) * kf[size_t((kh * S + j) * D + d)];
    mx = std::max(mx, s[size_t(j)] = dot * scale);
  }
  for (double& x : s) total += (x = std::exp(x - mx));
  std::vector<double> out(static_cast<size_t>(Dv), 0.0);
  for (int64_t d = 0; d < Dv; ++d)
    for (int64_t j = 0; j < S; ++j) out[size_t(d)] += s[size_t(j)] / total * vf[size_t((kh * S + j) * Dv + d)];
  return out;
}

TEST(AttentionValues, OneQueryOverHalfPrecisionCachesForEveryValueWidth) {
  struct Case {
    int64_t heads, kv_heads, Dv;
  };
  // Query heads per key head 1, 2, 3 (the four-row pass with a spare row), 4 and 5 (a group of
  // four and one more); value widths of one to eight vectors of 16, past eight, and not a whole
  // vector.
  const Case cases[] = {{2, 2, 16},  {4, 2, 48},  {8, 2, 128}, {2, 1, 144}, {4, 1, 256}, {8, 8, 128},
                        {5, 1, 72},  {2, 1, 112}, {2, 2, 256}, {10, 2, 96}, {9, 3, 64},  {3, 1, 48}};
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
        const std::vector<double> want = exact_head(qf, kf, vf, h, h / (c.heads / c.kv_heads), S, D, c.Dv, scale);
        // The output is bf16: within its rounding of the exact result.
        for (int64_t d = 0; d < c.Dv; ++d)
          ASSERT_NEAR(got.ptr<float>()[h * c.Dv + d], want[size_t(d)], 1e-2 * std::max(1.0, std::fabs(want[size_t(d)])))
              << "head " << h << " value " << d;
      }
    }
}

TEST(AttentionValues, OneQueryOverPositionMajorRows) {
  // Key counts below, at and past twice a run of positions, one a run and a part longer.
  const int64_t heads = 8, kv_heads = 4, D = 64;
  std::mt19937 rng(23);
  for (int64_t S : {int64_t(300), int64_t(511), int64_t(512), int64_t(1337)}) {
    SCOPED_TRACE("keys " + std::to_string(S));
    auto [q, qf] = random_bf16({1, heads, 1, D}, rng);
    auto [k_rows, kr] = random_bf16({1, S, kv_heads, D}, rng);
    auto [v_rows, vr] = random_bf16({1, S, kv_heads, D}, rng);
    // The views [1, kv_heads, S, D], and the values they show laid out head-major.
    const Tensor k = transpose(k_rows, {0, 2, 1, 3}), v = transpose(v_rows, {0, 2, 1, 3});
    std::vector<float> kf(kr.size()), vf(vr.size());
    for (int64_t j = 0; j < S; ++j)
      for (int64_t kh = 0; kh < kv_heads; ++kh)
        for (int64_t d = 0; d < D; ++d) {
          kf[size_t((kh * S + j) * D + d)] = kr[size_t((j * kv_heads + kh) * D + d)];
          vf[size_t((kh * S + j) * D + d)] = vr[size_t((j * kv_heads + kh) * D + d)];
        }
    const float scale = 1.0f / std::sqrt(float(D));
    const Tensor got = astype(scaled_dot_product_attention(q, k, v, scale, MaskMode::None, nullptr), DT::F32);
    for (int64_t h = 0; h < heads; ++h) {
      const std::vector<double> want = exact_head(qf, kf, vf, h, h / (heads / kv_heads), S, D, D, scale);
      for (int64_t d = 0; d < D; ++d)
        ASSERT_NEAR(got.ptr<float>()[h * D + d], want[size_t(d)], 1e-2 * std::max(1.0, std::fabs(want[size_t(d)])))
            << "head " << h << " value " << d;
    }
  }
}

// A decode step repeats what the prompt's pass gave its last position, bit for bit: the prompt's
// rows run on the many-row tiles, the step's query heads (as many per key head as the group
// holds) on the few-row kernels, and both form each score's sum in the same order.
TEST(AttentionValues, OneQueryStepGivesTheBitsOfThePromptsLastRow) {
  const int64_t kv_heads = 2, D = 64;
  std::mt19937 rng(29);
  for (int64_t group : {int64_t(1), int64_t(2), int64_t(3), int64_t(4), int64_t(5)})
    for (int64_t S : {int64_t(9), int64_t(70), int64_t(200)}) {
      SCOPED_TRACE("group " + std::to_string(group) + " keys " + std::to_string(S));
      const int64_t heads = group * kv_heads;
      auto [q, qf] = random_bf16({1, heads, S, D}, rng);
      auto [k, kf] = random_bf16({1, kv_heads, S, D}, rng);
      auto [v, vf] = random_bf16({1, kv_heads, S, D}, rng);
      const float scale = 1.0f / std::sqrt(float(D));
      const Tensor prompt = astype(scaled_dot_product_attention(q, k, v, scale, MaskMode::Causal, nullptr), DT::F32);
      const SliceRegion last = slice_region(q, {0, 0, int(S - 1), 0}, {1, int(heads), int(S), int(D)}, {1, 1, 1, 1}, "test");
      const Tensor last_q = contiguous_copy(slice(q, last));
      const Tensor step = astype(scaled_dot_product_attention(last_q, k, v, scale, MaskMode::Causal, nullptr), DT::F32);
      for (int64_t h = 0; h < heads; ++h)
        for (int64_t d = 0; d < D; ++d) {
          const float want = prompt.ptr<float>()[(h * S + S - 1) * D + d], got = step.ptr<float>()[h * D + d];
          ASSERT_FALSE(std::isnan(got)) << "head " << h << " value " << d;
          ASSERT_EQ(got, want) << "head " << h << " value " << d;
        }
    }
}

// A prompt chunk after cached keys, longer than a key block and past the many-row kernels' share
// of f32 key and value tiles made once per call (each task then turns the blocks it reads): the
// decode step repeats the chunk's last row bit for bit. One thread, so neither call splits its keys.
TEST(AttentionValues, OneQueryStepGivesTheBitsOfAChunksLastRowAfterCachedKeys) {
  const ScopedThreadBudget one_thread(1);
  const int64_t kv_heads = 2, D = 64;
  std::mt19937 rng(31);
  struct Case {
    int64_t group, keys, chunk;
  };
  for (const Case& c : {Case{1, 300, 100}, Case{2, 1000, 37}, Case{1, 16500, 60}}) {
    SCOPED_TRACE("group " + std::to_string(c.group) + " keys " + std::to_string(c.keys) + " chunk " +
                 std::to_string(c.chunk));
    const int64_t heads = c.group * kv_heads;
    auto [q, qf] = random_bf16({1, heads, c.chunk, D}, rng);
    auto [k, kf] = random_bf16({1, kv_heads, c.keys, D}, rng);
    auto [v, vf] = random_bf16({1, kv_heads, c.keys, D}, rng);
    const float scale = 1.0f / std::sqrt(float(D));
    const Tensor chunk = astype(scaled_dot_product_attention(q, k, v, scale, MaskMode::Causal, nullptr), DT::F32);
    const SliceRegion last =
        slice_region(q, {0, 0, int(c.chunk - 1), 0}, {1, int(heads), int(c.chunk), int(D)}, {1, 1, 1, 1}, "test");
    const Tensor step =
        astype(scaled_dot_product_attention(contiguous_copy(slice(q, last)), k, v, scale, MaskMode::Causal, nullptr),
               DT::F32);
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t d = 0; d < D; ++d) {
        const float want = chunk.ptr<float>()[(h * c.chunk + c.chunk - 1) * D + d], got = step.ptr<float>()[h * D + d];
        ASSERT_FALSE(std::isnan(got)) << "head " << h << " value " << d;
        ASSERT_EQ(got, want) << "head " << h << " value " << d;
      }
  }
}

// An additive mask of a prompt chunk after cached keys (0 on the keys a query sees, -1e30 past
// them, as the chunked prefill builds it) or its boolean form gives the causal mode's bits; a mask
// that hides more keys from one query is still applied as given.
TEST(AttentionValues, ChunkMaskGivesTheCausalBitsAndOtherMasksStayMasks) {
  const int64_t heads = 4, kv_heads = 2, D = 64, chunk = 30, keys = 100;
  std::mt19937 rng(37);
  auto [q16, qf] = random_bf16({1, heads, chunk, D}, rng);
  auto [k16, kf] = random_bf16({1, kv_heads, keys, D}, rng);
  auto [v16, vf] = random_bf16({1, kv_heads, keys, D}, rng);
  // f32 queries, keys and values, so that the f32 output keeps every bit of the sums.
  const Tensor q = astype(q16, DT::F32), k = astype(k16, DT::F32), v = astype(v16, DT::F32);
  const float scale = 1.0f / std::sqrt(float(D));
  const Tensor causal = astype(scaled_dot_product_attention(q, k, v, scale, MaskMode::Causal, nullptr), DT::F32);
  auto sees = [&](int64_t i, int64_t j) { return j <= i + keys - chunk; };
  Tensor additive = new_tensor(DT::BF16, {1, 1, chunk, keys}), flags = new_tensor(DT::Bool, {1, 1, chunk, keys});
  for (int64_t i = 0; i < chunk; ++i)
    for (int64_t j = 0; j < keys; ++j) {
      additive.ptr<uint16_t>()[i * keys + j] = f32_to_bf16_bits(sees(i, j) ? 0.0f : -1.0e30f);
      flags.ptr<uint8_t>()[i * keys + j] = sees(i, j) ? 1 : 0;
    }
  for (const Tensor* mask : {&additive, &flags}) {
    const Tensor got = astype(scaled_dot_product_attention(q, k, v, scale, MaskMode::Array, mask), DT::F32);
    for (int64_t i = 0; i < got.size(); ++i) {
      ASSERT_FALSE(std::isnan(got.ptr<float>()[i])) << "entry " << i;
      ASSERT_EQ(got.ptr<float>()[i], causal.ptr<float>()[i]) << "entry " << i;
    }
  }
  // Query 5 no longer sees the first half of its keys: its rows must leave them out.
  const int64_t query = 5, hidden = 38;
  for (int64_t j = 0; j < hidden; ++j) additive.ptr<uint16_t>()[query * keys + j] = f32_to_bf16_bits(-1.0e30f);
  const Tensor got = astype(scaled_dot_product_attention(q, k, v, scale, MaskMode::Array, &additive), DT::F32);
  for (int64_t h = 0; h < heads; ++h) {
    const int64_t kh = h / (heads / kv_heads);
    std::vector<double> s;
    double mx = -INFINITY, total = 0.0;
    for (int64_t j = hidden; j < keys && sees(query, j); ++j) {
      double dot = 0.0;
      for (int64_t d = 0; d < D; ++d) dot += double(qf[size_t((h * chunk + query) * D + d)]) * kf[size_t((kh * keys + j) * D + d)];
      s.push_back(dot * scale);
      mx = std::max(mx, s.back());
    }
    for (double& x : s) total += (x = std::exp(x - mx));
    for (int64_t d = 0; d < D; ++d) {
      double want = 0.0;
      for (size_t j = 0; j < s.size(); ++j) want += s[j] / total * vf[size_t((kh * keys + hidden + int64_t(j)) * D + d)];
      ASSERT_NEAR(got.ptr<float>()[(h * chunk + query) * D + d], want, 1e-2 * std::max(1.0, std::fabs(want)))
          << "head " << h << " value " << d;
    }
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
