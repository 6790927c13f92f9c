// Planar flash decode and the planar fused-Q·K scores against references made with the CPU
// planar codec, their refusals, and the planar fused decode step (routing, agreement with the
// store's own decode, the warm-start bypass, declines before the append).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/fused_qk.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/fast.h"
#include "testkit/all_close.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::from_floats;
using kvtest::host;
using kvtest::random_array;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;

using kvtest::gaussian;

// Packs bytes or words into a flat U32 array. The total must be whole words, which planar codes
// (16 bytes a group) and rotations (8 bytes a group) satisfy.
template <class T>
Array u32_array(const std::vector<T>& bytes) {
  std::vector<uint8_t> raw(bytes.size() * sizeof(T));
  std::memcpy(raw.data(), bytes.data(), raw.size());
  return *Array::from_bytes(raw, {static_cast<int32_t>(raw.size() / 4)}, Dtype::U32);
}

// Keys sequence-major [b, kv_seq, kv_h, d] encoded with the CPU planar codec.
struct PlanarKeys {
  Array codes, scales, rot;
  std::vector<float> decoded;  // sequence-major
};
// `decoded` comes from the encoded blocks and not from the random input, so a reference built on
// it already contains the quantization error. What is left to differ from the kernels is
// arithmetic alone.
PlanarKeys planar_keys(int32_t b, int32_t kv_seq, int32_t kv_h, int32_t d, uint32_t seed) {
  const std::vector<float> x = gaussian(size_t(b) * kv_seq * kv_h * d, seed);
  const PlanarBlocks blocks = *planar_quantize(x, 4, {b, kv_seq, kv_h, d});
  return {u32_array(blocks.codes), from_floats(blocks.scales, {int32_t(blocks.scales.size())}),
          u32_array(blocks.rotations), *planar_dequantize(blocks)};
}

