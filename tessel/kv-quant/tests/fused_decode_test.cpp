// The fused decode steps of the iso and rotor caches: routing through the attention entry (the
// recorded path), agreement with the same caches on their update paths, declines that leave the
// cache untouched, the members' and the flash-over-store checks, and store-backed shares.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/kv-quant/fused_decode.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/fast.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::host;
using kvtest::random_array;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;
using Kind = KvQuant::Kind;

constexpr float kScale = 0.125f;

KvCache new_cache(Kind kind, uint32_t max_seq = 512) { return std::move(KvCache::with_quant_max_seq(KvQuant(kind), max_seq)).value(); }

// The path of every attention-entry record while it lives.
struct PathLog {
  std::vector<std::string> paths;
  common::ScopedLogSink sink{[this](const common::LogEvent& e) {
    if (e.message != "update_and_sdpa" && e.message != "update_and_sdpa_shared_source") return;
    if (const std::string* p = e.field("path")) paths.push_back(*p);
  }};
};

struct Step {
  Array q, k, v;
};
Step step_of(int32_t kv_h, int32_t hq, int32_t d, uint32_t seed, int32_t s = 1, int32_t b = 1,
             Dtype dtype = Dtype::Bf16) {
  return {random_array({b, hq, s, d}, seed, dtype), random_array({b, kv_h, s, d}, seed + 1000, dtype),
          random_array({b, kv_h, s, d}, seed + 2000, dtype)};
}

struct TypeCase {
  Kind kind;
  const char* path;
};
const TypeCase kTypes[] = {
    {Kind::Iso3Sym, "iso_flash_decode_symv"},     {Kind::Iso4Sym, "iso_flash_decode_symv"},
    {Kind::IsoKOnly3, "iso_flash_decode"},        {Kind::IsoKOnly4, "iso_flash_decode"},
    {Kind::Rotor3Sym, "rotor_flash_decode_symv"}, {Kind::Rotor4Sym, "rotor_flash_decode_symv"},
    {Kind::RotorKOnly3, "rotor_flash_decode"},    {Kind::RotorKOnly4, "rotor_flash_decode"},
};

// One step through the entry on the device against the same step on the update path of a cache
// of the same type (the stores decoded whole, standard attention): the same decoded rows, only
// the order of the sums differs.
void expect_step_matches(KvCache& fused, KvCache& plain, const Step& s) {
  auto got = update_and_sdpa(fused, s.q, s.k, s.v, "", nullptr, kScale, Device::Gpu);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->dtype(), s.q.dtype());
  auto kv = plain.update(s.k, s.v, Device::Gpu);
  ASSERT_TRUE(kv) << kv.error().display();
  auto want =
      mlx::fast_ops::scaled_dot_product_attention(s.q, kv->first, kv->second, "", nullptr, kScale, Device::Gpu);
  ASSERT_TRUE(want);
  kvtest::expect_close(host(*got), host(*want), 2e-6f, "output");
}

// 70 single-token steps (two tiles) through the entry on the device, against the same cache
// type on its update path (the stores decoded whole, standard attention).
TEST(FusedDecode, StepsMatchTheUpdatePathAndRecordTheirPath) {
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(KvQuant(c.kind).fmt());
    KvCache fused = new_cache(c.kind), plain = new_cache(c.kind);
    PathLog log;
    for (int32_t t = 0; t < 70; ++t) expect_step_matches(fused, plain, step_of(2, 4, 64, 10 + t, 1, 1, Dtype::F32));
    EXPECT_EQ(fused.offset(), 70);
    EXPECT_EQ(fused.storage().k_store->tokens(), 70);
    ASSERT_EQ(log.paths.size(), 70u);
    EXPECT_EQ(log.paths.back(), c.path);
  }
}

