// The k8v4 flash buffers and the TurboFlash decode step: admission, seeding, growth, the lock,
// and the fallbacks that attend over the cache as it is.

#include <gtest/gtest.h>

#include <cmath>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/kv-quant/turbo_flash.h"
#include "tessel/kv-quant/turboquant_gpu.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
using QK = KvQuant::Kind;

constexpr int32_t kHq = 4, kHkv = 2;
constexpr float kScale = 0.09f;

// Sets the flash switches for one test and puts the defaults back after it.
class KvCacheFlash : public testing::Test {
 protected:
  void SetUp() override {
    ks::set(&ks::KernelSwitches::turbo_flash, true);
    ks::set(&ks::KernelSwitches::turbo_flash_lock, false);
    // The long-prompt cases run under this default; those with 20-token prompts lower it to 16 in
    // their bodies, which works because SetUp runs first.
    ks::set(&ks::KernelSwitches::turbo_flash_min, ks::kTurboFlashDefaultMin);
  }
  void TearDown() override {
    ks::set(&ks::KernelSwitches::turbo_flash, false);
    ks::set(&ks::KernelSwitches::turbo_flash_lock, false);
    ks::set(&ks::KernelSwitches::turbo_flash_min, ks::kTurboFlashDefaultMin);
  }
  // The flash buffers are the second copy of a k8v4 cache that keeps its bf16 mirror.
  kvtest::DecodeMirrorFor mirrors_{ks::DecodeMirror::Always};
};

struct Steps {
  Array q, k, v;
};

// Takes three consecutive seeds, so calls meant to differ must be at least three apart, as 1 and 4
// are below.
Steps steps_of(int32_t total, int32_t dim, uint32_t seed) {
  return {random_array({1, kHq, total, dim}, seed, Dtype::F32), random_array({1, kHkv, total, dim}, seed + 1),
          random_array({1, kHkv, total, dim}, seed + 2)};
}

// A decode-phase cache holding rows [0, prompt) of s (capacity grown to fit by the prefill).
KvCache prefilled(const KvQuant& quant, const Steps& s, int32_t prompt) {
  // Capacity starts at 256 and grows during the prefill as the prompt needs. Leaving the prefill
  // hands over the bf16 rows that the first flash step seeds its buffers from; no flash buffer
  // exists yet at this point.
  auto cache = KvCache::with_quant_max_seq(quant, 256);
  EXPECT_TRUE(cache);
  cache->enter_prefill();
  EXPECT_TRUE(cache->update(rows(s.k, 0, prompt), rows(s.v, 0, prompt), Device::Gpu));
  EXPECT_TRUE(cache->exit_prefill(Device::Gpu));
  return std::move(cache).value();
}

tessel::Result<KvCache::FlashStep> flash_step(KvCache& cache, const Steps& s, int32_t at, bool keep_mirror = false,
                                      Device device = Device::Gpu, int32_t count = 1) {
  // Calls the flash step directly, so a step that does not qualify shows as an empty output
  // instead of going on to standard attention. Pass the cache's offset as at, since rows land at
  // the end of the cache and later checks compare them with s by index.
  return cache.update_and_sdpa_k8v4_flash_inner(rows(s.q, at, at + count), rows(s.k, at, at + count),
                                                rows(s.v, at, at + count), nullptr, keep_mirror, device, kScale);
}

// Rows [0, n) of the flash buffers decoded to f32 [1, H, n, D] (keys, values).
std::pair<std::vector<float>, std::vector<float>> decoded_flash(const KvCache& cache, int32_t n) {
  const auto bufs = cache.flash_buffers();
  // The last axis of the key code buffer holds a quarter of the head dim, so 32 there gives back
  // 128. Buffers 0 and 1 go to the q8 decoder, 2 and 3 to the 4-bit one, and all four must exist.
  const int32_t d = (*bufs[0])->shape()[3] * 4;
  const std::array<int32_t, 4> shape = {1, kHkv, n, d};
  auto k = q8_dequantize_gpu(rows(**bufs[0], 0, n), rows(**bufs[1], 0, n), shape, Dtype::F32);
  auto v = turbo_dequantize_v4_gpu(rows(**bufs[2], 0, n), rows(**bufs[3], 0, n), shape, Dtype::F32);
  EXPECT_TRUE(k && v);
  return {host(*k), host(*v)};
}

std::vector<float> attention_over(const Array& q, const std::vector<float>& k, const std::vector<float>& v, int32_t n,
                                  int32_t d) {
  return reference_attention(q, from_floats(k, {1, kHkv, n, d}), from_floats(v, {1, kHkv, n, d}), kScale, n - 1,
                             [](int32_t, int32_t) { return true; });
}

