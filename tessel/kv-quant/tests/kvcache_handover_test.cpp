// The switch from prefill to decode: the prefill buffers carry on as the decode mirror, decode
// steps read exactly the prompt's rows plus their own, growth past the capacity keeps every
// row, and a copy taken at the switch is compact and independent.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "kv_test_util.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
namespace profile = tessel::mlx::profile;

struct HandoverCase {
  const char* name;
  uint32_t capacity;            // the cache's first capacity
  std::vector<int32_t> chunks;  // prefill chunk lengths
  int32_t steps;                // decode steps after the switch
  int32_t capacity_after_prefill;
  int32_t capacity_after_decode;
};

const HandoverCase kCases[] = {
    {"room_left", 16, {5, 7}, 3, 16, 16},
    {"prompt_fills_capacity", 16, {16}, 2, 16, 32},
    {"decode_grows_past_capacity", 16, {12}, 6, 16, 32},
    {"prefill_grew_the_buffers", 8, {6, 7}, 4, 16, 32},
};

uint64_t calls_of(const profile::Figures& f, const std::string& op) {
  for (const auto& o : f.ops)
    if (o.name == op) return o.calls;
  return 0;
}

Array concat_rows(std::span<const Array> parts) {
  std::vector<const Array*> ptrs;
  for (const auto& p : parts) ptrs.push_back(&p);
  auto joined = tessel::mlx::ops::arith::concatenate(ptrs, 2, Device::Cpu);
  EXPECT_TRUE(joined);
  return std::move(joined).value();
}

class Handover : public testing::TestWithParam<HandoverCase> {};

TEST_P(Handover, DecodeReadsThePromptRowsAndItsOwn) {
  const HandoverCase& c = GetParam();
  auto made = KvCache::with_quant_max_seq(KvQuant(KvQuant::Kind::None), c.capacity);
  ASSERT_TRUE(made);
  KvCache cache = std::move(made).value();
  cache.enter_prefill();
  std::vector<Array> keys, values;  // every row appended so far, in order
  uint32_t seed = 300;
  for (int32_t n : c.chunks) {
    keys.push_back(random_array({1, 2, n, 4}, seed++));
    values.push_back(random_array({1, 2, n, 4}, seed++));
    ASSERT_TRUE(cache.update(keys.back(), values.back(), Device::Cpu));
  }
  ASSERT_TRUE(cache.exit_prefill(Device::Cpu));
  const int32_t prompt = cache.offset();
  EXPECT_FALSE(cache.prefill_k());
  EXPECT_EQ(cache.decode_fp16_k()->shape()[2], c.capacity_after_prefill);
  EXPECT_EQ(cache.decode_fp16_v()->shape()[2], c.capacity_after_prefill);
  EXPECT_EQ(cache.resident_bytes(), 2u * prompt * 2 * 4 * 2);  // filled rows of K and V in bf16

  // A copy taken at the switch (the prompt cache's snapshot) holds only the prompt's rows.
  auto snapshot = cache.try_deep_clone();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->decode_fp16_k()->shape()[2], prompt);
  EXPECT_EQ(snapshot->decode_fp16_v()->shape()[2], prompt);
  EXPECT_EQ(snapshot->resident_bytes(), cache.resident_bytes());
  const auto prompt_k = host(concat_rows(keys)), prompt_v = host(concat_rows(values));

  for (int32_t t = 0; t < c.steps; ++t) {
    keys.push_back(random_array({1, 2, 1, 4}, seed++));
    values.push_back(random_array({1, 2, 1, 4}, seed++));
    const bool grows = prompt + t == c.capacity_after_prefill;
    profile::reset();
    profile::set_enabled(true);
    auto out = cache.update(keys.back(), values.back(), Device::Cpu);
    profile::set_enabled(false);
    ASSERT_TRUE(out) << c.name << " step " << t;
    // Only a step past the capacity makes new buffers; the others write their row in place.
    EXPECT_EQ(calls_of(profile::read(), "zeros"), grows ? 2u : 0u) << c.name << " step " << t;
    EXPECT_EQ(cache.offset(), prompt + t + 1);
    EXPECT_EQ(host(out->first), host(concat_rows(keys))) << c.name << " step " << t;
    EXPECT_EQ(host(out->second), host(concat_rows(values))) << c.name << " step " << t;
  }
  profile::reset();
  EXPECT_EQ(cache.decode_fp16_k()->shape()[2], c.capacity_after_decode);

  // The snapshot saw none of those steps, and decoding from it reads what the cache read.
  EXPECT_EQ(snapshot->offset(), prompt);
  EXPECT_EQ(host(*snapshot->decode_fp16_k()), prompt_k);
  EXPECT_EQ(host(*snapshot->decode_fp16_v()), prompt_v);
  const size_t first_step = c.chunks.size();
  auto resumed = snapshot->update(keys[first_step], values[first_step], Device::Cpu);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(host(resumed->first), host(concat_rows({keys.data(), first_step + 1})));
  EXPECT_EQ(host(resumed->second), host(concat_rows({values.data(), first_step + 1})));
}

INSTANTIATE_TEST_SUITE_P(KvCache, Handover, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HandoverCase>& info) { return std::string(info.param.name); });

}  // namespace