// Prefill chunks, the CPU device and (rotor) a residual projection go on to the later paths.
TEST(FusedDecode, OtherStepsTakeTheUpdatePath) {
  PathLog log;
  KvCache cpu = new_cache(Kind::IsoKOnly4);
  const Step one = step_of(2, 4, 64, 1);
  ASSERT_TRUE(update_and_sdpa(cpu, one.q, one.k, one.v, "", nullptr, kScale, Device::Cpu));
  KvCache chunk = new_cache(Kind::Rotor4Sym);
  const Step two = step_of(2, 4, 64, 2, 2);
  ASSERT_TRUE(update_and_sdpa(chunk, two.q, two.k, two.v, "causal", nullptr, kScale, Device::Gpu));
  EXPECT_EQ(log.paths, (std::vector<std::string>{"legacy", "legacy"}));
  // A symmetric cache given a bf16 mirror (rebuilt from stored blocks) keeps decoding through it.
  KvCache seeded = new_cache(Kind::Iso3Sym).with_decode_fp16_seed(*two.k.try_clone(), *two.v.try_clone());
  ASSERT_TRUE(update_and_sdpa(seeded, one.q, one.k, one.v, "", nullptr, kScale, Device::Gpu));
  EXPECT_EQ(log.paths.back(), "legacy");
  EXPECT_FALSE(seeded.storage().k_store);
}

// After a prefill the symmetric types keep no bf16 mirror and the K-only types keep only V, so
// their decode steps go through the fused members, over the stores the prefill filled, and
// agree with the same prefilled cache on its update path.
TEST(FusedDecode, StepsAfterAPrefillAttendThePrefilledStores) {
  constexpr int32_t kPrompt = 40;
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(KvQuant(c.kind).fmt());
    const bool k_only = std::string(c.path).find("symv") == std::string::npos;
    const Step prompt = step_of(2, 4, 64, 60, kPrompt, 1, Dtype::F32);
    KvCache fused = new_cache(c.kind), plain = new_cache(c.kind);
    for (KvCache* cache : {&fused, &plain}) {
      cache->enter_prefill();
      ASSERT_TRUE(update_and_sdpa(*cache, prompt.q, prompt.k, prompt.v, "causal", nullptr, kScale, Device::Gpu));
      ASSERT_TRUE(cache->exit_prefill(Device::Gpu));
      EXPECT_FALSE(cache->decode_fp16_k());
      EXPECT_EQ(cache->decode_fp16_v().has_value(), k_only);
      EXPECT_EQ(cache->storage().k_store->tokens(), kPrompt);
    }
    PathLog log;
    for (int32_t t = 0; t < 6; ++t) expect_step_matches(fused, plain, step_of(2, 4, 64, 70 + t, 1, 1, Dtype::F32));
    EXPECT_EQ(log.paths, std::vector<std::string>(6, c.path));
    EXPECT_EQ(fused.offset(), kPrompt + 6);
    EXPECT_EQ(fused.storage().k_store->tokens(), kPrompt + 6);
    if (!k_only) {
      EXPECT_EQ(fused.storage().v_store->tokens(), kPrompt + 6);
    }
  }
}

