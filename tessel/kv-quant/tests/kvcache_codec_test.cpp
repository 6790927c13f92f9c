// The codec cache types through a cache's life: the end of prefill encodes the prompt into the
// type's stores on the path the table gives it, the bf16 mirror keeps taking decode steps, and
// the stores are counted, copied, evaluated and cut with the cache.

#include <gtest/gtest.h>

#include <cmath>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/kv-quant/turbo_store.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::random_array;
using mlx::Array;
using mlx::Device;
using QK = KvQuant::Kind;

// What the end of prefill builds for one cache type.
struct TypeRow {
  QK kind;
  const char* k_store;  // "QuantK", "QuantKTurbo3", "QuantKTurbo4"
  const char* v_store;  // "QuantK", "QuantV", "QuantPlanarV" or "none" (V stays in the mirror)
  int v_bits;
  bool v_tcq;
  bool v_on_host;  // whatever the layer's device
};

const TypeRow kTypes[] = {
    {QK::K8V4, "QuantK", "QuantV", 4, false, false},
    {QK::K8V8, "QuantK", "QuantK", 8, false, false},
    {QK::K8VTurbo3, "QuantK", "QuantV", 3, false, true},
    {QK::K8VTurbo2, "QuantK", "QuantV", 2, false, true},
    {QK::K8VTurbo3Tcq, "QuantK", "QuantV", 3, true, true},
    {QK::K8VTurbo2Tcq, "QuantK", "QuantV", 2, true, true},
    {QK::TurboSym3, "QuantKTurbo3", "QuantV", 3, false, true},
    {QK::TurboSym4, "QuantKTurbo4", "QuantV", 4, false, false},
    {QK::Planar, "QuantK", "QuantPlanarV", 4, false, false},
    {QK::Planar3, "QuantK", "QuantPlanarV", 3, false, false},
    {QK::PlanarK, "QuantPlanarK", "none", 0, false, false},
};

const char* store_name(const CodecStore* s) {
  if (dynamic_cast<const QuantK*>(s)) return "QuantK";
  if (dynamic_cast<const QuantV*>(s)) return "QuantV";
  if (dynamic_cast<const QuantKTurbo3*>(s)) return "QuantKTurbo3";
  if (dynamic_cast<const QuantKTurbo4*>(s)) return "QuantKTurbo4";
  if (dynamic_cast<const QuantPlanarK*>(s)) return "QuantPlanarK";
  if (dynamic_cast<const QuantPlanarV*>(s)) return "QuantPlanarV";
  return "none";
}

bool on_kernel_path(const CodecStore* s) {
  if (const auto* k = dynamic_cast<const QuantK*>(s)) return k->gpu().present();
  if (const auto* p = dynamic_cast<const PlanarStore*>(s)) return p->gpu().present();
  return static_cast<const TurboStore*>(s)->gpu().present();
}

// A cache of the type that went through a prompt of `tokens` rows [1, 8, tokens, 128] in two
// chunks.
KvCache prefilled(QK kind, int32_t tokens, Device device, const Array& k, const Array& v) {
  KvCache cache = std::move(KvCache::with_quant_max_seq(kind, 4096)).value();
  cache.enter_prefill();
  const int32_t half = tokens / 2;
  EXPECT_TRUE(cache.update(kvtest::rows(k, 0, half), kvtest::rows(v, 0, half), device));
  EXPECT_TRUE(cache.update(kvtest::rows(k, half, tokens), kvtest::rows(v, half, tokens), device));
  auto exited = cache.exit_prefill(device);
  EXPECT_TRUE(exited) << exited.error().display();
  return cache;
}

