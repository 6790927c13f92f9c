// The decode steps of the types without a bf16 mirror that the store flash kernel attends over:
// the q8-key types (k8v4, k8v8, the 3- and 2-bit turbo value types, trellis-coded or not, and the
// planar value types planar and planar3, the rotor value types rotor3 and rotor4) and the
// turbo-key types (tsym3 and tsym4): attention straight over the stores' codes, and a several-row
// step with the bits of one-row steps.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/sdpa.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
using QK = KvQuant::Kind;

constexpr int32_t kHq = 4, kHkv = 2, kDim = 128, kPrompt = 300;
constexpr float kScale = 0.08838834764831845f;
// Every type the store flash kernel attends over, and whether it does by default (all of them
// now; a type that keeps its bf16 copy by default would be marked false).
struct CodeType {
  QK kind;
  bool by_default;
};
constexpr CodeType kCodeTypes[] = {{QK::K8V4, true},         {QK::K8V8, true},          {QK::K8VTurbo3, true},
                                   {QK::K8VTurbo2, true},    {QK::K8VTurbo3Tcq, true},  {QK::K8VTurbo2Tcq, true},
                                   {QK::TurboSym3, true},    {QK::TurboSym4, true},     {QK::Planar, true},
                                   {QK::Planar3, true},      {QK::Rotor3, true},        {QK::Rotor4, true}};

struct Steps {
  Array q, k, v;  // [1, H, kPrompt + 4, D]
};

Steps steps_of(uint32_t seed) {
  const int32_t total = kPrompt + 4;
  return {random_array({1, kHq, total, kDim}, seed), random_array({1, kHkv, total, kDim}, seed + 1),
          random_array({1, kHkv, total, kDim}, seed + 2)};
}

KvCache prefilled(QK kind, const Steps& s) { return prefilled_cache(kind, s.q, s.k, s.v, kPrompt, 512, kScale); }

std::vector<float> decoded(const CodecStore& store) { return decoded_store(store); }

// The paths the attention entry's steps took while the capture ran, in order.
std::vector<std::string> paths_of(const common::LogCapture& capture) {
  std::vector<std::string> out;
  for (const common::LogEvent& e : capture.find("update_and_sdpa"))
    if (const std::string* path = e.field("path")) out.push_back(*path);
  return out;
}

TEST(KvCacheStoreFlash, AttendsOverTheCodesWithoutAMirror) {
  // The q8-key types decode over their stores by default, the turbo-key ones with the choice
  // Never; the choice Always gives every one the mirror again.
  const Steps s = steps_of(10);
  for (const auto& [kind, by_default] : kCodeTypes) {
    SCOPED_TRACE(KvQuant(kind).fmt());
    {
      const DecodeMirrorFor always(ks::DecodeMirror::Always);
      KvCache kept = prefilled(kind, s);
      EXPECT_TRUE(kept.decode_fp16_k());
      EXPECT_TRUE(kept.decode_fp16_v());
    }
    {
      const DecodeMirrorFor default_choice(ks::DecodeMirror::Default);
      EXPECT_EQ(prefilled(kind, s).decode_fp16_k().has_value(), !by_default);
    }
    const DecodeMirrorFor choice(by_default ? ks::DecodeMirror::Default : ks::DecodeMirror::Never);
    KvCache cache = prefilled(kind, s);
    ASSERT_FALSE(cache.decode_fp16_k());
    ASSERT_FALSE(cache.decode_fp16_v());
    auto out = update_and_sdpa(cache, rows(s.q, kPrompt, kPrompt + 1), rows(s.k, kPrompt, kPrompt + 1),
                               rows(s.v, kPrompt, kPrompt + 1), "", nullptr, kScale, Device::Gpu);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(cache.offset(), kPrompt + 1);
    EXPECT_FALSE(cache.decode_fp16_k());
    const KvStorage& st = cache.storage();
    EXPECT_EQ(cache.resident_bytes(), st.k_store->byte_size() + st.v_store->byte_size());
    // The same attention as over the stores decoded, up to the order of the sums.
    const auto shape = std::vector<int32_t>{1, kHkv, kPrompt + 1, kDim};
    const Array keys = from_floats(decoded(*st.k_store), shape, tessel::mlx::Dtype::F32);
    const Array values = from_floats(decoded(*st.v_store), shape, tessel::mlx::Dtype::F32);
    const auto want = reference_attention(rows(s.q, kPrompt, kPrompt + 1), keys, values, kScale, kPrompt,
                                          [](int32_t, int32_t) { return true; });
    expect_close(host(*out), want, 2e-2f, "over the stores");
  }
}

