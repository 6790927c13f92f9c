// The encoded-row ring: capacity in steps of 256 within the ceiling, growth that keeps the rows,
// seeding, views and every refusal.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "tessel/kv-quant/quant_k_gpu_ring.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using mlx::Array;
using mlx::Dtype;

// Each token takes 2 x 3 = 6 code words, as many scales, and 2 norms.
constexpr int32_t kHeads = 2, kGroups = 3, kStride = kHeads * kGroups;

// The byte length comes from T and the array length from the element count, so dtype must have the
// same size as T.
template <class T>
Array array_of(const std::vector<T>& v, Dtype dtype) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T));
  auto a = Array::from_bytes(bytes, {static_cast<int32_t>(v.size())}, dtype);
  EXPECT_TRUE(a);
  return std::move(a).value();
}

// Rows of `tokens` tokens starting at token `first`: code word t·100 + i, scale and norm
// derived from the same numbers, so every row is recognisable after growth.
struct Chunk {
  // Flat arrays, token after token: codes and scales have one entry per head and group, norms one
  // per head.
  Array codes, scales, norms;
};

// For example, rows(4, 1) gives codes 400 to 405, scales 4.0 to 6.5 in steps of 0.5, and norms 40
// and 41. Other strides are passed only to build a chunk of a different shape.
Chunk rows(int32_t first, int32_t tokens, int32_t cs = kStride, int32_t ns = kHeads) {
  std::vector<uint32_t> c;
  std::vector<float> s, n;
  for (int32_t t = first; t < first + tokens; ++t) {
    for (int32_t i = 0; i < cs; ++i) {
      c.push_back(static_cast<uint32_t>(t * 100 + i));
      s.push_back(static_cast<float>(t) + 0.5f * i);
    }
    for (int32_t h = 0; h < ns; ++h) n.push_back(static_cast<float>(t * 10 + h));
  }
  return {array_of(c, Dtype::U32), array_of(s, Dtype::F32), array_of(n, Dtype::F32)};
}

// Passing prev both as the first token and as the ring position makes row t hold the values of
// token t, which expect_rows depends on.
Result<void> append(QuantKGpuRing& ring, int32_t prev, int32_t n, int32_t max_seq) {
  const Chunk c = rows(prev, n);
  return ring.append_encoded(c.codes, c.scales, c.norms, kHeads, kGroups, prev, n, max_seq);
}

// Exact comparison of floats works because these small multiples of 0.5 have exact
// representations. The sizes are asserted before indexing. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void expect_rows(const QuantKGpuRing& ring, int32_t tokens) {
  const auto host = ring.packed_view_cpu(tokens);
  ASSERT_TRUE(host && *host);
  ASSERT_EQ((*host)->codes.size(), size_t(tokens) * kStride);
  ASSERT_EQ((*host)->norms.size(), size_t(tokens) * kHeads);
  for (int32_t t = 0; t < tokens; ++t) {
    for (int32_t i = 0; i < kStride; ++i) {
      ASSERT_EQ((*host)->codes[t * kStride + i], uint32_t(t * 100 + i)) << t;
      ASSERT_EQ((*host)->scales[t * kStride + i], float(t) + 0.5f * i) << t;
    }
    for (int32_t h = 0; h < kHeads; ++h) ASSERT_EQ((*host)->norms[t * kHeads + h], float(t * 10 + h)) << t;
  }
}

TEST(QuantKGpuRing, GrowsInStepsOf256WithinTheCeiling) {
  QuantKGpuRing ring;
  EXPECT_FALSE(ring.live());
  ASSERT_TRUE(append(ring, 0, 1, 4096));
  EXPECT_TRUE(ring.live());
  EXPECT_EQ(ring.capacity, 256);
  // 1 + 255 tokens fill the first step exactly, so growth must wait for token 257.
  ASSERT_TRUE(append(ring, 1, 255, 4096));
  EXPECT_EQ(ring.capacity, 256);
  ASSERT_TRUE(append(ring, 256, 1, 4096));
  EXPECT_EQ(ring.capacity, 512);
  expect_rows(ring, 257);  // the first 256 rows kept bit for bit

  // With a ceiling of 300, the step from 256 would reach 512 and is cut to 300. The next 43 tokens
  // fill it exactly (257 + 43), and one more is refused without harm to the stored rows.
  QuantKGpuRing clipped;
  ASSERT_TRUE(append(clipped, 0, 256, 300));
  ASSERT_TRUE(append(clipped, 256, 1, 300));
  EXPECT_EQ(clipped.capacity, 300);
  ASSERT_TRUE(append(clipped, 257, 43, 300));
  const auto over = append(clipped, 300, 1, 300);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "QuantKGpuRing::append_encoded: needed=301 exceeds max_seq=300");
  expect_rows(clipped, 300);
}