TEST(KvCacheCodecs, EndOfPrefillEncodesEachTypeWhereItsRowSays) {
  const kvtest::DecodeMirrorFor mirrors(ks::DecodeMirror::Always);
  const Array k = random_array({1, 8, 40, 128}, 1), v = random_array({1, 8, 40, 128}, 2);
  for (const TypeRow& row : kTypes)
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(KvQuant(row.kind).fmt() + (device == Device::Gpu ? " gpu" : " cpu"));
      KvCache cache = prefilled(row.kind, 40, device, k, v);
      const CodecStore* ks = cache.storage().k_store.get();
      const CodecStore* vs = cache.storage().v_store.get();
      ASSERT_TRUE(ks);
      EXPECT_STREQ(store_name(ks), row.k_store);
      EXPECT_STREQ(store_name(vs), row.v_store);
      EXPECT_EQ(ks->tokens(), 40);
      EXPECT_EQ(on_kernel_path(ks), device == Device::Gpu);
      if (vs) {
        EXPECT_EQ(vs->tokens(), 40);
        EXPECT_EQ(on_kernel_path(vs), device == Device::Gpu && !row.v_on_host);
      }
      if (const auto* turbo = dynamic_cast<const TurboStore*>(vs)) {
        EXPECT_EQ(turbo->bits(), row.v_bits);
        EXPECT_EQ(turbo->tcq(), row.v_tcq);
      }
      if (const auto* planar = dynamic_cast<const PlanarStore*>(vs)) {
        EXPECT_EQ(planar->bits(), row.v_bits);
      }
      // The stores hold the prompt; the bf16 mirror holds it too and is counted to the offset.
      auto keys = ks->dequantize_choice(on_kernel_path(ks), mlx::Dtype::F32);
      ASSERT_TRUE(keys) << keys.error().display();
      const auto key_values = keys->array ? kvtest::host(*keys->array) : keys->host;
      kvtest::expect_close(key_values, kvtest::host(k), 0.25f, "decoded keys");
      const uint64_t mirror = 2ull * 8 * 128 * 40 * 2;
      EXPECT_EQ(cache.resident_bytes(), mirror + ks->byte_size() + (vs ? vs->byte_size() : 0));
      EXPECT_TRUE(cache.eval_gpu_state());
      EXPECT_TRUE(cache.takes_written_rows());

      // A decode step goes to the mirror; the stores keep the prompt.
      const Array step_k = random_array({1, 8, 1, 128}, 3), step_v = random_array({1, 8, 1, 128}, 4);
      auto seen = cache.update(step_k, step_v, device);
      ASSERT_TRUE(seen) << seen.error().display();
      EXPECT_EQ(cache.offset(), 41);
      EXPECT_EQ(kvtest::host(kvtest::rows(seen->first, 40, 41)), kvtest::host(step_k));
      EXPECT_EQ(kvtest::host(kvtest::rows(seen->second, 0, 40)), kvtest::host(v));
      EXPECT_EQ(ks->tokens(), 40);

      // A copy counts the same bytes and keeps its stores when the source is cut.
      auto copy = cache.try_deep_clone();
      ASSERT_TRUE(copy);
      EXPECT_EQ(copy->resident_bytes(), cache.resident_bytes());
      ASSERT_TRUE(cache.truncate_to(30));
      EXPECT_EQ(cache.offset(), 30);
      EXPECT_EQ(cache.storage().k_store->tokens(), 30);
      if (vs) {
        EXPECT_EQ(cache.storage().v_store->tokens(), 30);
      }
      EXPECT_EQ(copy->storage().k_store->tokens(), 40);
      EXPECT_EQ(copy->offset(), 41);
    }
}

TEST(KvCacheCodecs, WithoutTheMirrorACacheHoldsOnlyItsStoresAndAttendsOverThem) {
  const kvtest::DecodeMirrorFor no_mirror(ks::DecodeMirror::Never);
  const Array k = random_array({1, 8, 41, 128}, 11), v = random_array({1, 8, 41, 128}, 12);
  const Array q = random_array({1, 16, 1, 128}, 13);
  const float scale = 0.08838834764831845f;
  const auto want = kvtest::reference_attention(q, k, v, scale, 40, [](int32_t, int32_t) { return true; });
  for (const TypeRow& row : kTypes) {
    // The planar K-only type keeps its V in the mirror it writes both sides of.
    if (row.kind == QK::PlanarK) continue;
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(KvQuant(row.kind).fmt() + (device == Device::Gpu ? " gpu" : " cpu"));
      KvCache cache = prefilled(row.kind, 40, device, kvtest::rows(k, 0, 40), kvtest::rows(v, 0, 40));
      EXPECT_FALSE(cache.decode_fp16_k());
      EXPECT_FALSE(cache.decode_fp16_v());
      const CodecStore* ks = cache.storage().k_store.get();
      const CodecStore* vs = cache.storage().v_store.get();
      ASSERT_TRUE(ks && vs);
      EXPECT_EQ(cache.resident_bytes(), ks->byte_size() + vs->byte_size());
      auto out = update_and_sdpa(cache, q, kvtest::rows(k, 40, 41), kvtest::rows(v, 40, 41), "", nullptr, scale, device);
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(cache.offset(), 41);
      EXPECT_EQ(cache.storage().k_store->tokens(), 41);
      EXPECT_EQ(cache.storage().v_store->tokens(), 41);
      EXPECT_FALSE(cache.decode_fp16_k());
      // Attention over the codes: near the exact one, by the codec's error.
      kvtest::expect_close(kvtest::host(*out), want, row.v_bits >= 4 ? 0.08f : 0.2f, "attention");
    }
  }
}