TEST(KvCacheStoreFlash, AHeadSizeTheKernelDoesNotReadKeepsTheCopy) {
  // Heads of 512 (Gemma 4's global layers): without the copy every step would decode the
  // layer's whole stores, so the copy stays unless the choice is Never.
  constexpr int32_t kWide = 512, total = kPrompt + 1;
  const Array q = random_array({1, kHq, total, kWide}, 20), k = random_array({1, kHkv, total, kWide}, 21),
              v = random_array({1, kHkv, total, kWide}, 22);
  for (const auto& [kind, by_default] : kCodeTypes) {
    SCOPED_TRACE(KvQuant(kind).fmt());
    {
      const DecodeMirrorFor never(ks::DecodeMirror::Never);
      EXPECT_FALSE(prefilled_cache(kind, q, k, v, kPrompt, 512, kScale).decode_fp16_k());
    }
    const DecodeMirrorFor default_choice(ks::DecodeMirror::Default);
    KvCache cache = prefilled_cache(kind, q, k, v, kPrompt, 512, kScale);
    ASSERT_TRUE(cache.decode_fp16_k());
    ASSERT_TRUE(cache.decode_fp16_v());
    auto out = update_and_sdpa(cache, rows(q, kPrompt, total), rows(k, kPrompt, total), rows(v, kPrompt, total), "",
                               nullptr, kScale, Device::Gpu);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(cache.offset(), total);
    EXPECT_TRUE(cache.decode_fp16_k());
  }
}

TEST(KvCacheStoreFlash, SeveralRowsKeepTheBitsOfOneRowSteps) {
  const DecodeMirrorFor no_mirror(ks::DecodeMirror::Never);
  const Steps s = steps_of(20);
  for (const CodeType& type : kCodeTypes) {
    SCOPED_TRACE(KvQuant(type.kind).fmt());
    KvCache one = prefilled(type.kind, s);
    auto copy = one.try_deep_clone();
    ASSERT_TRUE(copy) << copy.error().display();
    KvCache block = std::move(copy).value();
    const common::LogCapture capture;
    std::vector<float> singles;
    for (int32_t at = kPrompt; at < kPrompt + 4; ++at) {
      auto out = update_and_sdpa(one, rows(s.q, at, at + 1), rows(s.k, at, at + 1), rows(s.v, at, at + 1), "", nullptr,
                                 kScale, Device::Gpu);
      ASSERT_TRUE(out) << out.error().display();
      const auto h = host(*out);
      singles.insert(singles.end(), h.begin(), h.end());
    }
    auto several = update_and_sdpa(block, rows(s.q, kPrompt, kPrompt + 4), rows(s.k, kPrompt, kPrompt + 4),
                                   rows(s.v, kPrompt, kPrompt + 4), "causal", nullptr, kScale, Device::Gpu);
    ASSERT_TRUE(several) << several.error().display();
    EXPECT_EQ(block.offset(), kPrompt + 4);
    // Four one-row steps and the four-row one, all over the codes.
    EXPECT_EQ(paths_of(capture), std::vector<std::string>(5, "store_flash"));
    // [1, Hq, 4, D] against four [1, Hq, 1, D] in step order: put the rows side by side.
    const auto got = host(*several);
    std::vector<float> by_step;
    for (int32_t r = 0; r < 4; ++r)
      for (int32_t h = 0; h < kHq; ++h)
        for (int32_t d = 0; d < kDim; ++d) by_step.push_back(got[(size_t(h) * 4 + r) * kDim + d]);
    EXPECT_EQ(by_step, singles);
  }
}