// Members called directly: declines leave the cache as it was; the first step makes the stores.
TEST(FusedDecode, MembersDeclineOrCreateTheirStores) {
  struct Decline {
    Kind kind;
    int32_t b, d;
  };
  const Decline declines[] = {{Kind::Rotor3Sym, 2, 64}, {Kind::RotorKOnly4, 1, 96}, {Kind::IsoKOnly3, 1, 1024},
                              {Kind::Iso4Sym, 1, 2},    {Kind::IsoKOnly4, 1, 2}};
  for (const Decline& c : declines) {
    SCOPED_TRACE(KvQuant(c.kind).fmt());
    KvCache cache = new_cache(c.kind);
    const Step s = step_of(2, 4, c.d, 3, 1, c.b);
    Result<std::optional<Array>> out = common::fail(Error::mlx("not called"));
    switch (c.kind) {
      case Kind::Rotor3Sym: out = cache.update_and_sdpa_rotor_sym_fused(s.q, s.k, s.v, nullptr, kScale); break;
      case Kind::RotorKOnly4: out = cache.update_and_sdpa_rotor_k_fused(s.q, s.k, s.v, nullptr, kScale); break;
      case Kind::Iso4Sym: out = cache.update_and_sdpa_iso_sym_fused(s.q, s.k, s.v, nullptr, kScale); break;
      default: out = cache.update_and_sdpa_iso_k_fused(s.q, s.k, s.v, nullptr, kScale); break;
    }
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_FALSE(out->has_value());
    EXPECT_EQ(cache.offset(), 0);
    EXPECT_FALSE(cache.storage().k_store);
    EXPECT_FALSE(cache.decode_fp16_v());
    EXPECT_FALSE(cache.recorded_stream_dtype());
  }
  // Another layout's storage declines too.
  KvCache other = new_cache(Kind::IsoKOnly3);
  const Step s = step_of(2, 4, 64, 4);
  EXPECT_FALSE(*other.update_and_sdpa_rotor_k_fused(s.q, s.k, s.v, nullptr, kScale));

  KvCache sym = new_cache(Kind::Rotor4Sym);
  auto first = sym.update_and_sdpa_rotor_sym_fused(s.q, s.k, s.v, nullptr, kScale);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(sym.storage().k_store->tokens(), 1);
  EXPECT_EQ(sym.storage().v_store->tokens(), 1);
  EXPECT_EQ(*sym.recorded_stream_dtype(), Dtype::Bf16);

  // Keys of rank 3 are an error naming the member and the shape.
  const Array rank3 = random_array({8, 1, 128}, 5);
  EXPECT_EQ(other.update_and_sdpa_iso_k_fused(s.q, rank3, rank3, nullptr, kScale).error().display(),
            "mlx: iso_k_fused: new_k rank != 4, got [8, 1, 128]");
  EXPECT_EQ(sym.update_and_sdpa_rotor_sym_fused(s.q, rank3, rank3, nullptr, kScale).error().display(),
            "mlx: rotor_sym_fused: new_k rank != 4, got [8, 1, 128]");

  // A symmetric step refused by the capacity check has recorded the values' type first.
  KvCache capped = new_cache(Kind::Iso3Sym);
  capped.set_ceiling(0);
  const Step f32 = {random_array({1, 4, 1, 64}, 6, Dtype::F32), random_array({1, 2, 1, 64}, 7, Dtype::F32),
                    random_array({1, 2, 1, 64}, 8, Dtype::F32)};
  EXPECT_FALSE(capped.update_and_sdpa_iso_sym_fused(f32.q, f32.k, f32.v, nullptr, kScale));
  EXPECT_EQ(*capped.recorded_stream_dtype(), Dtype::F32);
  EXPECT_EQ(capped.offset(), 0);
}