// The rest of a prompt run blockwise on a type that keeps no decode mirror: its chunks attend
// over the stores decoded once into a bf16 mirror, in the activations' type; the rows stored at a
// boundary come back as the stores decode them; after the prompt the mirror is gone, the cache
// holds the bytes and codes it holds when its chunks are encoded as they come, and decode
// attends over the codes as there.
TEST(KvCacheCodecs, ABlockwiseTailAttendsOverAMirrorThatGoesWhenThePromptEnds) {
  const kvtest::DecodeMirrorFor no_mirror(ks::DecodeMirror::Never);
  const Array k = random_array({1, 8, 73, 128}, 21), v = random_array({1, 8, 73, 128}, 22);
  const Array q = random_array({1, 16, 32, 128}, 23), step_q = random_array({1, 16, 1, 128}, 24);
  const float scale = 0.08838834764831845f;
  for (const TypeRow& row : kTypes) {
    if (row.kind == QK::PlanarK) continue;  // its mirror is its own
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(KvQuant(row.kind).fmt() + (device == Device::Gpu ? " gpu" : " cpu"));
      const auto chunk = [&](KvCache& cache) {
        return update_and_sdpa(cache, q, kvtest::rows(k, 40, 72), kvtest::rows(v, 40, 72), "causal", nullptr, scale,
                               device);
      };
      // Encoded as they come: the chunk attends over the stores decoded whole.
      KvCache encoded = prefilled(row.kind, 40, device, kvtest::rows(k, 0, 40), kvtest::rows(v, 0, 40));
      ASSERT_TRUE(chunk(encoded));
      KvCache tail = prefilled(row.kind, 40, device, kvtest::rows(k, 0, 40), kvtest::rows(v, 0, 40));
      ASSERT_TRUE(tail.begin_block_tail(device));
      ASSERT_TRUE(tail.holds_block_tail_mirror());
      ASSERT_TRUE(tail.decode_fp16_k() && tail.decode_fp16_v());
      auto out = chunk(tail);
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(out->dtype(), q.dtype());
      EXPECT_EQ(tail.storage().k_store->tokens(), 40);
      // A boundary: the rows come back as a cache rebuilt from the stores decodes them.
      ASSERT_TRUE(tail.store_mirror_rows(device));
      EXPECT_EQ(tail.storage().k_store->tokens(), 72);
      KvCache reread = std::move(encoded.try_deep_clone()).value();
      ASSERT_TRUE(reread.begin_block_tail(device));
      ASSERT_TRUE(reread.decode_fp16_k() && reread.decode_fp16_v());
      EXPECT_EQ(kvtest::host(kvtest::rows(*tail.decode_fp16_k(), 0, 72)),
                kvtest::host(kvtest::rows(*reread.decode_fp16_k(), 0, 72)));
      EXPECT_EQ(kvtest::host(kvtest::rows(*tail.decode_fp16_v(), 0, 72)),
                kvtest::host(kvtest::rows(*reread.decode_fp16_v(), 0, 72)));
      // One more row past the boundary, then the prompt ends.
      ASSERT_TRUE(update_and_sdpa(tail, step_q, kvtest::rows(k, 72, 73), kvtest::rows(v, 72, 73), "causal", nullptr,
                                  scale, device));
      ASSERT_TRUE(update_and_sdpa(encoded, step_q, kvtest::rows(k, 72, 73), kvtest::rows(v, 72, 73), "causal",
                                  nullptr, scale, device));
      ASSERT_TRUE(tail.end_block_tail(device));
      EXPECT_FALSE(tail.holds_block_tail_mirror());
      EXPECT_FALSE(tail.decode_fp16_k());
      EXPECT_FALSE(tail.decode_fp16_v());
      const CodecStore* ks = tail.storage().k_store.get();
      const CodecStore* vs = tail.storage().v_store.get();
      ASSERT_TRUE(ks && vs);
      EXPECT_EQ(ks->tokens(), 73);
      EXPECT_EQ(vs->tokens(), 73);
      EXPECT_EQ(tail.resident_bytes(), ks->byte_size() + vs->byte_size());
      // The rows stored at a boundary are encoded as the end of prefill encodes them, which on the
      // device differs from a step's encoding for the values encoded on the host.
      if (device == Device::Cpu || !row.v_on_host) {
        EXPECT_EQ(tail.resident_bytes(), encoded.resident_bytes());
        EXPECT_EQ(kvtest::decoded_store(*ks), kvtest::decoded_store(*encoded.storage().k_store));
        EXPECT_EQ(kvtest::decoded_store(*vs), kvtest::decoded_store(*encoded.storage().v_store));
      }
      // Decode attends over the codes, as the cache encoded as it came does.
      const Array next_k = random_array({1, 8, 1, 128}, 25), next_v = random_array({1, 8, 1, 128}, 26);
      auto a = update_and_sdpa(tail, step_q, next_k, next_v, "", nullptr, scale, device);
      auto b = update_and_sdpa(encoded, step_q, next_k, next_v, "", nullptr, scale, device);
      ASSERT_TRUE(a && b);
      EXPECT_FALSE(tail.decode_fp16_k());
      EXPECT_EQ(kvtest::host(*a), kvtest::host(*b));
    }
  }
}

