// The affine cache types through the attention entries: truncation keeps the prefix, failed
// steps leave the counts, the RotKTq4V value store, and the shared-KV producers.

#include <gtest/gtest.h>

#include "kv_test_util.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/ops.h"

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
using QK = KvQuant::Kind;

constexpr int32_t kHq = 4, kHkv = 2, kDim = 64;

struct Steps {
  Array q, k, v;  // [1, H, total, D]
};

Steps steps_of(int32_t total, uint32_t seed) {
  return {random_array({1, kHq, total, kDim}, seed), random_array({1, kHkv, total, kDim}, seed + 1),
          random_array({1, kHkv, total, kDim}, seed + 2)};
}

// A cache holding rows [0, prompt) of s after a prefill and the end of prefill; with `shared`
// the prefill goes through the shared-KV producer's entry.
KvCache prefilled(const KvQuant& quant, const Steps& s, int32_t prompt, Device device, bool shared = false) {
  auto cache = KvCache::with_quant_max_seq(quant, 64);
  EXPECT_TRUE(cache) << cache.error().display();
  cache->enter_prefill();
  const Array q = rows(s.q, 0, prompt), k = rows(s.k, 0, prompt), v = rows(s.v, 0, prompt);
  if (shared) {
    auto out = update_and_sdpa_shared_source(*cache, q, k, v, "causal", nullptr, device);
    EXPECT_TRUE(out) << out.error().display();
  } else {
    auto out = update_and_sdpa(*cache, q, k, v, "causal", nullptr, 0.125f, device);
    EXPECT_TRUE(out) << out.error().display();
  }
  EXPECT_TRUE(cache->exit_prefill(device));
  return std::move(cache).value();
}

// Bytes of the quantized data a cache holds: the affine state and the RotKTq4V value store.
uint64_t quantized_bytes(const KvCache& cache) {
  const KvStorage& st = cache.storage();
  return (st.mixed_state ? st.mixed_state->byte_size() : 0) + (st.v_store ? st.v_store->byte_size() : 0);
}

std::vector<float> decode_step(KvCache& cache, const Steps& s, int32_t at, Device device) {
  auto out = update_and_sdpa(cache, rows(s.q, at, at + 1), rows(s.k, at, at + 1), rows(s.v, at, at + 1), "", nullptr,
                             0.125f, device);
  EXPECT_TRUE(out) << out.error().display();
  return out ? host(*out) : std::vector<float>{};
}

const KvQuant kAffineTypes[] = {KvQuant::mixed(8, 4, 64, 64), KvQuant::mixed(4, 4, 64, 64), KvQuant::rot_k(4, 64),
                                KvQuant(QK::RotKTq4V)};

TEST(KvCacheMixed, DecodeAttendsNearTheBf16Cache) {
  const Steps s = steps_of(41, 100);
  for (const KvQuant& quant : kAffineTypes) {
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(quant.fmt());
      KvCache cache = prefilled(quant, s, 40, device);
      ASSERT_TRUE(cache.storage().mixed_state);
      EXPECT_EQ(cache.storage().mixed_state->offset, 40);
      const auto got = decode_step(cache, s, 40, device);
      EXPECT_EQ(cache.offset(), 41);
      EXPECT_EQ(cache.storage().mixed_state->offset, 41);
      const auto reference =
          reference_attention(rows(s.q, 40, 41), s.k, s.v, 0.125f, 40, [](int32_t, int32_t) { return true; });
      expect_close(got, reference, quant.k_bits() == 4 ? 0.1f : 0.05f, "decode");
    }
  }
}

TEST(KvCacheMixed, TruncationKeepsTheFirstPositions) {
  const Steps s = steps_of(121, 200);
  for (const KvQuant& quant : kAffineTypes) {
    SCOPED_TRACE(quant.fmt());
    KvCache cut = prefilled(quant, s, 120, Device::Cpu);
    ASSERT_TRUE(cut.truncate_to(100));
    EXPECT_EQ(cut.storage().mixed_state->offset, 100);
    auto copy = cut.try_deep_clone();
    ASSERT_TRUE(copy);
    // The same 100 positions held from the start: the step after the cut attends exactly them.
    KvCache fresh = prefilled(quant, s, 100, Device::Cpu);
    auto join = [](const Array& a) {
      const Array head = rows(a, 0, 100), tail = rows(a, 120, 121);
      return *tessel::mlx::ops::arith::concatenate({&head, &tail}, 2, Device::Cpu);
    };
    const Steps shifted = {join(s.q), join(s.k), join(s.v)};
    const auto expected = decode_step(fresh, shifted, 100, Device::Cpu);
    expect_close(decode_step(cut, shifted, 100, Device::Cpu), expected, 1e-6f, "cut vs fresh");
    expect_close(decode_step(*copy, shifted, 100, Device::Cpu), expected, 1e-6f, "copy vs fresh");
    EXPECT_EQ(cut.offset(), 101);
    EXPECT_EQ(cut.resident_bytes(), quantized_bytes(cut));
  }
}

