// A decode step whose rows are written into the mirror by their maker must leave the cache as
// update() leaves it: same rows, same count, same growth, and no change when refused or failed.

#include <gtest/gtest.h>

#include "kv_test_util.h"
#include "tessel/kv-quant/kvcache.h"

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
using QK = KvQuant::Kind;

// A cache after a prefill of `prompt` rows at capacity `capacity` (bf16 mirror from the prefill).
KvCache prefilled(int32_t prompt, uint32_t capacity, uint32_t seed) {
  KvCache cache = std::move(KvCache::with_quant_max_seq(QK::None, capacity)).value();
  cache.enter_prefill();
  Array chunk = random_array({1, 2, prompt, 8}, seed);
  EXPECT_TRUE(cache.update(chunk, chunk, Device::Cpu));
  EXPECT_TRUE(cache.exit_prefill(Device::Cpu));
  return cache;
}

// A writer that puts keys and values at the position it is given, as a product would.
KvCache::RowWriter writer(const Array& keys, const Array& values, int32_t* position_seen) {
  return [&keys, &values, position_seen](Array& k, Array& v, int32_t position) -> tessel::Result<KvPair> {
    *position_seen = position;
    const auto s = keys.shape();
    const std::vector<int32_t> start{0, 0, position, 0}, stop{s[0], s[1], position + s[2], s[3]}, step{1, 1, 1, 1};
    k = TRY(k.slice_update(keys, start, stop, step, Device::Cpu));
    v = TRY(v.slice_update(values, start, stop, step, Device::Cpu));
    return KvPair{rows(k, 0, position + s[2]), rows(v, 0, position + s[2])};
  };
}

TEST(KvCacheWritten, StepsMatchAppendsThroughGrowth) {
  struct Case {
    int32_t prompt;
    uint32_t capacity;
    int32_t steps;
    const char* what;
  };
  const Case cases[] = {
      {5, 8, 2, "within the capacity"},
      {6, 8, 5, "the mirror grows from 8 to 16 rows"},
      {15, 16, 3, "past the first page of a head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KvCache appended = prefilled(c.prompt, c.capacity, 11);
    KvCache written = prefilled(c.prompt, c.capacity, 11);
    ASSERT_TRUE(written.takes_written_rows());
    for (int32_t i = 0; i < c.steps; ++i) {
      Array keys = random_array({1, 2, 1, 8}, 100 + uint32_t(i)), values = random_array({1, 2, 1, 8}, 200 + uint32_t(i));
      auto want = appended.update(keys, values, Device::Cpu);
      ASSERT_TRUE(want);
      int32_t position = -1;
      const int32_t before = written.offset();
      auto got = written.update_written(1, writer(keys, values, &position), Device::Cpu);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(position, before);
      EXPECT_EQ(written.offset(), appended.offset());
      EXPECT_EQ(written.storage().max_seq, appended.storage().max_seq);
      EXPECT_EQ(written.decode_fp16_k()->shape(), appended.decode_fp16_k()->shape());
      EXPECT_EQ(host(got->first), host(want->first)) << "step " << i;
      EXPECT_EQ(host(got->second), host(want->second)) << "step " << i;
    }
  }
}

TEST(KvCacheWritten, RefusedOrFailedStepKeepsTheCache) {
  Array keys = random_array({1, 2, 1, 8}, 3);
  int32_t position = -1;
  // Over the ceiling: refused before the writer runs.
  KvCache capped = prefilled(8, 8, 12);
  capped.set_ceiling(8);
  EXPECT_FALSE(capped.update_written(1, writer(keys, keys, &position), Device::Cpu));
  EXPECT_EQ(position, -1);
  EXPECT_EQ(capped.offset(), 8);
  // A failing writer: count and mirror stay as they were.
  KvCache cache = prefilled(4, 8, 13);
  const std::vector<float> mirror = host(*cache.decode_fp16_k());
  auto failed = cache.update_written(
      1, [](Array&, Array&, int32_t) -> tessel::Result<KvPair> { return common::fail(tessel::Error::mlx("no")); },
      Device::Cpu);
  EXPECT_FALSE(failed);
  EXPECT_EQ(cache.offset(), 4);
  EXPECT_EQ(host(*cache.decode_fp16_k()), mirror);
}

TEST(KvCacheWritten, OnlyBf16MirrorsInDecodeTakeWrittenRows) {
  EXPECT_FALSE(KvCache::with_quant_max_seq(QK::None, 8)->takes_written_rows()) << "no mirror yet";
  KvCache prefilling = prefilled(4, 8, 14);
  prefilling.enter_prefill();
  EXPECT_FALSE(prefilling.takes_written_rows()) << "prefill phase";
  KvCache ring = std::move(KvCache::with_quant_max_seq_window(QK::None, 8, 4)).value();
  Array step = random_array({1, 2, 1, 8}, 15);
  ASSERT_TRUE(ring.update(step, step, Device::Cpu));
  EXPECT_FALSE(ring.takes_written_rows()) << "sliding-window ring";
  KvCache f16 = std::move(KvCache::with_quant_max_seq(QK::None, 8))
                    .value()
                    .with_decode_fp16_seed(random_array({1, 2, 8, 8}, 16, Dtype::F16),
                                           random_array({1, 2, 8, 8}, 17, Dtype::F16));
  EXPECT_FALSE(f16.takes_written_rows()) << "f16 mirror";
}

}  // namespace
