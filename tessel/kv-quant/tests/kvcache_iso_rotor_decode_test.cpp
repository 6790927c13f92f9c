// Decode steps of the fourteen iso and rotor cache types without a mirror: per side the codec's
// encode on the caller's device, the whole store decoded, the K-only types' keys encoded every
// step with V from the bf16 V mirror; the ring kept only by the rotor K-only keys on the device;
// the 3-bit iso timing events; the refusals of caches of another layout.

#include <gtest/gtest.h>

#include <cmath>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/rotor_store.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::random_array;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;
using QK = KvQuant::Kind;

constexpr int32_t kHeads = 4, kDim = 32;

struct TypeRow {
  KvQuant quant;
  bool k_only;
  bool k_codec;     // K in an iso or rotor store (else q8)
  bool v_codec;     // V in an iso or rotor store (else q8 K's turbo V, or the mirror)
  double min_cos;   // decoded against the rows
};

const TypeRow kTypes[] = {
    {KvQuant(QK::Iso3), false, false, true, 0.95},
    {KvQuant(QK::Iso4), false, false, true, 0.98},
    {KvQuant(QK::Iso3Sym), false, true, true, 0.95},
    {KvQuant(QK::Iso4Sym), false, true, true, 0.98},
    {KvQuant(QK::IsoKOnly3), true, true, false, 0.95},
    {KvQuant(QK::IsoKOnly4), true, true, false, 0.98},
    {KvQuant(QK::Rotor3), false, false, true, 0.95},
    {KvQuant(QK::Rotor4), false, false, true, 0.98},
    {KvQuant(QK::Rotor3Sym), false, true, true, 0.95},
    {KvQuant(QK::Rotor4Sym), false, true, true, 0.98},
    {KvQuant(QK::RotorKOnly3), true, true, false, 0.95},
    {KvQuant(QK::RotorKOnly4), true, true, false, 0.98},
    {KvQuant::rotor_k_asym(QK::RotorK3Asym, 4, 32), false, true, false, 0.95},
    {KvQuant::rotor_k_asym(QK::RotorK4Asym, 3, 64), false, true, false, 0.95},
};

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

std::vector<float> store_decode(const CodecStore& store) {
  auto d = store.dequantize_choice(false, Dtype::F32);
  EXPECT_TRUE(d) << (d ? "" : d.error().display());
  return d ? d->host : std::vector<float>{};
}

const QuantKGpuRing* ring_of(const CodecStore* s) {
  if (const auto* i = dynamic_cast<const RingStore<IsoBlocks>*>(s)) return &i->ring();
  if (const auto* k = dynamic_cast<const RingStore<RotorKBlocks>*>(s)) return &k->ring();
  if (const auto* v = dynamic_cast<const RingStore<RotorBlocks>*>(s)) return &v->ring();
  return nullptr;
}