TEST(QuantKGpuRing, Refusals) {
  QuantKGpuRing ring;
  const auto unallocated = append(ring, 5, 1, 4096);
  ASSERT_FALSE(unallocated);
  EXPECT_EQ(unallocated.error().text(),
            "QuantKGpuRing::append_encoded: ring is unallocated but prev_seq=5 tokens already exist \xE2\x80\x94 "
            "seed_from_cpu() must upload the prefix first, or [0, 5) would silently read as zeros");
  const Chunk c = rows(0, 1);
  EXPECT_EQ(ring.append_encoded(c.codes, c.scales, c.norms, 0, kGroups, 0, 1, 64).error().text(),
            "QuantKGpuRing::append_encoded: bad shape kv_h=0, n_groups=3, prev_seq=0, new_seq=1");
  // INT32_MAX + 1 doesn't fit in 32 bits, so this must be reported as overflow before any
  // comparison with max_seq.
  EXPECT_EQ(ring.append_encoded(c.codes, c.scales, c.norms, kHeads, kGroups, INT32_MAX, 1, INT32_MAX).error().text(),
            "QuantKGpuRing::append_encoded: seq overflow");

  ASSERT_TRUE(append(ring, 0, 4, 4096));
  // Four heads of two groups make 8 codes and 4 norms per token. The chunk is the right length for
  // that shape, which leaves the changed stride as the reason for refusal.
  const Chunk wide = rows(4, 1, 8, 4);
  const auto changed = ring.append_encoded(wide.codes, wide.scales, wide.norms, 4, 2, 4, 1, 4096);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "QuantKGpuRing::append_encoded: stride changed under a live ring (codes 6 -> 8, norms 2 -> 4)");
  ASSERT_TRUE(ring.live());
  ring.codes_stride = kStride;  // the refusal leaves the buffers; the caller goes on with its own strides
  ring.norms_stride = kHeads;
  expect_rows(ring, 4);

  // A codes chunk of the wrong length: refused, and the ring stops being live.
  const Chunk good = rows(4, 1);
  const Array short_codes = array_of(std::vector<uint32_t>(kStride - 1), Dtype::U32);
  const auto bad = ring.append_encoded(short_codes, good.scales, good.norms, kHeads, kGroups, 4, 1, 4096);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "QuantKGpuRing::append_encoded: encoded chunk length 5 != target span 6");
  EXPECT_FALSE(ring.live());
  // A ring that isn't live answers with a successful but empty result, not with an error.
  EXPECT_FALSE(*ring.packed_view(4, mlx::Device::Gpu));
}

TEST(QuantKGpuRing, SeedViewsAndBytes) {
  std::vector<uint32_t> codes(kStride);
  std::iota(codes.begin(), codes.end(), 0u);
  std::vector<float> scales(kStride, 0.5f), norms(kHeads, 1.0f);
  // One seeded token allocates a full step of 256, or just the ceiling where that is lower.
  for (const auto& [max_seq, capacity] : {std::pair{4096, 256}, std::pair{100, 100}}) {
    QuantKGpuRing ring;
    ASSERT_TRUE(ring.seed_from_cpu(codes, scales, norms, kHeads, kGroups, 1, max_seq));
    EXPECT_EQ(ring.capacity, capacity);
  }
  QuantKGpuRing full;
  // A prefix of exactly 256 tokens fits one step and must not take a second.
  const std::vector<uint32_t> many(256 * kStride);
  const std::vector<float> many_scales(256 * kStride), many_norms(256 * kHeads);
  ASSERT_TRUE(full.seed_from_cpu(many, many_scales, many_norms, kHeads, kGroups, 256, 4096));
  EXPECT_EQ(full.capacity, 256);
  // A live ring takes no seed and checks nothing.
  EXPECT_TRUE(full.seed_from_cpu(codes, {}, {}, 99, 0, 5, 0));

  // The three refusals share one ring, so each must leave it without buffers: a live ring would
  // accept the next seed unchecked, as shown just above.
  QuantKGpuRing fresh;
  EXPECT_EQ(fresh.seed_from_cpu(codes, scales, norms, kHeads, kGroups, 2, 64).error().text(),
            "QuantKGpuRing::seed_from_cpu: CPU prefix length mismatch at filled_seq=2 (codes 6 want 12, scales 6 "
            "want 12, norms 2 want 4)");
  EXPECT_EQ(fresh.seed_from_cpu(codes, scales, norms, kHeads, kGroups, 0, 64).error().text(),
            "QuantKGpuRing::seed_from_cpu: bad shape kv_h=2, n_groups=3, filled_seq=0");
  EXPECT_EQ(fresh.seed_from_cpu(codes, scales, norms, kHeads, kGroups, 1, 0).error().text(),
            "QuantKGpuRing::seed_from_cpu: filled_seq=1 exceeds max_seq=0");

  QuantKGpuRing ring;
  ASSERT_TRUE(append(ring, 0, 3, 4096));
  EXPECT_FALSE(*ring.packed_view(0, mlx::Device::Gpu));
  EXPECT_FALSE(*ring.packed_view(-1, mlx::Device::Gpu));
  // The limit of a view is the capacity, not the number of tokens written: 3 rows are stored, yet
  // 256 can be viewed and 257 is an error.
  const auto whole = ring.packed_view(256, mlx::Device::Gpu);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->codes.size(), 256u * kStride);
  EXPECT_EQ((*whole)->norms.size(), 256u * kHeads);
  EXPECT_EQ(ring.packed_view(257, mlx::Device::Gpu).error().text(),
            "QuantKGpuRing::packed_view: kv_seq=257 exceeds capacity=256");

  QuantKGpuRing big;
  const std::vector<uint32_t> one(8 * 32);
  const std::vector<float> one_scales(8 * 32), one_norms(8);
  ASSERT_TRUE(big.seed_from_cpu(one, one_scales, one_norms, 8, 32, 1, 4096));
  // The size follows capacity, not the single seeded token: 256 tokens x 256 entries x 4 bytes for
  // codes and again for scales, plus 256 x 8 x 4 for norms, 532480 bytes in all.
  EXPECT_EQ(big.byte_size(), 256u * 256 * 4 * 2 + 256 * 8 * 4);
  big.drop();
  EXPECT_FALSE(big.live());
  EXPECT_EQ(big.byte_size(), 0u);
}

}  // namespace