// The flash-over-store checks, the token counts and the output type.
TEST(FusedDecode, FlashOverStoreChecks) {
  KvCache k_only = new_cache(Kind::IsoKOnly4);
  const Step s = step_of(2, 4, 64, 9);
  ASSERT_TRUE(*k_only.update_and_sdpa_iso_k_fused(s.q, s.k, s.v, nullptr, kScale));
  const Array v = *slice_decode_fp16_v(k_only, 1, Device::Gpu);
  const Array two = random_array({1, 4, 2, 64}, 10), eight = random_array({1, 8, 1, 64}, 11);
  const Array over3 = random_array({1, 3, 1, 64}, 12), over0 = random_array({1, 0, 1, 64}, 12);
  EXPECT_EQ(k_only.iso_k_flash_over_store(two, v, nullptr, 1, Device::Gpu, kScale).error().display(),
            "mlx: iso_k_fused: q_seq must be 1 (decode-only), got 2");
  EXPECT_EQ(k_only.iso_k_flash_over_store(eight, over3, nullptr, 1, Device::Gpu, kScale).error().display(),
            "mlx: iso_k_fused: n_q_heads=8 not divisible by kv_h=3");
  EXPECT_EQ(k_only.iso_k_flash_over_store(eight, over0, nullptr, 1, Device::Gpu, kScale).error().display(),
            "mlx: iso_k_fused: n_q_heads=8 not divisible by kv_h=0");
  EXPECT_EQ(k_only.rotor_k_flash_over_store(s.q, v, nullptr, 1, Device::Gpu, kScale).error().display(),
            "kv storage mismatch: expected RotorKOnly3 | RotorKOnly4, got IsoKOnly4");
  // F32 queries give F32 output; bf16 queries bf16.
  const Array q32 = *s.q.astype(Dtype::F32, Device::Gpu);
  EXPECT_EQ(k_only.iso_k_flash_over_store(q32, v, nullptr, 1, Device::Gpu, kScale)->dtype(), Dtype::F32);
  EXPECT_EQ(k_only.iso_k_flash_over_store(s.q, v, nullptr, 1, Device::Gpu, kScale)->dtype(), Dtype::Bf16);

  // A symmetric pair whose stores disagree fails before any kernel.
  KvCache sym = new_cache(Kind::Iso4Sym);
  ASSERT_TRUE(*sym.update_and_sdpa_iso_sym_fused(s.q, s.k, s.v, nullptr, kScale));
  const Step next = step_of(2, 4, 64, 13);
  ASSERT_TRUE(*sym.update_and_sdpa_iso_sym_fused(next.q, next.k, next.v, nullptr, kScale));
  KvCacheTestPeer::cut_v_store(sym, 1);
  EXPECT_EQ(iso_sym_accumulated_seq(sym.storage()).error().display(),
            "mlx: iso_sym_fused: K store seq 2 != V store seq 1 \xE2\x80\x94 the two axes would attend different "
            "prefixes");
  EXPECT_EQ(rotor_sym_accumulated_seq(sym.storage()).error().display(),
            "kv storage mismatch: expected RotorSym3 | RotorSym4 with live K and V buffers, got IsoSym4");
  EXPECT_EQ(rotor_k_max_seq(StorageKind::IsoSym4, 8).error().display(),
            "kv storage mismatch: expected RotorKOnly3 | RotorKOnly4, got IsoSym4");
  EXPECT_EQ(*iso_k_max_seq(StorageKind::IsoKOnly3, 8), 8u);
}

// A speculative round on a prefilled cache: fused single steps, a chunk of drafted tokens (the
// update path, which folds the rings back into blocks), a rollback of two of them and fused
// steps again, against the same cache type on its update path throughout.
TEST(FusedDecode, ChunksAndRollbacksBetweenFusedSteps) {
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(KvQuant(c.kind).fmt());
    const Step prompt = step_of(2, 4, 64, 110, 20, 1, Dtype::F32);
    KvCache fused = new_cache(c.kind), plain = new_cache(c.kind);
    for (KvCache* cache : {&fused, &plain}) {
      cache->enter_prefill();
      ASSERT_TRUE(cache->update(prompt.k, prompt.v, Device::Gpu));
      ASSERT_TRUE(cache->exit_prefill(Device::Gpu));
    }
    const auto step = [&](const Step& s) { expect_step_matches(fused, plain, s); };
    for (int32_t t = 0; t < 3; ++t) step(step_of(2, 4, 64, 120 + t, 1, 1, Dtype::F32));
    step(step_of(2, 4, 64, 130, 3, 1, Dtype::F32));
    for (KvCache* cache : {&fused, &plain}) ASSERT_TRUE(cache->truncate_to(24));
    for (int32_t t = 0; t < 3; ++t) step(step_of(2, 4, 64, 140 + t, 1, 1, Dtype::F32));
    EXPECT_EQ(fused.offset(), 27);
    EXPECT_EQ(fused.storage().k_store->tokens(), 27);
  }
}