// 300 single-position steps (past the ring's first 256-token capacity), then a three-position
// step. Every returned side is its store decoded whole (the iso and rotor sides as F32), the
// K-only types' V is the rows themselves, and both sides stay close to the rows in position order.
TEST(KvCacheIsoRotorDecode, StepsWithoutAMirrorDecodeTheStores) {
  constexpr int32_t kSteps = 300;
  const Array k = random_array({1, kHeads, kSteps + 3, kDim}, 21), v = random_array({1, kHeads, kSteps + 3, kDim}, 22);
  for (const TypeRow& row : kTypes)
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(row.quant.fmt() + (device == Device::Gpu ? " gpu" : " cpu"));
      KvCache cache = std::move(KvCache::with_quant_max_seq(row.quant, 512)).value();
      std::optional<KvPair> last;
      for (int32_t t = 0; t <= kSteps; t += (t < kSteps ? 1 : 3)) {
        const int32_t stop = t < kSteps ? t + 1 : t + 3;
        auto step = cache.update(kvtest::rows(k, t, stop), kvtest::rows(v, t, stop), device);
        ASSERT_TRUE(step) << "step " << t << ": " << step.error().display();
        const bool check = t % 100 == 0 || t >= kSteps - 1;
        if (check) {
          const KvStorage& s = cache.storage();
          ASSERT_TRUE(s.k_store);
          EXPECT_EQ(s.v_store != nullptr, !row.k_only);
          if (row.k_codec) {
            EXPECT_EQ(step->first.dtype(), Dtype::F32);
            kvtest::expect_close(kvtest::host(step->first), store_decode(*s.k_store), 1e-5f, "K");
          }
          if (row.v_codec) {
            EXPECT_EQ(step->second.dtype(), Dtype::F32);
            kvtest::expect_close(kvtest::host(step->second), store_decode(*s.v_store), 1e-5f, "V");
          }
          if (row.k_only) {
            EXPECT_EQ(kvtest::host(step->second), kvtest::host(kvtest::rows(v, 0, stop)));
          }
          // Only the rotor K-only keys keep a ring (one sequence, on the device).
          const QuantKGpuRing* ring = ring_of(s.k_store.get());
          const bool rotor_k_only = row.k_only && dynamic_cast<const RingStore<RotorKBlocks>*>(s.k_store.get());
          if (ring != nullptr) {
            EXPECT_EQ(ring->live(), rotor_k_only && device == Device::Gpu);
          }
        }
        if (stop == kSteps + 3) last = std::move(step).value();
      }
      ASSERT_TRUE(last);
      EXPECT_EQ(cache.offset(), kSteps + 3);
      EXPECT_GT(cosine(kvtest::host(last->first), kvtest::host(k)), row.min_cos);
      EXPECT_GT(cosine(kvtest::host(last->second), kvtest::host(v)), row.min_cos);
    }
}

// The rotor stores a path makes carry (layer index, 0) as their seeds; the K-only types encode
// their keys even while a mirror exists and answer with the mirror's V.
TEST(KvCacheIsoRotorDecode, SeedsAndKOnlyWithAMirror) {
  const Array k = random_array({1, kHeads, 3, kDim}, 31), v = random_array({1, kHeads, 3, kDim}, 32);
  for (int32_t layer : {0, 1}) {
    KvCache cache = std::move(KvCache::with_quant_max_seq(KvQuant(QK::Rotor3Sym), 64)).value();
    cache.set_layer_index(layer);
    ASSERT_TRUE(cache.update(kvtest::rows(k, 0, 1), kvtest::rows(v, 0, 1), Device::Gpu));
    const auto* ks = dynamic_cast<const QuantRotorK3*>(cache.storage().k_store.get());
    const auto* vs = dynamic_cast<const QuantRotorV3*>(cache.storage().v_store.get());
    ASSERT_TRUE(ks && vs);
    EXPECT_EQ(ks->seed_a(), static_cast<uint32_t>(layer));
    EXPECT_EQ(ks->seed_b(), 0u);
    EXPECT_EQ(ks->rotors(), make_rotor_table(layer, 0, 11));
    EXPECT_EQ(vs->rotors(), make_rotor_table(layer, 0, 11));
    EXPECT_FALSE(ks->qjl_s()) << "the residual switch is off in tests";
  }
  for (QK kind : {QK::IsoKOnly4, QK::RotorKOnly4})
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(KvQuant(kind).fmt());
      KvCache cache = std::move(KvCache::with_quant_max_seq(KvQuant(kind), 64)).value();
      cache.enter_prefill();
      ASSERT_TRUE(cache.update(kvtest::rows(k, 0, 2), kvtest::rows(v, 0, 2), device));
      ASSERT_TRUE(cache.exit_prefill(device));
      ASSERT_TRUE(cache.decode_fp16_v());
      ASSERT_EQ(cache.storage().k_store->tokens(), 2);
      auto step = cache.update(kvtest::rows(k, 2, 3), kvtest::rows(v, 2, 3), device);
      ASSERT_TRUE(step) << step.error().display();
      EXPECT_EQ(cache.storage().k_store->tokens(), 3);
      EXPECT_EQ(step->first.dtype(), Dtype::F32);
      kvtest::expect_close(kvtest::host(step->first), store_decode(*cache.storage().k_store), 1e-6f, "K");
      EXPECT_EQ(kvtest::host(step->second), kvtest::host(v));
    }
}

