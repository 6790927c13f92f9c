// Decode steps of caches that hold no bf16 mirror (never prefilled, or rebuilt from stored
// blocks): each layout's path makes its stores on the first step, encodes every step on the side
// and device its row gives, and answers the stores decoded whole, which must equal the rows
// encoded and decoded by the codecs themselves; attention over them equals attention over those.

#include <gtest/gtest.h>

#include <functional>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/kv-quant/seq_layout.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/kv-quant/turboquant.h"
#include "testkit/all_close.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::random_array;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;
using QK = KvQuant::Kind;

constexpr int32_t kHeads = 8, kDim = 128;

// A codec's round trip of token-major rows [1, T, 8, 128].
using RoundTrip = std::function<std::vector<float>(const std::vector<float>&, int32_t tokens)>;

// Starts from empty vectors because the encoder appends, so the decode covers exactly the rows of
// x. The token count goes unused, as neither q8 call takes a shape.
RoundTrip q8() {
  return [](const std::vector<float>& x, int32_t) {
    std::vector<int8_t> codes;
    std::vector<float> scales;
    EXPECT_TRUE(q8_quantize_append(x, codes, scales));
    return q8_dequantize(codes, scales);
  };
}
RoundTrip turbo(uint8_t bits, bool tcq = false) {
  return [bits, tcq](const std::vector<float>& x, int32_t tokens) {
    const std::array<int32_t, 4> shape = {1, tokens, kHeads, kDim};
    auto block = tcq ? tcq_encode_with_codebook(x, shape, turbo_codebook(bits))
                     : turbo_quantize_v_with_codebook(x, bits, shape, std::nullopt);
    return *turbo_dequantize_with_codebook(*block, std::nullopt);
  };
}
RoundTrip planar(uint8_t bits) {
  return [bits](const std::vector<float>& x, int32_t tokens) {
    return *planar_dequantize(*planar_quantize(x, bits, {1, tokens, kHeads, kDim}));
  };
}
// With the identity, the two transposes in expected() cancel and the wanted rows are the inputs
// bit for bit.
RoundTrip none() {
  return [](const std::vector<float>& x, int32_t) { return x; };
}

// What the cases below assume of one cache kind: which side keeps a store, where it is encoded and
// which element type it answers. PlanarK's absent value store is not in the flags, so the cases
// test for that kind by name.
struct PathRow {
  QK kind;
  StorageKind storage;
  RoundTrip k, v;           // none(): the side is the step's rows (a mirror)
  bool v_on_host;           // V encoded and decoded on the host whatever the device
  bool stores;              // the path keeps codec stores
};

// Built once on the first call and shared by reference. Among the turbo rows, 2- and 3-bit values
// stay on the host while 4-bit values follow the device. The flag speaks for values alone:
// TurboSym3 still encodes its 3-bit keys by kernel on the GPU.
const std::vector<PathRow>& path_rows() {
  static const std::vector<PathRow> rows = {
      {QK::None, StorageKind::None, none(), none(), false, false},
      {QK::K8V4, StorageKind::K8V4, q8(), turbo(4), false, true},
      {QK::K8V8, StorageKind::K8V8, q8(), q8(), false, true},
      {QK::Planar, StorageKind::Planar, q8(), planar(4), false, true},
      {QK::Planar3, StorageKind::Planar, q8(), planar(3), false, true},
      {QK::K8VTurbo3, StorageKind::K8VTurbo3, q8(), turbo(3), true, true},
      {QK::K8VTurbo2, StorageKind::K8VTurbo2, q8(), turbo(2), true, true},
      {QK::K8VTurbo3Tcq, StorageKind::K8VTurbo3Tcq, q8(), turbo(3, true), true, true},
      {QK::K8VTurbo2Tcq, StorageKind::K8VTurbo2Tcq, q8(), turbo(2, true), true, true},
      {QK::TurboSym3, StorageKind::TurboSym3, turbo(3), turbo(3), true, true},
      {QK::TurboSym4, StorageKind::TurboSym4, turbo(4), turbo(4), false, true},
      {QK::PlanarK, StorageKind::PlanarK, planar(4), none(), false, true},
  };
  return rows;
}

// Head-major rows [1, 8, T, 128] -> the codec's decode of them, head-major again.
std::vector<float> expected(const RoundTrip& codec, const std::vector<float>& head_major, int32_t tokens) {
  // The codecs take token-major rows, so the axes are swapped first and put back afterwards. All
  // tokens are encoded in one call here, while the first test's cache encodes them in two steps, 5
  // rows then 1, so equality also requires that a row's codes do not depend on the rows appended
  // with it.
  const auto seq = transpose_heads_seq(head_major, 1, kHeads, tokens, kDim);
  return transpose_seq_heads(codec(seq, tokens), 1, tokens, kHeads, kDim);
}

