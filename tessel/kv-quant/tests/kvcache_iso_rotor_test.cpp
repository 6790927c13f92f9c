// The iso and rotor cache types through a cache's life: the end of prefill encodes the prompt
// into their stores where their row says, decode steps go through the bf16 mirror, and the
// stores are counted, copied and cut with the cache (steps without a mirror:
// kvcache_iso_rotor_decode_test.cpp).

#include <gtest/gtest.h>

#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/turbo_store.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::random_array;
using mlx::Array;
using mlx::Device;
using QK = KvQuant::Kind;

struct TypeRow {
  KvQuant quant;
  const char* k_store;
  const char* v_store;
};

const TypeRow kTypes[] = {
    {KvQuant(QK::Iso3), "QuantK", "QuantIsoV3"},
    {KvQuant(QK::Iso4), "QuantK", "QuantIsoV4"},
    {KvQuant(QK::Rotor3), "QuantK", "QuantRotorV3"},
    {KvQuant(QK::Rotor4), "QuantK", "QuantRotorV4"},
    {KvQuant::rotor_k_asym(QK::RotorK3Asym, 4, 32), "QuantRotorK3", "QuantV4"},
    {KvQuant::rotor_k_asym(QK::RotorK4Asym, 3, 64), "QuantRotorK4", "QuantV3"},
};

std::string store_name(const CodecStore* s) {
  if (dynamic_cast<const QuantK*>(s)) return "QuantK";
  if (const auto* v = dynamic_cast<const QuantV*>(s)) return "QuantV" + std::to_string(v->bits());
  if (dynamic_cast<const QuantIsoV3*>(s)) return "QuantIsoV3";
  if (dynamic_cast<const QuantIsoV4*>(s)) return "QuantIsoV4";
  if (dynamic_cast<const QuantRotorV3*>(s)) return "QuantRotorV3";
  if (dynamic_cast<const QuantRotorV4*>(s)) return "QuantRotorV4";
  if (dynamic_cast<const QuantRotorK3*>(s)) return "QuantRotorK3";
  if (dynamic_cast<const QuantRotorK4*>(s)) return "QuantRotorK4";
  return "none";
}

KvCache prefilled(const KvQuant& quant, Device device, const Array& k, const Array& v) {
  KvCache cache = std::move(KvCache::with_quant_max_seq(quant, 4096)).value();
  cache.set_layer_index(3);
  cache.enter_prefill();
  EXPECT_TRUE(cache.update(kvtest::rows(k, 0, 20), kvtest::rows(v, 0, 20), device));
  EXPECT_TRUE(cache.update(kvtest::rows(k, 20, 40), kvtest::rows(v, 20, 40), device));
  auto exited = cache.exit_prefill(device);
  EXPECT_TRUE(exited) << exited.error().display();
  return cache;
}

TEST(KvCacheIsoRotor, EndOfPrefillBuildsTheStoresAndStepsUseTheMirror) {
  // rotor3 and rotor4 keep the mirror only when it is asked for (they attend over their codes by
  // default: kvcache_store_flash_test.cpp); the iso types keep it either way.
  const kvtest::DecodeMirrorFor with_mirror(tessel::kernel_switches::DecodeMirror::Always);
  const Array k = random_array({1, 8, 41, 128}, 1), v = random_array({1, 8, 41, 128}, 2);
  for (const TypeRow& row : kTypes) {
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(row.quant.fmt() + (device == Device::Gpu ? " gpu" : " cpu"));
      KvCache cache = prefilled(row.quant, device, k, v);
      const KvStorage& storage = cache.storage();
      ASSERT_TRUE(storage.k_store && storage.v_store);
      EXPECT_EQ(store_name(storage.k_store.get()), row.k_store);
      EXPECT_EQ(store_name(storage.v_store.get()), row.v_store);
      EXPECT_EQ(storage.k_store->tokens(), 40);
      EXPECT_EQ(storage.v_store->tokens(), 40);
      ASSERT_TRUE(cache.decode_fp16_k() && cache.decode_fp16_v()) << "both mirror sides are seeded";
      // The rotor stores turn groups by the layer's table and encode on the host (one block).
      for (const CodecStore* s : {storage.k_store.get(), storage.v_store.get()}) {
        if (const auto* r = dynamic_cast<const RotorStore<RotorBlocks>*>(s)) {
          EXPECT_EQ(r->rotors(), make_rotor_table(3, 0, 43));
          EXPECT_EQ(r->blocks().size(), 1u);
        }
        if (const auto* r = dynamic_cast<const RotorStore<RotorKBlocks>*>(s)) {
          EXPECT_EQ(r->rotors(), make_rotor_table(3, 0, 43));
        }
        if (const auto* i = dynamic_cast<const IsoStore*>(s)) {
          EXPECT_EQ(i->blocks().size(), 1u);
        }
      }
      const uint64_t store_bytes = storage.k_store->byte_size() + storage.v_store->byte_size();
      EXPECT_EQ(cache.resident_bytes(), store_bytes + 2u * 8 * 128 * 40 * 2);

      // A decode step extends the mirror; the stores keep the prompt.
      const auto step = cache.update(kvtest::rows(k, 40, 41), kvtest::rows(v, 40, 41), device);
      ASSERT_TRUE(step) << step.error().display();
      EXPECT_EQ(kvtest::host(step->first), kvtest::host(kvtest::rows(*cache.decode_fp16_k(), 0, 41)));
      EXPECT_EQ(storage.v_store->tokens(), 40);

      auto copy = cache.try_deep_clone();
      ASSERT_TRUE(copy) << copy.error().display();
      EXPECT_EQ(store_name(copy->storage().v_store.get()), row.v_store);
      EXPECT_EQ(copy->storage().k_store->byte_size() + copy->storage().v_store->byte_size(), store_bytes);
      ASSERT_TRUE(cache.truncate_to(30));
      EXPECT_EQ(storage.k_store->tokens(), 30);
      EXPECT_EQ(storage.v_store->tokens(), 30);
      EXPECT_EQ(copy->storage().v_store->tokens(), 40);
      ASSERT_TRUE(cache.eval_gpu_state());
    }
  }
}

}  // namespace