TEST(KvCacheIsoRotorDecode, Iso3TimingEvents) {
  struct Case {
    QK kind;
    Device device;
    const char* message;
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {QK::Iso3, Device::Cpu, "iso3 hot-path", {"iso3_encode", "iso3_dequant_cpu", "iso3_vec_to_array"}},
      {QK::Iso3Sym, Device::Gpu, "iso3 hot-path (sym V)", {"iso3_encode", "iso3_dequant_gpu"}},
      {QK::IsoKOnly3, Device::Gpu, "iso3 hot-path (K-only)", {"iso3_encode", "iso3_dequant_gpu"}},
      {QK::Iso4Sym, Device::Cpu, "iso3 hot-path", {}},
  };
  const Array k = random_array({1, kHeads, 4, kDim}, 41), v = random_array({1, kHeads, 4, kDim}, 42);
  for (const Case& c : cases) {
    SCOPED_TRACE(KvQuant(c.kind).fmt());
    common::LogCapture capture;
    common::set_min_log_level(common::LogLevel::Trace);
    KvCache cache = std::move(KvCache::with_quant_max_seq(KvQuant(c.kind), 64)).value();
    ASSERT_TRUE(cache.update(k, v, c.device));
    std::vector<std::string> phases;
    for (const common::LogEvent& e : capture.find("iso3 hot-path")) {
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.target, "tessel_kv_quant::kvcache::update");
      phases.push_back(*e.field("phase"));
      EXPECT_EQ(*e.field("s_total"), "4");
      EXPECT_EQ(*e.field("kv_h"), "4");
      EXPECT_EQ(*e.field("head_dim"), "32");
      ASSERT_TRUE(e.field("ms"));
      EXPECT_EQ(e.field("codec") != nullptr, phases.back() == "iso3_dequant_gpu");
    }
    EXPECT_EQ(phases, c.phases);
  }
  common::set_min_log_level(common::LogLevel::Info);
}

TEST(KvCacheIsoRotorDecode, CachesOfAnotherLayoutAreRefused) {
  struct Case {
    KvQuant cache_type;
    StorageKind path;
    const char* display;
  };
  const Case cases[] = {
      {KvQuant(QK::Rotor4), StorageKind::IsoV4, "mlx: storage mismatch: expected IsoV4, got RotorV4"},
      {KvQuant(QK::Iso3Sym), StorageKind::IsoKOnly3, "kv storage mismatch: expected IsoKOnly3, got IsoSym3"},
      {KvQuant(QK::Rotor3Sym), StorageKind::RotorSym4, "mlx: storage mismatch: expected RotorSym4, got RotorSym3"},
      {KvQuant(QK::RotorKOnly3), StorageKind::RotorKAsym3, "kv storage mismatch: expected RotorKAsym3, got RotorKOnly3"},
      {KvQuant(QK::Iso4), StorageKind::IsoSym4, "mlx: storage mismatch: expected IsoSym4, got IsoV4"},
      {KvQuant(QK::Iso4), StorageKind::RotorKOnly4, "kv storage mismatch: expected RotorKOnly4, got IsoV4"},
  };
  const Array step = random_array({1, kHeads, 1, kDim}, 51);
  for (const Case& c : cases) {
    KvCache cache = std::move(KvCache::with_quant_max_seq(c.cache_type, 64)).value();
    auto out = KvCacheTestPeer::decode_path(cache, c.path, step, step, Device::Cpu);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.display);
    EXPECT_FALSE(cache.storage().k_store);
  }
}

}  // namespace