// A present GPU block marks a store filled by kernels. The last cast is unchecked, so a store that
// is neither a QuantK nor a PlanarStore must be a TurboStore; a further store type needs its own
// branch above it. The pointer must not be null, which the callers ensure.
bool kernel_path(const CodecStore* s) {
  if (const auto* k = dynamic_cast<const QuantK*>(s)) return k->gpu().present();
  if (const auto* p = dynamic_cast<const PlanarStore*>(s)) return p->gpu().present();
  return static_cast<const TurboStore*>(s)->gpu().present();
}

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
  ASSERT_TRUE(testkit::all_close(got, want, {.absolute = tol, .relative = tol})) << what;
}

// Each of the 12 rows runs on both devices with a fresh cache: a 5-token step that creates the
// stores, then a 1-token step through the attention entry. The stores are then decoded and
// compared with the codecs, and the output with a reference attention.
TEST(KvCacheDecode, EveryPathWithoutAMirrorEncodesDecodesAndAttendsLikeItsCodecs) {
  const Array k5 = random_array({1, kHeads, 5, kDim}, 1), v5 = random_array({1, kHeads, 5, kDim}, 2);
  const Array k1 = random_array({1, kHeads, 1, kDim}, 3), v1 = random_array({1, kHeads, 1, kDim}, 4);
  const Array q = random_array({1, 16, 1, kDim}, 5);
  // Joins along the token axis, which lies inside the heads, so the pieces alternate by head. Head
  // 1 takes floats 640 to 1279 of the first array, then 128 to 255 of the second; placing one
  // array after the other would mix up heads and tokens.
  auto joined = [](const Array& a, const Array& b) {
    auto ha = kvtest::host(a), hb = kvtest::host(b);
    std::vector<float> out;
    for (int32_t h = 0; h < kHeads; ++h) {
      out.insert(out.end(), ha.begin() + h * 5 * kDim, ha.begin() + (h + 1) * 5 * kDim);
      out.insert(out.end(), hb.begin() + h * kDim, hb.begin() + (h + 1) * kDim);
    }
    return out;
  };
  const std::vector<float> all_k = joined(k5, k1), all_v = joined(v5, v1);
  for (const PathRow& row : path_rows())
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(KvQuant(row.kind).fmt() + (device == Device::Gpu ? " gpu" : " cpu"));
      common::LogCapture capture;
      common::set_min_log_level(common::LogLevel::Trace);
      KvCache cache = std::move(KvCache::with_quant_max_seq(row.kind, 64)).value();
      auto first = cache.update(k5, v5, device);
      ASSERT_TRUE(first) << first.error().display();
      // Borrowed pointers, read again after the second step, so that step must append to these
      // same store objects and not replace them.
      const CodecStore* ks = cache.storage().k_store.get();
      const CodecStore* vs = cache.storage().v_store.get();
      EXPECT_EQ(ks != nullptr, row.stores);
      EXPECT_EQ(vs != nullptr, row.stores && row.kind != QK::PlanarK);
      EXPECT_EQ(cache.decode_fp16_k().has_value(), !row.stores || row.kind == QK::PlanarK);
      if (ks) {
        EXPECT_EQ(kernel_path(ks), device == Device::Gpu);
      }
      if (vs) {
        EXPECT_EQ(kernel_path(vs), device == Device::Gpu && !row.v_on_host);
      }

      auto out = update_and_sdpa(cache, q, k1, v1, "", nullptr, 0.088f, device);
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(cache.offset(), 6);
      // planar_k's first step made the mirror, which took the second step whole.
      const bool planar_k = row.kind == QK::PlanarK;
      const int32_t stored = planar_k ? 5 : 6;
      if (ks) {
        EXPECT_EQ(ks->tokens(), stored);
      }
      if (vs) {
        EXPECT_EQ(vs->tokens(), stored);
      }
      // PlanarK's store stops at the first five rows, so its wanted keys are cut to match. The
      // wanted values span six rows for every kind, since attention needs them even where there is
      // no value store.
      const std::vector<float> want_k = expected(row.k, planar_k ? kvtest::host(k5) : all_k, stored);
      const std::vector<float> want_v = expected(row.v, all_v, 6);
      const bool k_on_kernel = device == Device::Gpu && row.stores;
      const bool v_on_kernel = device == Device::Gpu && row.stores && !row.v_on_host && row.kind != QK::PlanarK;
      if (ks) {
        // The flag names the side that encoded the rows. The decode comes back either as an array
        // or as host floats, hence the choice below. Host results must equal the codec exactly,
        // while kernel results are allowed 0.01.
        auto dk = ks->dequantize_choice(k_on_kernel, Dtype::F32);
        ASSERT_TRUE(dk);
        const auto got = dk->array ? kvtest::host(*dk->array) : dk->host;
        if (k_on_kernel) expect_near_all(got, want_k, 0.01f, "keys");
        else EXPECT_EQ(got, want_k);
      }
      if (vs) {
        auto dv = vs->dequantize_choice(v_on_kernel, Dtype::F32);
        ASSERT_TRUE(dv);
        const auto got = dv->array ? kvtest::host(*dv->array) : dv->host;
        if (v_on_kernel) expect_near_all(got, want_v, 0.01f, "values");
        else EXPECT_EQ(got, want_v);
      }
      // PlanarK attends over its mirror, which holds the keys as given, so its reference uses the
      // raw rows and not the 4-bit decode.
      const Array ref_k = kvtest::from_floats(planar_k ? all_k : want_k, {1, kHeads, 6, kDim});
      const Array ref_v = kvtest::from_floats(want_v, {1, kHeads, 6, kDim});
      const auto want_out = kvtest::reference_attention(q, ref_k, ref_v, 0.088f, 5, [](int32_t, int32_t) { return true; });
      kvtest::expect_close(kvtest::host(*out), want_out, 0.02f, "attention");
      const bool tsym = row.kind == QK::TurboSym3 || row.kind == QK::TurboSym4;
      // The TurboSym kinds log one event for each of the two steps, and the other kinds log none.
      EXPECT_EQ(capture.find(": decode step").size(), tsym ? 2u : 0u);
      common::set_min_log_level(common::LogLevel::Info);
    }
}

