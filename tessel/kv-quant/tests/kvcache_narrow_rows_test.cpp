// The codec cache types on layers of heads of 64 whose rows 128 does not divide (three or five
// KV heads): the layer is encoded rather than left in bf16, holds fewer bytes than bf16 would,
// and each decode step attends as over its stores decoded (or, with the bf16 copy kept, as over
// the plain rows).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "codec_arms.h"
#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/sdpa.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
using QK = KvQuant::Kind;

constexpr int32_t kDim = 64, kPrompt = 40, kSteps = 3, kTotal = kPrompt + kSteps;

std::vector<float> decoded(const CodecStore& store, bool device) {
  auto d = store.dequantize_choice(device, Dtype::F32);
  EXPECT_TRUE(d) << d.error().display();
  if (!d) return {};
  if (d->array) return host(*d->array);
  if (device) return decoded(store, false);
  return d->host;
}

// Every cache type whose layers take codec stores (the asymmetric rotor types with a V width
// and group of their own).
std::vector<KvQuant> codec_types() {
  std::vector<KvQuant> out;
  for (QK kind : all_kv_quant_kinds()) {
    if (arm_for_kind(kind) == nullptr) continue;
    if (kind == QK::RotorK3Asym || kind == QK::RotorK4Asym) out.push_back(KvQuant::rotor_k_asym(kind, 4, 32));
    else out.push_back(KvQuant(kind));
  }
  return out;
}

struct Layer {
  int32_t kv_heads;
  Array q, k, v;  // [1, H, kTotal, 64]
};

// Rows [1, heads, kTotal, 64] whose magnitude differs from head to head and token to token (0.25
// to 4), so a scale read for the wrong head or token shows in the output.
Array uneven_rows(int32_t heads, uint32_t seed) {
  std::vector<float> x = gaussian(size_t(heads) * kTotal * kDim, seed);
  for (int32_t h = 0; h < heads; ++h)
    for (int32_t t = 0; t < kTotal; ++t) {
      const float magnitude = std::ldexp(1.0f, (h * 3 + t) % 5 - 2);
      for (int32_t d = 0; d < kDim; ++d) x[(size_t(h) * kTotal + t) * kDim + d] *= magnitude;
    }
  return from_floats(x, {1, heads, kTotal, kDim}, Dtype::Bf16);
}

Layer layer_of(int32_t kv_heads, uint32_t seed) {
  const int32_t q_heads = 3 * kv_heads;
  return {kv_heads, random_array({1, q_heads, kTotal, kDim}, seed), uneven_rows(kv_heads, seed + 1),
          uneven_rows(kv_heads, seed + 2)};
}

TEST(KvCacheNarrowRows, Q8GroupsOf64TileRowsThat128DoesNot) {
  EXPECT_EQ(q8_group_of_row(3 * 64, 64), 64);
  EXPECT_EQ(q8_group_of_row(5 * 64, 64), 64);
  EXPECT_EQ(q8_group_of_row(2 * 64, 64), 128);
  EXPECT_EQ(q8_group_of_row(4 * 128, 128), 128);
  EXPECT_EQ(q8_group_of_row(3 * 192, 192), 64);
  // A group of 64 would straddle two heads of 32.
  EXPECT_EQ(q8_group_of_row(2 * 32, 32), 0);
  EXPECT_EQ(q8_group_of_row(3 * 32, 32), 0);
  EXPECT_EQ(q8_group_of_row(0, 64), 0);
  // The host and kernel encoders agree on groups of 64 (up to exact halves, absent here).
  const std::vector<float> x = gaussian(3 * 64 * 5, 7);
  std::vector<int8_t> codes;
  std::vector<float> scales;
  ASSERT_TRUE(q8_quantize_append(x, codes, scales, 64));
  ASSERT_EQ(scales.size(), 15u);
  const std::vector<float> back = q8_dequantize(codes, scales, 64);
  float top = 0.0f;
  for (float v : x) top = std::max(top, std::abs(v));
  expect_close(back, x, top / 127.0f, "host round trip");
  auto gpu = q8_quantize_gpu(from_floats(x, {5, 3, 64}), 64);
  ASSERT_TRUE(gpu) << gpu.error().display();
  const std::array<int32_t, 3> shape = {5, 3, 64};
  auto dec = q8_dequantize_gpu(gpu->first, gpu->second, shape, Dtype::F32, 64);
  ASSERT_TRUE(dec) << dec.error().display();
  expect_close(host(*dec), back, 1e-6f, "kernel against host");
  // Groups the codec does not have are refused.
  EXPECT_FALSE(q8_quantize_append(x, codes, scales, 32));
}