TEST(PlanarKernels, FlashDecodeAndScoresMatchTheReference) {
  struct Case {
    int32_t b, kv_h, hpk, kv_seq, d;
    int mask;  // 0 none, 1 random, 2 -inf on some, 3 -inf on all of row 0
  };
  // The cases cover a single key, several query heads per key head, two batches and each kind of
  // mask. The shape 2, 2, 4 gives 8 query heads per batch and 16 rows in all.
  const Case cases[] = {{1, 2, 2, 65, 128, 0}, {1, 1, 1, 1, 32, 0}, {2, 2, 4, 130, 256, 1}, {1, 2, 2, 70, 64, 2},
                        {1, 1, 2, 64, 128, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seq " << c.kv_seq << " d " << c.d << " mask " << c.mask);
    const int32_t nq = c.kv_h * c.hpk, n_bh = c.b * nq;
    const PlanarKeys k = planar_keys(c.b, c.kv_seq, c.kv_h, c.d, 1);
    // Values are laid out [b, kv_h, kv_seq, d] while the keys have the sequence before the heads,
    // so the two index formulas below differ.
    const std::vector<float> v = gaussian(size_t(c.b) * c.kv_h * c.kv_seq * c.d, 2);  // head-major
    const std::vector<float> q = gaussian(size_t(n_bh) * c.d, 3);
    std::vector<float> mask;
    if (c.mask != 0) {
      mask = gaussian(size_t(n_bh) * c.kv_seq, 4);
      for (size_t i = 0; i < mask.size(); ++i) {
        // Blocks two positions in every five. As 70 is a multiple of 5, each row has the same
        // pattern and keeps 42 open positions.
        if (c.mask == 2 && i % 5 < 2) mask[i] = -INFINITY;
        // Blocks the first row entirely, that is query head 0 of batch 0, which leaves its softmax
        // nothing to weigh.
        if (c.mask == 3 && i < size_t(c.kv_seq)) mask[i] = -INFINITY;
      }
    }
    const float scale = 1.0f / std::sqrt(float(c.d));
    std::vector<double> scores(size_t(n_bh) * c.kv_seq);
    for (int32_t bh = 0; bh < n_bh; ++bh) {
      // Splits the flat row into its batch and the key head that its query head shares. With 8
      // query heads and 4 per key head, row 13 is batch 1, key head (13 % 8) / 4 = 1.
      const int32_t bi = bh / nq, kvh = (bh % nq) / c.hpk;
      for (int32_t t = 0; t < c.kv_seq; ++t) {
        double dot = 0;
        for (int32_t i = 0; i < c.d; ++i)
          dot += double(q[size_t(bh) * c.d + i]) * k.decoded[((size_t(bi) * c.kv_seq + t) * c.kv_h + kvh) * c.d + i];
        // Kept without the mask, since `planar_fused_qk` takes none and its output is compared
        // with these numbers directly.
        scores[size_t(bh) * c.kv_seq + t] = dot * scale;
      }
    }
    const Array qa = from_floats(q, {c.b, nq, 1, c.d});
    const Array va = from_floats(v, {c.b, c.kv_h, c.kv_seq, c.d}, Dtype::Bf16);
    // The reference values in bf16 as the kernel reads them.
    const std::vector<float> v_bf16 = host(va);
    std::vector<double> want_bf16(size_t(n_bh) * c.d, 0.0);
    {
      for (int32_t bh = 0; bh < n_bh; ++bh) {
        const int32_t bi = bh / nq, kvh = (bh % nq) / c.hpk;
        // The largest masked score is subtracted before the exponential, which keeps the largest
        // term at exp(0) = 1 and so prevents overflow. The weights stay the same because the
        // factor cancels in the division by the total.
        double top = -INFINITY;
        for (int32_t t = 0; t < c.kv_seq; ++t)
          top = std::max(top, scores[size_t(bh) * c.kv_seq + t] + (mask.empty() ? 0.0 : mask[size_t(bh) * c.kv_seq + t]));
        // A fully blocked row has no finite maximum, and subtracting it would give NaN. The row
        // keeps its initial zeros, so the kernel is expected to answer zeros there too.
        if (std::isinf(top)) continue;
        double total = 0;
        std::vector<double> w(c.kv_seq);
        // A blocked position scores minus infinity, so its weight is exactly 0.
        for (int32_t t = 0; t < c.kv_seq; ++t)
          total += w[t] = std::exp(scores[size_t(bh) * c.kv_seq + t] + (mask.empty() ? 0.0 : mask[size_t(bh) * c.kv_seq + t]) - top);
        for (int32_t t = 0; t < c.kv_seq; ++t)
          for (int32_t i = 0; i < c.d; ++i)
            want_bf16[size_t(bh) * c.d + i] += w[t] / total * v_bf16[((size_t(bi) * c.kv_h + kvh) * c.kv_seq + t) * c.d + i];
      }
    }
    std::optional<Array> ma;
    if (!mask.empty()) ma = from_floats(mask, {c.b, nq, 1, c.kv_seq});
    // The mask goes in as a pointer, null for the cases without one.
    auto out = planar_flash_decode_sdpa(qa, k.codes, k.scales, k.rot, va, ma ? &*ma : nullptr, scale, c.b, c.kv_h,
                                        c.kv_seq, c.d, c.hpk, Device::Gpu);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{c.b, nq, 1, c.d}));
    const std::vector<float> got = host(*out);
    ASSERT_TRUE(testkit::all_close(got, want_bf16, {.relative = 1e-5, .floor = 1}));
    // The same keys and queries again, this time for the raw scores. The scale comes before the
    // sequence length in this call and before the batch in the one above; both are plain numbers,
    // so a swap could compile unnoticed.
    auto qk = planar_fused_qk(qa, k.codes, k.scales, k.rot, c.b, c.kv_h, scale, c.kv_seq, c.d, c.hpk, Device::Gpu);
    ASSERT_TRUE(qk) << qk.error().display();
    const std::vector<float> s = host(*qk);
    ASSERT_TRUE(testkit::all_close(s, scores, {.relative = 1e-5, .floor = 1}));
  }
}