// The kernel's shapes: long blocks with a short last one, more than four query heads per KV
// head, every head size (two rows of 64 share a q8 scale; rows of three heads of 64 take q8
// groups of 64; rotor values of every head size end in a partial group of three), every key and
// value width.
TEST(KvCacheStoreFlash, EveryShapeMatchesTheDecodedStores) {
  const DecodeMirrorFor no_mirror(ks::DecodeMirror::Never);
  struct Case {
    QK kind;
    int32_t q_heads, kv_heads, dim, prompt;
  };
  for (const Case& c : {Case{QK::K8V8, 2, 1, 128, 8300}, Case{QK::K8V4, 2, 1, 128, 8300},
                        Case{QK::K8V8, 10, 2, 128, 300}, Case{QK::K8V8, 4, 1, 256, 200},
                        Case{QK::K8V4, 8, 2, 256, 130}, Case{QK::K8V8, 4, 2, 64, 300},
                        Case{QK::K8V4, 6, 2, 64, 8300}, Case{QK::K8VTurbo3, 2, 1, 128, 8300},
                        Case{QK::K8VTurbo2Tcq, 2, 1, 128, 8300}, Case{QK::K8VTurbo2, 10, 2, 128, 300},
                        Case{QK::K8VTurbo3Tcq, 8, 2, 256, 130}, Case{QK::K8VTurbo3, 6, 3, 64, 300},
                        Case{QK::K8VTurbo2, 3, 3, 64, 8300}, Case{QK::K8VTurbo3Tcq, 9, 3, 64, 300},
                        Case{QK::K8VTurbo2Tcq, 4, 2, 64, 300}, Case{QK::K8V8, 9, 3, 64, 301},
                        Case{QK::TurboSym3, 2, 1, 128, 8300}, Case{QK::TurboSym4, 2, 1, 128, 8300},
                        Case{QK::TurboSym3, 9, 3, 64, 8300}, Case{QK::TurboSym4, 9, 3, 64, 300},
                        Case{QK::TurboSym3, 8, 2, 256, 130}, Case{QK::TurboSym4, 4, 1, 256, 200},
                        Case{QK::TurboSym3, 10, 2, 128, 300}, Case{QK::TurboSym4, 6, 2, 64, 8300},
                        Case{QK::TurboSym3, 4, 2, 64, 301},   Case{QK::Rotor3, 2, 1, 128, 8300},
                        Case{QK::Rotor4, 2, 1, 128, 8300},    Case{QK::Rotor3, 9, 3, 64, 8300},
                        Case{QK::Rotor4, 9, 3, 64, 300},      Case{QK::Rotor3, 8, 2, 256, 130},
                        Case{QK::Rotor4, 4, 1, 256, 8300},    Case{QK::Rotor3, 10, 2, 128, 300},
                        Case{QK::Rotor4, 6, 2, 64, 8300},     Case{QK::Rotor3, 4, 2, 64, 301}}) {
    SCOPED_TRACE(KvQuant(c.kind).fmt() + " " + std::to_string(c.q_heads) + "/" + std::to_string(c.kv_heads) + "x" +
                 std::to_string(c.dim) + " over " + std::to_string(c.prompt));
    const int32_t total = c.prompt + 1;
    const Array q = random_array({1, c.q_heads, total, c.dim}, 31);
    const Array k = random_array({1, c.kv_heads, total, c.dim}, 32);
    const Array v = random_array({1, c.kv_heads, total, c.dim}, 33);
    auto made = KvCache::with_quant_max_seq(c.kind, static_cast<uint32_t>(total + 8));
    ASSERT_TRUE(made) << made.error().display();
    KvCache cache = std::move(made).value();
    cache.enter_prefill();
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.dim));
    ASSERT_TRUE(update_and_sdpa(cache, rows(q, 0, c.prompt), rows(k, 0, c.prompt), rows(v, 0, c.prompt), "causal",
                                nullptr, scale, Device::Gpu));
    ASSERT_TRUE(cache.exit_prefill(Device::Gpu));
    const common::LogCapture capture;
    auto out = update_and_sdpa(cache, rows(q, c.prompt, total), rows(k, c.prompt, total), rows(v, c.prompt, total), "",
                               nullptr, scale, Device::Gpu);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(paths_of(capture), std::vector<std::string>{"store_flash"});
    ASSERT_FALSE(cache.decode_fp16_k());
    const KvStorage& st = cache.storage();
    const auto shape = std::vector<int32_t>{1, c.kv_heads, total, c.dim};
    const Array keys = from_floats(decoded(*st.k_store), shape, tessel::mlx::Dtype::F32);
    const Array values = from_floats(decoded(*st.v_store), shape, tessel::mlx::Dtype::F32);
    const auto want = reference_attention(rows(q, c.prompt, total), keys, values, scale, c.prompt,
                                          [](int32_t, int32_t) { return true; });
    // The output is bf16; the rest differs only in the order of the sums.
    expect_close(host(*out), want, 1e-3f, "over the stores");
  }
}

}  // namespace

namespace {

TEST(KvCacheStoreFlash, AQueryThatIsNotFiniteGivesNotANumber) {
  // Query head 1 holds a NaN: its output is NaN, never a finite answer; the other heads answer as
  // they do without it.
  const DecodeMirrorFor no_mirror(ks::DecodeMirror::Never);
  const Steps s = steps_of(40);
  for (QK kind : {QK::K8V8, QK::K8V4, QK::K8VTurbo3, QK::K8VTurbo2Tcq, QK::TurboSym3, QK::TurboSym4, QK::Planar,
                  QK::Planar3, QK::Rotor3, QK::Rotor4}) {
    SCOPED_TRACE(KvQuant(kind).fmt());
    std::vector<float> q = host(rows(s.q, kPrompt, kPrompt + 1));
    const std::vector<int32_t> shape = {1, kHq, 1, kDim};
    KvCache plain = prefilled(kind, s);
    auto want = update_and_sdpa(plain, from_floats(q, shape), rows(s.k, kPrompt, kPrompt + 1),
                                rows(s.v, kPrompt, kPrompt + 1), "", nullptr, kScale, Device::Gpu);
    ASSERT_TRUE(want) << want.error().display();
    q[size_t(kDim) + 5] = std::numeric_limits<float>::quiet_NaN();
    KvCache cache = prefilled(kind, s);
    auto got = update_and_sdpa(cache, from_floats(q, shape), rows(s.k, kPrompt, kPrompt + 1),
                               rows(s.v, kPrompt, kPrompt + 1), "", nullptr, kScale, Device::Gpu);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_FALSE(cache.decode_fp16_k());
    const std::vector<float> out = host(*got), expected = host(*want);
    ASSERT_EQ(out.size(), size_t(kHq) * kDim);
    for (int32_t h = 0; h < kHq; ++h)
      for (int32_t d = 0; d < kDim; ++d) {
        const size_t i = size_t(h) * kDim + d;
        if (h == 1) EXPECT_TRUE(std::isnan(out[i])) << "head 1 dimension " << d;
        else EXPECT_EQ(out[i], expected[i]) << "head " << h << " dimension " << d;
      }
  }
}

}  // namespace