// The element types of what a step answers: the step's type after a kernel decode, F32 after a
// host decode; a mirrored side is bf16.
TEST(KvCacheDecode, AnswersCarryTheTypeOfTheirDecode) {
  const Array k = random_array({1, kHeads, 2, kDim}, 1), v = random_array({1, kHeads, 2, kDim}, 2);
  for (const PathRow& row : path_rows())
    for (Device device : {Device::Cpu, Device::Gpu}) {
      SCOPED_TRACE(KvQuant(row.kind).fmt() + (device == Device::Gpu ? " gpu" : " cpu"));
      KvCache cache = std::move(KvCache::with_quant_max_seq(row.kind, 64)).value();
      auto kv = cache.update(k, v, device);
      ASSERT_TRUE(kv) << kv.error().display();
      const bool gpu = device == Device::Gpu;
      // On the GPU, K8VTurbo3 answers Bf16 keys from the kernel and F32 values from the host; on
      // the CPU both are F32. PlanarK on the CPU gives F32 keys beside Bf16 values, and None gives
      // Bf16 throughout.
      const Dtype k_type = !row.stores || gpu ? Dtype::Bf16 : Dtype::F32;
      const bool v_mirror = !row.stores || row.kind == QK::PlanarK;
      const Dtype v_type = v_mirror || (gpu && !row.v_on_host) ? Dtype::Bf16 : Dtype::F32;
      EXPECT_EQ(kv->first.dtype(), k_type);
      EXPECT_EQ(kv->second.dtype(), v_type);
      EXPECT_EQ(kv->first.shape(), (std::vector<int32_t>{1, kHeads, 2, kDim}));
      EXPECT_EQ(kv->second.shape(), (std::vector<int32_t>{1, kHeads, 2, kDim}));
    }
}