// Each case breaks one condition. The minimum is exclusive: 15 + 1 = 16 is not above 16, while a
// prompt of 20 gives at least 21 and passes, so the other cases are turned away for their own
// reason.
TEST_F(KvCacheFlash, StepsThatDoNotQualifyLeaveTheCacheAlone) {
  ks::set(&ks::KernelSwitches::turbo_flash_min, 16);
  const Steps s128 = steps_of(24, 128, 1);
  const Steps s64 = steps_of(24, 64, 4);
  struct Case {
    const char* what;
    QK kind;
    const Steps* s;
    int32_t prompt;
    int32_t count;
    Device device;
  };
  const Case cases[] = {
      {"k8v8", QK::K8V8, &s128, 20, 1, Device::Gpu},
      {"two query positions", QK::K8V4, &s128, 20, 2, Device::Gpu},
      {"cpu", QK::K8V4, &s128, 20, 1, Device::Cpu},
      {"head dim 64", QK::K8V4, &s64, 20, 1, Device::Gpu},
      {"total equals the minimum", QK::K8V4, &s128, 15, 1, Device::Gpu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KvCache cache = prefilled(c.kind, *c.s, c.prompt);
    const common::LogLevel level = common::min_log_level();
    common::set_min_log_level(common::LogLevel::Debug);
    common::LogCapture capture;
    auto step = flash_step(cache, *c.s, c.prompt, false, c.device, c.count);
    // Not qualifying is a success with no output, and appended stays false to tell the caller that
    // the rows still have to be added.
    ASSERT_TRUE(step) << step.error().display();
    EXPECT_FALSE(step->output);
    EXPECT_FALSE(step->appended);
    EXPECT_EQ(cache.offset(), c.prompt);
    EXPECT_FALSE(*cache.flash_buffers()[0]);
    EXPECT_EQ(capture.find("TurboFlash: head_dim=64 not in {128, 256}").size(), c.s == &s64 ? 1u : 0u);
    common::set_min_log_level(level);
  }
}

// Capacity and length are separate: the prefill grows 256 to 8192 to hold 5000 rows, the buffers
// take that capacity, and 5001 rows are filled, the seeded ones and the new one.
TEST_F(KvCacheFlash, FirstStepSeedsFromTheMirrorAndAttendsTheBuffers) {
  const int32_t d = 128, prompt = 5000;
  const Steps s = steps_of(prompt + 1, d, 10);
  KvCache cache = prefilled(QK::K8V4, s, prompt);
  ASSERT_EQ(cache.storage().max_seq, 8192u);
  auto step = flash_step(cache, s, prompt);
  ASSERT_TRUE(step) << step.error().display();
  ASSERT_TRUE(step->output);
  EXPECT_EQ(cache.offset(), prompt + 1);
  EXPECT_EQ(cache.flash_capacity(), 8192);
  EXPECT_EQ(cache.flash_len(), prompt + 1);
  auto [k, v] = decoded_flash(cache, prompt + 1);
  expect_close(k, host(rows(s.k, 0, prompt + 1)), 0.01f, "seeded keys");
  // The reference runs over the decoded buffers, not the original rows, so quantization error is
  // on both sides and the tolerance can be as tight as 1e-5.
  expect_close(host(*step->output), attention_over(rows(s.q, prompt, prompt + 1), k, v, prompt + 1, d), 1e-5f,
               "flash output");
}

// The first step writes row 8191 and fills the buffers to exactly 8192; the second needs 8193 and
// doubles them to 16384.
TEST_F(KvCacheFlash, BuffersGrowWithTheCapacity) {
  const int32_t d = 128, prompt = 8191;
  const Steps s = steps_of(prompt + 2, d, 20);
  KvCache cache = prefilled(QK::K8V4, s, prompt);
  ASSERT_TRUE(flash_step(cache, s, prompt));
  EXPECT_EQ(cache.flash_capacity(), 8192);
  common::LogCapture capture;
  auto step = flash_step(cache, s, prompt + 1);
  ASSERT_TRUE(step && step->output);
  EXPECT_EQ(cache.flash_capacity(), 16384);
  const auto grew = capture.find("TurboFlash buffer grow");
  ASSERT_EQ(grew.size(), 1u);
  EXPECT_EQ(*grew[0].field("from"), "8192");
  EXPECT_EQ(*grew[0].field("to"), "16384");
  auto [k, v] = decoded_flash(cache, prompt + 2);
  expect_close(k, host(rows(s.k, 0, prompt + 2)), 0.01f, "rows kept through the growth");

  // Two rows at 16383 would end at 16385, one past the window, so the append must refuse. The
  // rfind at position 0 matches only a prefix, leaving the rest of the message free.
  auto past = KvCacheTestPeer::append_flash_rows(cache, rows(s.k, 0, 2), rows(s.v, 0, 2), 16383);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display().rfind("quant: flash append: needed=16385 exceeds the allocated flash window "
                                         "max_seq=16384",
                                         0),
            0u);
}