// The arrays hold two keys of 32 values and are not resized to the odd dimensions passed with
// them, so these refusals have to come from the arguments, before any array length is complained
// about.
TEST(PlanarKernels, Refusals) {
  const PlanarKeys k = planar_keys(1, 2, 1, 32, 1);
  const Array q = random_array({1, 1, 1, 32}, 1, Dtype::F32), v = random_array({1, 1, 2, 32}, 2);
  // 64 words match the 1 * 1 * 2 * 32 values expected, so the type is the one thing wrong with it.
  const Array u32 = u32_array(std::vector<uint32_t>(64, 0));
  struct Refusal {
    Result<Array> got;
    const char* text;
  };
  // The dimensions are chosen to separate the checks. 96 is a multiple of 32 but no power of two;
  // 512 is both and trips only the limit; 48 is neither, and its text shows that the group size is
  // checked before the power of two.
  const Refusal cases[] = {
      {planar_flash_decode_sdpa(q, k.codes, k.scales, k.rot, v, nullptr, 1, 1, 1, 2, 96, 1, Device::Gpu),
       "quant: planar_flash_decode: head_dim=96 must be a power of two for the tree reduction; caller falls back to "
       "the planar fused-QK chain"},
      {planar_flash_decode_sdpa(q, k.codes, k.scales, k.rot, v, nullptr, 1, 1, 1, 2, 512, 1, Device::Gpu),
       "quant: planar_flash_decode: head_dim=512 exceeds PLANAR_FLASH_HEAD_DIM_MAX=256; raise the static "
       "threadgroup-array sizes in metal/planar_flash_decode_p1.metal to support it"},
      {planar_flash_decode_sdpa(q, k.codes, k.scales, k.rot, v, nullptr, 1, 1, 1, 2, 48, 1, Device::Gpu),
       "quant: planar_flash_decode: head_dim=48 must be a positive multiple of GROUP_SIZE=32"},
      {planar_flash_decode_sdpa(q, k.codes, k.scales, k.rot, v, nullptr, 1, 1, 1, 0, 32, 1, Device::Gpu),
       "quant: planar_flash_decode: b=1, kv_h=1, kv_seq=0 must all be > 0"},
      {planar_flash_decode_sdpa(q, k.codes, k.scales, k.rot, u32, nullptr, 1, 1, 1, 2, 32, 1, Device::Gpu),
       "quant: planar_flash_decode: V dtype must be F32 / Bf16 / F16, got U32"},
      {planar_fused_qk(q, k.codes, k.scales, k.rot, 1, 1, 1, 2, 96, 1, Device::Gpu),
       "quant: planar_fused_qk: head_dim=96 must be a power of two for the fused-QK kernel's tree reduction (legacy "
       "dequant+SDPA path handles non-pow-2 dims)"},
      {planar_fused_qk(q, k.codes, k.scales, k.rot, 1, 1, 1, 2, 32, 0, Device::Gpu),
       "quant: planar_fused_qk: heads_per_kv must be > 0, got 0"},
  };
  for (const Refusal& r : cases) {
    ASSERT_FALSE(r.got);
    EXPECT_EQ(r.got.error().display(), r.text);
  }
}

// The attention of the last step over the store decoded whole and the V mirror.
std::vector<float> over_decoded_store(const KvCache& cache, const Array& q, float scale) {
  // Meant to run after a step: the store then already holds that step's key, just as the step's
  // own attention saw it.
  auto decoded = cache.storage().k_store->dequantize_choice(true, Dtype::F32);
  if (!decoded || !decoded->array) return {};
  EXPECT_TRUE(decoded && decoded->array) << (decoded ? "no array" : decoded.error().display());
  const Array keys = std::move(*decoded->array);
  // Cut to the current offset, so that there are as many values as decoded keys.
  const Array v = *slice_decode_fp16_v(cache, cache.offset(), Device::Gpu);
  return host(*mlx::fast_ops::scaled_dot_product_attention(q, keys, v, "", nullptr, scale, Device::Gpu));
}

// Runs the same steps with the switch off and on. Both settings must log the same path and agree
// with the same reference, so callers cannot tell from the answer which kernel ran.
TEST(PlanarFused, StepsRouteAndMatchTheStoresDecode) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "planar flash" : "fused Q.K chain");
    ks::set(&ks::KernelSwitches::planar_flash_decode, flash);
    KvCache cache = *KvCache::with_quant_max_seq(KvQuant(KvQuant::Kind::PlanarK), 256);
    // Declared before the sink, whose callback holds a reference to it, so it is destroyed after
    // the sink.
    std::vector<std::string> paths;
    common::ScopedLogSink sink([&](const common::LogEvent& e) {
      if (e.message == "update_and_sdpa") paths.push_back(*e.field("path"));
    });
    for (int32_t t = 0; t < 70; ++t) {
      const Array q = random_array({1, 4, 1, 128}, 10 + t, Dtype::F32);
      // Two key heads serve four query heads, so each is shared by two.
      const Array k = random_array({1, 2, 1, 128}, 100 + t, Dtype::F32), v = random_array({1, 2, 1, 128}, 200 + t, Dtype::F32);
      auto out = update_and_sdpa(cache, q, k, v, "", nullptr, 0.088f, Device::Gpu);
      ASSERT_TRUE(out) << out.error().display();
      // Decoding the whole store at each step would be slow, so steps 0, 23, 46 and 69 are
      // compared. The explicit 69 keeps the last step checked if the stride is changed.
      if (t % 23 == 0 || t == 69) kvtest::expect_close(host(*out), over_decoded_store(cache, q, 0.088f), 2e-5f, "step");
    }
    EXPECT_EQ(cache.offset(), 70);
    // The fused path reads the codes directly and must not have built a decoded key mirror on the
    // side.
    EXPECT_FALSE(cache.decode_fp16_k());
    // One event per step: a step that fell through to a second path and logged again would raise
    // the count.
    ASSERT_EQ(paths.size(), 70u);
    EXPECT_EQ(paths.back(), "planar_k_fused");
  }
  ks::set(&ks::KernelSwitches::planar_flash_decode, false);
}

