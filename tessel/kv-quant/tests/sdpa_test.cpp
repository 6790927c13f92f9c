/*
 * Feeds random queries, keys and values through a KvCache on the CPU and compares the attention it
 * returns with a plain reference. The parameterized tests cut full-length arrays into a prompt and
 * later chunks, and the cache must supply the earlier rows that each call leaves out. Chunks
 * therefore have to arrive in position order without gaps, while the reference recomputes each one
 * from key row 0. The last test covers attention state handed from a producing cache to a
 * consumer, and the errors for lengths that do not fit.
 */
#include "tessel/kv-quant/sdpa.h"

#include <gtest/gtest.h>

#include "kv_test_util.h"
#include "tessel/mlx/fast.h"

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
using QK = KvQuant::Kind;

// A few bf16 steps: just above 1, neighbouring bf16 values are 2^-7, about 0.008, apart.
constexpr float kTol = 3e-2f;

// Both arguments are absolute positions, so reference_attention is also told the position of its
// first query row.
auto causal = [](int32_t q, int32_t k) { return k <= q; };

// An additive mask [L, S] for a chunk at positions [start, start + L) over S keys.
Array chunk_mask(int32_t start, int32_t length, int32_t keys, int32_t window = 0) {
  std::vector<float> mask(static_cast<size_t>(length) * keys);
  for (int32_t i = 0; i < length; ++i)
    for (int32_t j = 0; j < keys; ++j) {
      const int32_t q = start + i;
      // With start 5, 8 keys and no window, row 0 sees keys 0 to 5 and hides 6 and 7. With a
      // window of 4, position 5 sees only keys 2 to 5.
      const bool visible = j <= q && (window == 0 || j > q - window);
      // The mask is added to the scores before the softmax: 0 changes nothing, and minus infinity
      // brings the weight to 0.
      mask[size_t(i) * keys + j] = visible ? 0.0f : -INFINITY;
    }
  return from_floats(mask, {length, keys}, Dtype::Bf16);
}

// q has to be a multiple of kv, since each KV head serves q / kv query heads.
struct Heads {
  int32_t q;
  int32_t kv;
};

class Attention : public testing::TestWithParam<Heads> {};

TEST_P(Attention, PrefillThenDecodeMatchesReference) {
  const auto [hq, hkv] = GetParam();
  // The 5 prompt rows and the second chunk of 3 leave positions 8, 9 and 10 for single-row
  // decoding.
  const int32_t total = 11, prompt = 5, second = 3, dim = 16;
  const float scale = 0.25f;
  Array q = random_array({1, hq, total, dim}, 30);
  Array k = random_array({1, hkv, total, dim}, 31);
  Array v = random_array({1, hkv, total, dim}, 32);

  // The one-shot fused attention agrees with the plain reference.
  auto one_shot = tessel::mlx::fast_ops::scaled_dot_product_attention(q, k, v, "causal", nullptr, scale, Device::Cpu);
  ASSERT_TRUE(one_shot);
  const auto reference = reference_attention(q, k, v, scale, 0, causal);
  expect_close(host(*one_shot), reference, kTol, "one-shot");

  // The size given is 4 but 11 rows are written, so the cache is also expected to take rows beyond
  // that figure.
  auto cache = KvCache::with_quant_max_seq(QK::None, 4);
  ASSERT_TRUE(cache);
  cache->enter_prefill();
  std::vector<float> got;
  // Passes only the new rows; attention to older positions has to come from what the cache kept.
  auto append = [&](int32_t start, int32_t stop, std::string_view mode, const Array* mask) {
    auto out = update_and_sdpa(*cache, rows(q, start, stop), rows(k, start, stop), rows(v, start, stop), mode, mask,
                               scale, Device::Cpu);
    ASSERT_TRUE(out) << out.error().display();
    auto values = host(*out);
    got.insert(got.end(), values.begin(), values.end());
  };
  std::vector<float> expected;
  // Keys and values run from 0 to stop, and start tells the reference where the first query row
  // sits.
  auto expect_rows = [&](int32_t start, int32_t stop) {
    auto part = reference_attention(rows(q, start, stop), rows(k, 0, stop), rows(v, 0, stop), scale, start, causal);
    expected.insert(expected.end(), part.begin(), part.end());
  };
  append(0, prompt, "causal", nullptr);
  expect_rows(0, prompt);
  // The mask is 3 x 8: its columns cover the 5 cached keys as well as the 3 new ones.
  Array mask = chunk_mask(prompt, second, prompt + second);
  append(prompt, prompt + second, "array", &mask);
  expect_rows(prompt, prompt + second);
  // Prefill is closed once both multi-row chunks are in and before the first single-row step.
  ASSERT_TRUE(cache->exit_prefill(Device::Cpu));
  for (int32_t t = prompt + second; t < total; ++t) {
    // No mask is needed, as the one query is at the newest position and may see every key held.
    append(t, t + 1, "", nullptr);
    expect_rows(t, t + 1);
  }
  // Grouped layouts are compared per chunk, so order the expectation like the outputs.
  expect_close(got, expected, kTol, "cached");
  // 5 + 3 + 3 rows: the offset counts all appended positions across prefill and decoding.
  EXPECT_EQ(cache->offset(), total);
}