// An additive mask shared by every query head ([1, 1, 1, kv], as the models build them for a
// window) reaches each head of the flash kernels as it does the standard attention.
TEST(FusedDecode, AMaskSharedByTheHeadsReachesEveryHead) {
  for (Kind kind : {Kind::Iso4Sym, Kind::RotorKOnly3}) {
    SCOPED_TRACE(KvQuant(kind).fmt());
    KvCache fused = new_cache(kind), plain = new_cache(kind);
    std::optional<KvPair> kv;
    for (int32_t t = 0; t < 12; ++t) {
      const Step s = step_of(2, 4, 64, 80 + t, 1, 1, Dtype::F32);
      ASSERT_TRUE(update_and_sdpa(fused, s.q, s.k, s.v, "", nullptr, kScale, Device::Gpu));
      kv = *plain.update(s.k, s.v, Device::Gpu);
    }
    std::vector<float> bias(12, 0.0f);
    for (int32_t i = 0; i < 4; ++i) bias[i] = -std::numeric_limits<float>::infinity();
    const Array mask = *Array::from_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bias.data()), bias.size() * 4), {1, 1, 1, 12},
        Dtype::F32);
    const Step s = step_of(2, 4, 64, 99, 1, 1, Dtype::F32);
    auto got = kind == Kind::Iso4Sym
                   ? fused.iso_sym_flash_over_store(s.q, &mask, 12, Device::Gpu, kScale)
                   : fused.rotor_k_flash_over_store(s.q, *slice_decode_fp16_v(fused, 12, Device::Gpu), &mask, 12,
                                                    Device::Gpu, kScale);
    ASSERT_TRUE(got) << got.error().display();
    auto want = mlx::fast_ops::scaled_dot_product_attention(s.q, kv->first, kv->second, "array", &mask, kScale,
                                                            Device::Gpu);
    ASSERT_TRUE(want);
    kvtest::expect_close(host(*got), host(*want), 2e-6f, "masked output");
  }
}

// A producer's fused step hands its consumers a store-backed share; they attend the same rows.
TEST(FusedDecode, StoreBackedSharesAttendTheProducersStore) {
  for (Kind kind : {Kind::RotorKOnly3, Kind::Iso4Sym}) {
    SCOPED_TRACE(KvQuant(kind).fmt());
    KvCache producer = new_cache(kind);
    std::optional<SharedKv> share;
    Array own;
    for (int32_t t = 0; t < 10; ++t) {
      const Step s = step_of(2, 4, 64, 40 + t);
      auto out = update_and_sdpa_shared_source(producer, s.q, s.k, s.v, "", nullptr, Device::Gpu);
      ASSERT_TRUE(out) << out.error().display();
      own = std::move(out->first);
      share.emplace(std::move(out->second));
      ASSERT_NE(share->store(), nullptr);
    }
    EXPECT_EQ(*share->kv_len(), 10);
    const Step last = step_of(2, 4, 64, 49);
    auto consumer = share->sdpa(&producer, last.q, "", nullptr, Device::Gpu);
    ASSERT_TRUE(consumer) << consumer.error().display();
    EXPECT_EQ(host(*consumer), host(own));
    const SharedKv stale(SharedKv::Store{9});
    EXPECT_EQ(stale.sdpa(&producer, last.q, "", nullptr, Device::Gpu).error().display(),
              "mlx: shared-KV length desync: producer reported kv_len=9, store holds 10");
    EXPECT_EQ(stale.sdpa(nullptr, last.q, "", nullptr, Device::Gpu).error().display(),
              "mlx: SharedKv::Store: no producer cache supplied \xE2\x80\x94 a store-backed share can only be "
              "produced by a cache-holding layer");
  }
}

}  // namespace