// The same three key rows are read two ways: the first answer is their 4-bit decode, the second
// comes from the mirror and returns them as given. Because the mirror takes the later step, the
// store stays at three tokens.
TEST(KvCacheDecode, PlanarKFirstStepMakesTheMirrorThenTheMirrorTakesOver) {
  const Array k = random_array({1, kHeads, 3, kDim}, 1), v = random_array({1, kHeads, 3, kDim}, 2);
  KvCache cache = std::move(KvCache::with_quant_max_seq(QK::PlanarK, 64)).value();
  common::LogCapture capture;
  common::set_min_log_level(common::LogLevel::Debug);
  auto first = cache.update(k, v, Device::Cpu);
  ASSERT_TRUE(first);
  EXPECT_EQ(kvtest::host(first->first), expected(planar(4), kvtest::host(k), 3));
  EXPECT_EQ(kvtest::host(first->second), kvtest::host(v));
  ASSERT_TRUE(cache.decode_fp16_k());
  // Must be checked before the second step, which logs the event. The capture spans both steps, so
  // the single event found below belongs to the second.
  EXPECT_TRUE(capture.find("warm-TTFT").empty());
  const Array k1 = random_array({1, kHeads, 1, kDim}, 3), v1 = random_array({1, kHeads, 1, kDim}, 4);
  auto second = cache.update(k1, v1, Device::Cpu);
  ASSERT_TRUE(second);
  EXPECT_EQ(cache.storage().k_store->tokens(), 3);
  EXPECT_EQ(kvtest::host(kvtest::rows(second->first, 3, 4)), kvtest::host(k1));
  EXPECT_EQ(kvtest::host(kvtest::rows(second->first, 0, 3)), kvtest::host(k));
  const auto events = capture.find("PlanarK update routing through warm-TTFT bf16 K seed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tessel_kv_quant::warm_ttft");
  EXPECT_EQ(events[0].level, common::LogLevel::Debug);
  common::set_min_log_level(common::LogLevel::Info);
}

TEST(KvCacheDecode, APathRefusesAnotherLayout) {
  const Array k = random_array({1, kHeads, 1, kDim}, 1);
  struct Case {
    QK cache_kind;
    StorageKind actual, path;
    Error::Kind error;
    std::string text;
  };
  // The cache is made as one kind, then its storage kind is set to the actual one before the path
  // is called. The PlanarK path reports KvStorageMismatch with its own prefix, whereas the other
  // four cases report Mlx.
  const Case cases[] = {
      {QK::K8V4, StorageKind::IsoV3, StorageKind::K8VTurbo2, Error::Kind::Mlx,
       "mlx: storage mismatch: expected K8VTurbo2, got IsoV3"},
      {QK::K8V4, StorageKind::K8V8, StorageKind::K8V4, Error::Kind::Mlx, "mlx: storage mismatch: expected K8V4, got K8V8"},
      {QK::K8V8, StorageKind::K8V4, StorageKind::K8V8, Error::Kind::Mlx, "mlx: storage mismatch: expected K8V8, got K8V4"},
      {QK::Planar, StorageKind::K8V4, StorageKind::Planar, Error::Kind::Mlx,
       "mlx: storage mismatch: expected Planar, got K8V4"},
      {QK::K8V4, StorageKind::K8V4, StorageKind::PlanarK, Error::Kind::KvStorageMismatch,
       "kv storage mismatch: expected PlanarK, got K8V4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KvCache cache = std::move(KvCache::with_quant_max_seq(c.cache_kind, 64)).value();
    KvCacheTestPeer::set_storage_kind(cache, c.actual);
    auto r = KvCacheTestPeer::decode_path(cache, c.path, k, k, Device::Cpu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.error);
    EXPECT_EQ(r.error().display(), c.text);
    // The refusal has to come before any store is made, or the cache would keep keys in a layout
    // it does not have.
    EXPECT_FALSE(cache.storage().k_store);
  }
}

// A step whose values the V store refuses leaves both stores and the count as they were.
TEST(KvCacheDecode, AFailedStepIsTakenBackWhole) {
  const Array k = random_array({1, kHeads, 2, kDim}, 1);
  KvCache cache = std::move(KvCache::with_quant_max_seq(QK::K8V4, 64)).value();
  ASSERT_TRUE(cache.update(k, k, Device::Cpu));
  const Array k1 = random_array({1, kHeads, 1, kDim}, 2);
  // Half the head dim of the rows already stored, beside a valid key row, so only the values can
  // cause the refusal.
  const Array bad_v = random_array({1, kHeads, 1, 64}, 3);
  auto r = cache.update(k1, bad_v, Device::Cpu);
  ASSERT_FALSE(r);
  EXPECT_EQ(cache.offset(), 2);
  EXPECT_EQ(cache.storage().k_store->tokens(), 2);
  EXPECT_EQ(cache.storage().v_store->tokens(), 2);
  // Retrying the same keys shows whether anything was left behind: a stray key row would make the
  // length 4, where 2 + 1 = 3 is wanted.
  auto next = cache.update(k1, k1, Device::Cpu);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->first.shape()[2], 3);
  EXPECT_EQ(kvtest::host(kvtest::rows(next->first, 2, 3)), expected(q8(), kvtest::host(k1), 1));
}

}  // namespace