TEST(KvCacheNarrowRows, EveryCodecTypeEncodesTheLayerAndAttendsOverIt) {
  for (const int32_t kv_heads : {3, 5}) {
    const Layer layer = layer_of(kv_heads, 100 + uint32_t(kv_heads));
    const int32_t q_heads = 3 * kv_heads;
    const float scale = 1.0f / std::sqrt(float(kDim));
    for (const KvQuant& quant : codec_types())
      for (const Device device : {Device::Cpu, Device::Gpu})
        for (const ks::DecodeMirror mirror : {ks::DecodeMirror::Never, ks::DecodeMirror::Always}) {
          const bool copy = mirror == ks::DecodeMirror::Always;  // the choice; planar_k keeps its copy anyway
          SCOPED_TRACE(quant.fmt() + " " + std::to_string(kv_heads) + "x64 " +
                       (device == Device::Gpu ? "gpu" : "cpu") + (copy ? " with bf16 copy" : ""));
          const DecodeMirrorFor choice(mirror);
          auto made = KvCache::with_quant_max_seq(quant, kTotal);
          ASSERT_TRUE(made) << made.error().display();
          KvCache cache = std::move(made).value();
          cache.enter_prefill();
          ASSERT_TRUE(update_and_sdpa(cache, rows(layer.q, 0, kPrompt), rows(layer.k, 0, kPrompt),
                                      rows(layer.v, 0, kPrompt), "causal", nullptr, scale, device));
          ASSERT_TRUE(cache.exit_prefill(device));
          ASSERT_NE(cache.storage().kind, StorageKind::None);
          ASSERT_TRUE(cache.storage().k_store);
          if (const auto* q8 = dynamic_cast<const QuantK*>(cache.storage().k_store.get())) {
            EXPECT_EQ(q8->group(), 64);
          }
          for (int32_t at = kPrompt; at < kTotal; ++at) {
            SCOPED_TRACE("position " + std::to_string(at));
            auto out = update_and_sdpa(cache, rows(layer.q, at, at + 1), rows(layer.k, at, at + 1),
                                       rows(layer.v, at, at + 1), "", nullptr, scale, device);
            ASSERT_TRUE(out) << out.error().display();
            ASSERT_EQ(cache.offset(), at + 1);
            const KvStorage& st = cache.storage();
            ASSERT_NE(st.kind, StorageKind::None);
            const auto shape = std::vector<int32_t>{1, kv_heads, at + 1, kDim};
            // The reference: attention over the plain rows where a bf16 copy serves the step,
            // else over what the stores decode to (a value side the type never encodes is
            // plain).
            Array keys = rows(layer.k, 0, at + 1), values = rows(layer.v, 0, at + 1);
            const bool over_copy = cache.decode_fp16_k().has_value();
            if (!over_copy) {
              keys = from_floats(decoded(*st.k_store, device == Device::Gpu), shape);
              if (st.v_store) values = from_floats(decoded(*st.v_store, device == Device::Gpu), shape);
            }
            const auto want = reference_attention(rows(layer.q, at, at + 1), keys, values, scale, at,
                                                  [](int32_t, int32_t) { return true; });
            const auto got = host(*out);
            ASSERT_EQ(got.size(), size_t(q_heads) * kDim);
            // The output is bf16, and so are the decoded rows the steps attend over (outputs up to
            // about 8 here).
            ASSERT_TRUE(testkit::all_close(got, want, {.absolute = 3e-2, .relative = 2e-2})) << "attention output";
          }
          // Without the copy the layer holds less than bf16 keys and values would (the iso and
          // rotor blocks are wider than their bits, a layout of their own).
          if (!cache.decode_fp16_k() && !is_iso_rotor_arm(*arm_for_kind(quant.kind()))) {
            EXPECT_LT(cache.resident_bytes(), uint64_t(2) * 2 * kTotal * kv_heads * kDim);
          }
        }
  }
}

}  // namespace