TEST(KvCacheCodecs, AStorageMismatchIsAnErrorAndKeepsTheCache) {
  const Array k = random_array({1, 8, 4, 128}, 1);
  for (QK kind : {QK::K8V4, QK::K8V8, QK::K8VTurbo2, QK::TurboSym3}) {
    SCOPED_TRACE(KvQuant(kind).fmt());
    KvCache cache = std::move(KvCache::with_quant_max_seq(kind, 64)).value();
    const char* expected = cache.storage().name();
    KvCacheTestPeer::set_storage_kind(cache, kind == QK::K8V4 ? StorageKind::K8V8 : StorageKind::K8V4);
    cache.enter_prefill();
    ASSERT_TRUE(cache.update(k, k, Device::Cpu));
    auto r = cache.exit_prefill(Device::Cpu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::KvStorageMismatch);
    EXPECT_EQ(r.error().display(), std::string("kv storage mismatch: expected ") + expected + ", got " +
                                       cache.storage().name());
    EXPECT_EQ(cache.phase(), KvPhase::Decode);
    EXPECT_FALSE(cache.storage().k_store);
    EXPECT_FALSE(cache.decode_fp16_k());
  }
}

// Rows the codec's groups do not tile keep plain bf16 K and V, with a warning, instead of failing
// the generation.
TEST(KvCacheCodecs, RowsTheGroupsDoNotTileKeepBf16) {
  const Array k = random_array({1, 2, 6, 16}, 1);
  for (QK kind : {QK::K8V8, QK::K8VTurbo2Tcq, QK::TurboSym4}) {
    SCOPED_TRACE(KvQuant(kind).fmt());
    common::LogCapture capture;
    KvCache cache = std::move(KvCache::with_quant_max_seq(kind, 64)).value();
    cache.enter_prefill();
    ASSERT_TRUE(cache.update(k, k, Device::Cpu));
    ASSERT_TRUE(cache.exit_prefill(Device::Cpu));
    EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "codec groups do not tile this layer's rows"));
    EXPECT_EQ(cache.storage().kind, StorageKind::None);
    EXPECT_EQ(cache.quant(), KvQuant(kind));
    const Array step = random_array({1, 2, 1, 16}, 2);
    auto seen = cache.update(step, step, Device::Cpu);
    ASSERT_TRUE(seen) << seen.error().display();
    EXPECT_EQ(seen->first.shape()[2], 7);
  }
}

}  // namespace