TEST(KvCacheMixed, EndOfPrefillKeepsOnlyTheQuantizedRows) {
  const Steps s = steps_of(41, 150);
  for (const KvQuant& quant : kAffineTypes) {
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(quant.fmt());
      KvCache cache = prefilled(quant, s, 40, device);
      EXPECT_FALSE(cache.decode_fp16_k());
      EXPECT_FALSE(cache.decode_fp16_v());
      EXPECT_EQ(cache.resident_bytes(), quantized_bytes(cache));
      decode_step(cache, s, 40, device);
      EXPECT_FALSE(cache.decode_fp16_k());
      EXPECT_EQ(cache.resident_bytes(), quantized_bytes(cache));
    }
  }
}

TEST(KvCacheMixed, FailedStepsLeaveTheCounts) {
  const Steps s = steps_of(3, 300);
  KvCache three_bit = *KvCache::with_quant_max_seq(KvQuant::mixed(3, 4, 64, 64), 64);
  auto refused = update_and_sdpa(three_bit, rows(s.q, 0, 1), rows(s.k, 0, 1), rows(s.v, 0, 1), "", nullptr, 0.125f,
                                 Device::Cpu);
  ASSERT_FALSE(refused);
  EXPECT_EQ(three_bit.offset(), 0);
  EXPECT_EQ(three_bit.storage().mixed_state->offset, 0);

  // A RotKTq4V decode step before the end of prefill has no value store.
  KvCache no_exit = *KvCache::with_quant_max_seq(QK::RotKTq4V, 64);
  auto missing = update_and_sdpa(no_exit, rows(s.q, 0, 1), rows(s.k, 0, 1), rows(s.v, 0, 1), "", nullptr, 0.125f,
                                 Device::Cpu);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "mlx: RotKTq4V: V buffer not initialised (exit_prefill not called?)");
  EXPECT_EQ(no_exit.offset(), 0);
  EXPECT_EQ(no_exit.storage().mixed_state->offset, 0);
}

TEST(KvCacheMixed, SharedProducersGiveConsumersWhatTheyAttended) {
  const Steps s = steps_of(21, 400);
  for (const KvQuant& quant : kAffineTypes) {
    SCOPED_TRACE(quant.fmt());
    KvCache cache = prefilled(quant, s, 20, Device::Gpu, /*shared=*/true);
    auto produced = update_and_sdpa_shared_source(cache, rows(s.q, 20, 21), rows(s.k, 20, 21), rows(s.v, 20, 21), "",
                                                  nullptr, Device::Gpu);
    ASSERT_TRUE(produced) << produced.error().display();
    ASSERT_TRUE(produced->second.dense());
    EXPECT_EQ(*produced->second.kv_len(), 21);
    if (quant.kind() != QK::RotKTq4V) {
      // Mixed and RotK share their bf16 mirror: the step's own keys and values, unquantized.
      EXPECT_EQ(host(produced->second.dense()->k), host(rows(s.k, 0, 21)));
      EXPECT_EQ(host(produced->second.dense()->v), host(rows(s.v, 0, 21)));
      continue;
    }
    // RotKTq4V shares its dense keys turned back out of the rotated basis: a consumer with the
    // producer's (unrotated) queries lands where the producer did.
    auto consumed = produced->second.sdpa(&cache, rows(s.q, 20, 21), "", nullptr, Device::Gpu);
    ASSERT_TRUE(consumed) << consumed.error().display();
    expect_close(host(*consumed), host(produced->first), 3e-2f, "consumer vs producer");
  }
}

TEST(KvCacheMixed, AProducerSharingOnlyAfterItsPrefillSharesItsPromptDecoded) {
  const Steps s = steps_of(21, 500);
  for (const KvQuant& quant : {KvQuant::mixed(8, 4, 64, 64), KvQuant::rot_k(4, 64)}) {
    SCOPED_TRACE(quant.fmt());
    KvCache cache = prefilled(quant, s, 20, Device::Gpu);
    ASSERT_FALSE(cache.decode_fp16_k());
    auto produced = update_and_sdpa_shared_source(cache, rows(s.q, 20, 21), rows(s.k, 20, 21), rows(s.v, 20, 21), "",
                                                  nullptr, Device::Gpu);
    ASSERT_TRUE(produced) << produced.error().display();
    ASSERT_TRUE(produced->second.dense());
    EXPECT_EQ(*produced->second.kv_len(), 21);
    // The prompt's rows come back through the affine codes (rotated keys turned back); the
    // step's own row is the one it brought.
    expect_close(host(produced->second.dense()->k), host(rows(s.k, 0, 21)), 0.25f, "keys");
    expect_close(host(produced->second.dense()->v), host(rows(s.v, 0, 21)), 0.25f, "values");
    EXPECT_EQ(host(rows(produced->second.dense()->k, 20, 21)), host(rows(s.k, 20, 21)));
  }
}

}  // namespace