// Covers the two ways a step stays off the fused path: a key mirror left by prefill, and inputs
// the path declines.
TEST(PlanarFused, WarmSeedBypassAndDeclines) {
  KvCache warm = *KvCache::with_quant_max_seq(KvQuant(KvQuant::Kind::PlanarK), 64);
  warm.enter_prefill();
  ASSERT_TRUE(warm.update(random_array({1, 2, 4, 128}, 1), random_array({1, 2, 4, 128}, 2), Device::Gpu));
  ASSERT_TRUE(warm.exit_prefill(Device::Gpu));
  // The rest of the warm case depends on this mirror, which is there once prefill has ended.
  ASSERT_TRUE(warm.decode_fp16_k());
  std::vector<std::string> events;
  common::ScopedLogSink sink([&](const common::LogEvent& e) {
    // A search limited to position 0 is a prefix test, so whatever follows in the message does not
    // matter.
    if (e.target == "tessel_kv_quant::warm_ttft" && e.message.rfind("PlanarK SDPA dispatcher", 0) == 0)
      events.push_back(*e.field("path"));
    if (e.message == "update_and_sdpa") events.push_back(*e.field("path"));
  });
  const Array q = random_array({1, 4, 1, 128}, 3), k = random_array({1, 2, 1, 128}, 4), v = random_array({1, 2, 1, 128}, 5);
  ASSERT_TRUE(update_and_sdpa(warm, q, k, v, "", nullptr, 0.088f, Device::Gpu));
  // The order counts: the dispatcher reports the bypass first, then the step is logged under the
  // path that really answered it.
  EXPECT_EQ(events, (std::vector<std::string>{"warm_ttft_bypass", "legacy"}));

  // Declines before the append leave the cache untouched.
  KvCache cold = *KvCache::with_quant_max_seq(KvQuant(KvQuant::Kind::PlanarK), 64);
  const Array two = random_array({1, 4, 2, 128}, 6), k48 = random_array({1, 2, 1, 48}, 7);
  // The star unwraps the result, so what is tested is the empty answer inside: a decline is not an
  // error. This query has two positions, and the next call has a head dimension of 48.
  EXPECT_FALSE(*cold.update_and_sdpa_planar_k_fused(two, k, v, nullptr, 1.0f));
  EXPECT_FALSE(*cold.update_and_sdpa_planar_k_fused(q, k48, k48, nullptr, 1.0f));
  // Had a declined call appended its key first, the path that takes over would append the same
  // position a second time.
  EXPECT_EQ(cold.offset(), 0);
  EXPECT_FALSE(cold.storage().k_store);

  // A planar store of 100 tokens asked for 99.
  for (int32_t t = 0; t < 100; ++t)
    ASSERT_TRUE(*cold.update_and_sdpa_planar_k_fused(q, random_array({1, 2, 1, 128}, 300 + t), v, nullptr, 1.0f));
  // The values are cut to 99 as well, so they agree with the length asked for and the key store
  // alone is out of step.
  const Array v99 = *slice_decode_fp16_v(cold, 99, Device::Gpu);
  // A wrong length is refused instead of being cut to fit, as scores over 100 keys cannot be
  // paired with 99 values.
  EXPECT_EQ(cold.planar_k_flash_over_store(q, v99, nullptr, 99, Device::Gpu, 1.0f).error().display(),
            "mlx: shared-KV length desync: producer reported kv_len=99, store holds 100");
  const Array eight = random_array({1, 8, 1, 128}, 8);
  const Array v100 = *slice_decode_fp16_v(cold, 100, Device::Gpu);
  // Length and values are right this time, so the check on the number of query positions is
  // reached.
  EXPECT_EQ(cold.planar_k_flash_over_store(two, v100, nullptr, 100, Device::Gpu, 1.0f).error().display(),
            "mlx: planar_k_fused: q_seq must be 1 (decode-only), got 2");
  // The output type follows the queries.
  EXPECT_EQ(cold.planar_k_flash_over_store(q, v100, nullptr, 100, Device::Gpu, 1.0f)->dtype(), Dtype::Bf16);
  (void)eight;
}

}  // namespace