// Under the lock, rows go to the buffers alone and the mirror lags behind, so whoever reads the
// mirror must first have the gap filled from the buffers. Two such readers are tried: a
// keep-mirror step and a two-token step, which flash does not take.
TEST_F(KvCacheFlash, LockSkipsTheMirrorAndEveryOtherReaderGetsTheRowsBack) {
  ks::set(&ks::KernelSwitches::turbo_flash_min, 16);
  ks::set(&ks::KernelSwitches::turbo_flash_lock, true);
  const int32_t d = 128, prompt = 20;
  const Steps s = steps_of(prompt + 7, d, 30);
  KvCache cache = prefilled(QK::K8V4, s, prompt);
  ASSERT_TRUE(flash_step(cache, s, prompt));  // seeds the buffers; the mirror still takes this one
  ASSERT_TRUE(flash_step(cache, s, prompt + 1));
  ASSERT_TRUE(flash_step(cache, s, prompt + 2));
  // The locked steps are only in the buffers.
  for (float x : host(rows(*cache.decode_fp16_k(), prompt + 1, prompt + 3))) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(cache.flash_len(), prompt + 3);

  // Keeping the mirror (a shared-KV producer) fills the skipped rows before appending.
  auto kept = flash_step(cache, s, prompt + 3, true);
  ASSERT_TRUE(kept) << kept.error().display();
  // Rows 21 and 22 are the skipped ones, restored from their quantized form, hence the tolerance;
  // row 23 is the step's own.
  expect_close(host(rows(*cache.decode_fp16_k(), prompt + 1, prompt + 4)), host(rows(s.k, prompt + 1, prompt + 4)),
               0.02f, "mirror after keep-mirror step");

  // A locked step, then a two-token step through the entry: it attends over every row.
  ASSERT_TRUE(flash_step(cache, s, prompt + 4));
  auto two = update_and_sdpa(cache, rows(s.q, prompt + 5, prompt + 7), rows(s.k, prompt + 5, prompt + 7),
                             rows(s.v, prompt + 5, prompt + 7), "causal", nullptr, kScale, Device::Gpu);
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_EQ(cache.offset(), prompt + 7);
  expect_close(host(rows(*cache.decode_fp16_k(), prompt + 4, prompt + 5)), host(rows(s.k, prompt + 4, prompt + 5)),
               0.02f, "mirror row of the locked step");
  // The queries sit at positions 25 and 26, so the first must not see key 26. The reference uses
  // the original rows, and the tolerance leaves room for quantization.
  expect_close(host(*two),
               reference_attention(rows(s.q, prompt + 5, prompt + 7), s.k, s.v, kScale, prompt + 5,
                                   [](int32_t q, int32_t k) { return k <= q; }),
               0.03f, "attention after the lock");
}

TEST_F(KvCacheFlash, KernelFailureFallsBackWithoutAppendingTwice) {
  ks::set(&ks::KernelSwitches::turbo_flash_min, 16);
  const int32_t d = 128, prompt = 20;
  const Steps s = steps_of(prompt + 1, d, 40);
  KvCache cache = prefilled(QK::K8V4, s, prompt);
  // A mask broadcast over the heads suits the standard attention but not the flash kernels.
  const Array mask = from_floats(std::vector<float>(prompt + 1, 0.0f), {1, prompt + 1});
  common::LogCapture capture;
  auto out = update_and_sdpa(cache, rows(s.q, prompt, prompt + 1), rows(s.k, prompt, prompt + 1),
                             rows(s.v, prompt, prompt + 1), "array", &mask, kScale, Device::Gpu);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "TurboFlash: kernel error, falling back to standard SDPA"));
  // One token was added, 20 to 21. If the fallback appended rows the flash step had already
  // stored, this would read 22.
  EXPECT_EQ(cache.offset(), prompt + 1);
  expect_close(host(*out),
               reference_attention(rows(s.q, prompt, prompt + 1), s.k, s.v, kScale, prompt,
                                   [](int32_t, int32_t) { return true; }),
               0.03f, "fallback attention");
}

}  // namespace

namespace {

// The buffers hold 21 rows after the first flash step. The continued prefill then adds rows 21 to
// 24 to the cache, and the next step must bring those four into the buffers along with its own row
// 25, for 26 in all.
TEST_F(KvCacheFlash, RowsAPrefillAddedReachTheBuffersOnTheNextStep) {
  ks::set(&ks::KernelSwitches::turbo_flash_min, 16);
  const int32_t d = 128, prompt = 20;
  const Steps s = steps_of(prompt + 6, d, 50);
  KvCache cache = prefilled(QK::K8V4, s, prompt);
  ASSERT_TRUE(flash_step(cache, s, prompt));
  cache.enter_prefill();
  ASSERT_TRUE(cache.update(rows(s.k, prompt + 1, prompt + 5), rows(s.v, prompt + 1, prompt + 5), Device::Gpu));
  ASSERT_TRUE(cache.exit_prefill(Device::Gpu));
  auto step = flash_step(cache, s, prompt + 5);
  ASSERT_TRUE(step && step->output);
  EXPECT_EQ(cache.flash_len(), prompt + 6);
  // Every row, the continued prefill's included, is in the buffers.
  auto [k, v] = decoded_flash(cache, prompt + 6);
  expect_close(k, host(rows(s.k, 0, prompt + 6)), 0.01f, "keys");
  // Values are kept in 4 bits against 8 for keys, so they need a far wider tolerance.
  expect_close(v, host(rows(s.v, 0, prompt + 6)), 0.25f, "values");
}

}  // namespace