TEST_P(Attention, SlidingWindowMatchesMaskedFullAttention) {
  const auto [hq, hkv] = GetParam();
  const int32_t window = 4, prompt = 6, total = 13, dim = 8;
  const float scale = 0.35f;
  Array q = random_array({1, hq, total, dim}, 40);
  Array k = random_array({1, hkv, total, dim}, 41);
  Array v = random_array({1, hkv, total, dim}, 42);
  // The same rule as chunk_mask with a window: query 6 sees keys 3 to 6.
  auto in_window = [&](int32_t qpos, int32_t kpos) { return kpos <= qpos && kpos > qpos - window; };

  auto cache = KvCache::with_quant_max_seq_window(QK::None, 64, window);
  ASSERT_TRUE(cache);
  // The prompt is longer than the window, so its last two rows must already lose their oldest
  // keys.
  Array mask = chunk_mask(0, prompt, prompt, window);
  auto first = update_and_sdpa(*cache, rows(q, 0, prompt), rows(k, 0, prompt), rows(v, 0, prompt), "array", &mask,
                               scale, Device::Cpu);
  ASSERT_TRUE(first);
  expect_close(host(*first), reference_attention(rows(q, 0, prompt), rows(k, 0, prompt), rows(v, 0, prompt), scale, 0,
                                                 in_window),
               kTol, "prompt");
  // No mask is passed here, so the cache itself must drop keys that left the window. The reference
  // gets every key from 0 and hides the old ones through in_window.
  for (int32_t t = prompt; t < total; ++t) {
    auto out = update_and_sdpa(*cache, rows(q, t, t + 1), rows(k, t, t + 1), rows(v, t, t + 1), "", nullptr, scale,
                               Device::Cpu);
    ASSERT_TRUE(out);
    auto expected =
        reference_attention(rows(q, t, t + 1), rows(k, 0, t + 1), rows(v, 0, t + 1), scale, t, in_window);
    expect_close(host(*out), expected, kTol, "decode");
  }
}

// One, two and six query heads per KV head.
INSTANTIATE_TEST_SUITE_P(Heads, Attention, testing::Values(Heads{2, 2}, Heads{4, 2}, Heads{6, 1}));

TEST(SharedKv, ProducerShareAndConsumerAgree) {
  auto cache = KvCache::with_quant_max_seq(QK::None, 16);
  ASSERT_TRUE(cache);
  Array q = random_array({1, 4, 3, 8}, 50);
  Array k = random_array({1, 2, 3, 8}, 51);
  Array v = random_array({1, 2, 3, 8}, 52);
  // This call takes no scale; the reference below matches it with 1.0f.
  auto produced = update_and_sdpa_shared_source(*cache, q, k, v, "causal", nullptr, Device::Cpu);
  ASSERT_TRUE(produced);
  const SharedKv& share = produced->second;
  EXPECT_EQ(*share.kv_len(), 3);
  // The share holds its own keys and values, so no producer cache is passed. Equal inputs must
  // give the producer's output exactly.
  auto consumer = share.sdpa(nullptr, q, "causal", nullptr, Device::Cpu);
  ASSERT_TRUE(consumer);
  EXPECT_EQ(host(*consumer), host(produced->first));
  expect_close(host(*consumer), reference_attention(q, k, v, 1.0f, 0, causal), kTol, "shared");

  auto mirror_share = slice_decode_fp16_for_consumer(*cache, k, v, Device::Cpu);
  ASSERT_TRUE(mirror_share);
  EXPECT_EQ(host(mirror_share->dense()->k), host(k));
  // The limit is the 16 rows the cache was made with, not the 3 written so far.
  auto long_cut = slice_decode_fp16_v(*cache, 20, Device::Cpu);
  ASSERT_FALSE(long_cut);
  EXPECT_EQ(long_cut.error().display(), "mlx: shared-KV length 20 exceeds the bf16 V mirror (v_seq=16)");

  // A Store carries just a length, so it can report 10 but cannot attend without a producer cache.
  SharedKv store(SharedKv::Store{10});
  EXPECT_EQ(*store.kv_len(), 10);
  auto orphan = store.sdpa(nullptr, q, "", nullptr, Device::Cpu);
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().display().find("SharedKv::Store: no producer cache supplied"), std::string::npos);
  auto desync = check_shared_kv_len(9, 10);
  ASSERT_FALSE(desync);
  EXPECT_EQ(desync.error().display(), "mlx: shared-KV length desync: producer reported kv_len=9, store holds 10");
  // These arrays have two axes instead of the four used above, so asking for the length must fail.
  auto flat = SharedKv(SharedKv::Bf16{from_floats({1, 2}, {1, 2}), from_floats({1, 2}, {1, 2})});
  EXPECT_FALSE(flat.kv_len());
  EXPECT_FALSE(cache->recorded_stream_dtype());
}

}  // namespace
