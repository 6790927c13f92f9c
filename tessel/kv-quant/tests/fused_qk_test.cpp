// Fused Q·K attention: the switches, the shadow's layouts and population, the score kernels
// against references made with the CPU codecs, and the dispatcher (engage, declines, overflow,
// the capacity mend, agreement with the legacy path).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/fused_qk.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/mlx/fast.h"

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
using Kind = KvQuant::Kind;

// Collects warning-level events for as long as it lives. Members are built in order and destroyed
// in reverse, so the sink goes away before the vector it appends to. The lambda holds `this`, so
// an instance has to stay where it was constructed.
struct Warnings {
  std::vector<common::LogEvent> events;
  common::ScopedLogSink sink{[this](const common::LogEvent& e) {
    if (e.level == common::LogLevel::Warn) events.push_back(e);
  }};
};

// The first three refusals each give a head size that leaves a remainder in the codec's group: 96
// by 128, 48 by 32 (16 left over) and 130 by 4 (2 left over). The next two use a head size of 128,
// which suits q8, so the zero batch and the codec without a layout are what gets refused.
TEST(FusedQk, ShadowLayouts) {
  EXPECT_EQ(FusedQkShadow::allocate(KvQuant(Kind::K8V4), 1, 8, 96, 16).error().display(),
            "quant: FusedQkLayout(q8): head_dim=96 must be a multiple of Q8_GROUP_SIZE=128");
  EXPECT_EQ(FusedQkShadow::allocate(KvQuant(Kind::TurboSym3), 1, 8, 48, 16).error().display(),
            "quant: FusedQkLayout(turbo3): head_dim=48 must be a multiple of TURBO_GROUP_SIZE=32");
  EXPECT_EQ(FusedQkShadow::allocate(KvQuant(Kind::Iso3Sym), 1, 8, 130, 16).error().display(),
            "quant: FusedQkLayout(iso): head_dim=130 must be a multiple of ISO_QUAT_BLOCK_SIZE=4");
  EXPECT_EQ(FusedQkShadow::allocate(KvQuant(Kind::K8V4), 0, 8, 128, 16).error().display(),
            "quant: FusedQkShadow::allocate: invariant b=0, kv_h=8, max_seq=16 must all be > 0");
  EXPECT_EQ(FusedQkShadow::allocate(KvQuant(Kind::None), 1, 8, 128, 16).error().display(),
            "quant: FusedQkShadow::allocate: codec " + KvQuant(Kind::None).debug() + " is not in the fused-QK table");
  FusedQkShadow rotor = *FusedQkShadow::allocate(KvQuant(Kind::RotorKOnly4), 1, 2, 128, 16);
  // Rotor groups hold three components, so 128 components need 43 groups, the last one with two in
  // use. There is one code word and one scale a group, and the table has four floats a group: 43 *
  // 4 = 172.
  EXPECT_EQ(rotor.layout.codes_per_token, 43);
  EXPECT_EQ(rotor.layout.scales_per_token, 43);
  EXPECT_EQ(rotor.rotor_table->shape(), (std::vector<int32_t>{172}));
  EXPECT_EQ(rotor.codes.shape(), (std::vector<int32_t>{1, 2, 16, 43}));
  ASSERT_TRUE(seed_rotor_table(rotor, 128, 3));
  // Exact equality matters here: keys packed under one table and scored under another would be
  // decoded with the wrong rotations. Seeding must therefore reproduce what the CPU builder
  // returns for 3 and 0.
  EXPECT_EQ(host(*rotor.rotor_table), make_rotor_table(3, 0, 43));
  // 130 components round up to 44 groups while this shadow was laid out for 43, so the seeding
  // reports the mismatch instead of installing a table of another length.
  EXPECT_EQ(seed_rotor_table(rotor, 130, 3).error().display(),
            "mlx: fused_qk seed_rotor_table: layout n_groups=43 != head_dim-derived 44");
  const FusedQkShadow q8 = *FusedQkShadow::allocate(KvQuant(Kind::K8V8), 1, 2, 256, 16);
  // q8 keeps one byte a component, four to a word, so 256 components take 64 words. There is one
  // scale for each group of 128, hence two, and no norms array.
  EXPECT_EQ(q8.layout.codes_per_token, 64);
  EXPECT_EQ(q8.layout.scales_per_token, 2);
  EXPECT_FALSE(q8.norms);
  // Asking for 17 positions of a 16-position shadow has to be an error, since a shorter slice
  // would leave the scores out of step with the sequence length the caller passes on.
  EXPECT_EQ(slice_shadow_to_kv_seq(q8.codes, 1, 2, 17, 64).error().display(),
            "mlx: fused_qk slice: kv_seq=17 exceeds shadow max_seq=16");
}

using kvtest::gaussian;

// The helpers build flat one-dimensional arrays. The kernels get the real extents as separate
// arguments (b, kv_h, kv_seq, head size), so element order is what has to be right, not the
// array's shape.
Array u32_array(const std::vector<uint32_t>& v) {
  return *Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4),
                            {static_cast<int32_t>(v.size())}, Dtype::U32);
}
Array f32(const std::vector<float>& v) { return from_floats(v, {static_cast<int32_t>(v.size())}); }
// `n` counts bytes and must be a multiple of 4, because the vector gets n / 4 words and the copy
// writes n bytes. Copying also avoids reading a byte buffer through a word pointer.
std::vector<uint32_t> words(const void* bytes, size_t n) {
  std::vector<uint32_t> w(n / 4);
  std::memcpy(w.data(), bytes, n);
  return w;
}

// Rows head-major [b, kv_h, kv_seq, d], encoded on the CPU; the kernel's scores against
// scale · (q · decoded row) + mask in double.
TEST(FusedQk, KernelsMatchTheCpuCodecs) {
  enum class C { Q8, T3, T4, I3, I4, R3, R4 };
  struct Case {
    C codec;
    int32_t b, kv_h, hpk, kv_seq, d;
    bool mask;
  };
  // Each codec family runs at both head sizes, 128 and 256, once with a mask and once without. Two
  // batches, three query heads a KV head and odd sequence lengths such as 65 and 33 exercise the
  // index arithmetic.
  const Case cases[] = {{C::Q8, 1, 8, 4, 70, 128, false}, {C::Q8, 2, 2, 2, 33, 256, true},
                        {C::T3, 1, 2, 2, 65, 128, true},  {C::T4, 1, 8, 4, 40, 256, false},
                        {C::I3, 1, 2, 2, 65, 128, false}, {C::I4, 1, 2, 3, 20, 256, true},
                        {C::R3, 1, 2, 2, 65, 128, true},  {C::R4, 2, 2, 1, 10, 256, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.codec) << " d " << c.d);
    const size_t rows = size_t(c.b) * c.kv_h * c.kv_seq;
    std::vector<float> x = gaussian(rows * c.d, 1);
    if (c.codec == C::Q8) x[5] = 1000.0f;  // the group's largest value: some codes reach ±127
    std::vector<float> decoded;
    Array codes, scales;
    std::optional<Array> norms, table;
    // The bit width is part of the function chosen, not an argument, so this choice has to agree
    // with the `bits` used by the encoding branches below. The default case is R4.
    const FusedQkKernelFn fn = [&]() -> FusedQkKernelFn {
      switch (c.codec) {
        case C::Q8: return q8_fused_qk_sdpa;
        case C::T3: return turbo_k3_fused_qk_sdpa;
        case C::T4: return turbo_k4_fused_qk_sdpa;
        case C::I3: return iso3_fused_qk_sdpa;
        case C::I4: return iso4_fused_qk_sdpa;
        case C::R3: return rotor3_fused_qk_sdpa;
        default: return rotor4_fused_qk_sdpa;
      }
    }();
    if (c.codec == C::Q8) {
      std::vector<int8_t> q8;
      std::vector<float> s;
      ASSERT_TRUE(q8_quantize_append(x, q8, s));
      // In each branch `decoded` is read back from the very codes handed to the kernel, not taken
      // from `x`. The codec's own loss therefore drops out of the comparison, and what remains is
      // how the kernel unpacks and sums.
      decoded = q8_dequantize(q8, s);
      codes = u32_array(words(q8.data(), q8.size()));
      scales = f32(s);
    } else if (c.codec == C::T3 || c.codec == C::T4) {
      const uint8_t bits = c.codec == C::T3 ? 3 : 4;
      const TurboBlocks t = *turbo_quantize_v_with_codebook(x, bits, {1, 1, int32_t(rows), c.d}, std::nullopt);
      decoded = *turbo_dequantize_with_codebook(t, std::nullopt);
      codes = u32_array(words(t.codes.data(), t.codes.size()));
      scales = f32(t.scales);
    } else if (c.codec == C::I3 || c.codec == C::I4) {
      const uint8_t bits = c.codec == C::I3 ? 3 : 4;
      const IsoEncoded e = *iso_encode_fast(x, c.d, bits);
      // The CPU decoder is given the quaternions but the kernel receives just codes, scales and
      // norms, so agreement also shows that the kernel applies the same rotation without being
      // told it.
      decoded = *iso_decode_fast(e.codes_packed, e.scales, e.quaternions, e.norms, rows, c.d, bits);
      codes = u32_array(e.codes_packed);
      scales = f32(e.scales);
      norms = f32(e.norms);
    } else {
      const uint8_t bits = c.codec == C::R3 ? 3 : 4;
      // One table serves the encoder, the CPU decoder and the kernel. Using different ones would
      // rotate the rows back wrongly and the scores would not match.
      const std::vector<float> rt = make_rotor_table(6, 0, rotor_n_groups(c.d));
      const RotorEncoded e = *rotor_encode(x, rt, c.d, bits);
      decoded = *rotor_decode(e.codes_packed, e.scales, e.norms, rt, c.d, bits);
      codes = u32_array(e.codes_packed);
      scales = f32(e.scales);
      norms = f32(e.norms);
      table = f32(rt);
    }
    const int32_t nq = c.kv_h * c.hpk;
    const std::vector<float> q = gaussian(size_t(c.b) * nq * c.d, 2);
    std::vector<float> mask;
    if (c.mask) mask = gaussian(size_t(c.b) * nq * c.kv_seq, 3);
    const float scale = 0.0883883f;
    const Array qa = from_floats(q, {c.b, nq, 1, c.d});
    std::optional<Array> ma;
    if (c.mask) ma = from_floats(mask, {c.b, nq, 1, c.kv_seq});
    auto got = fn(qa, codes, scales, norms ? &*norms : nullptr, table ? &*table : nullptr, ma ? &*ma : nullptr, c.b,
                  c.kv_h, scale, c.kv_seq, c.d, c.hpk, Device::Gpu);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->shape(), (std::vector<int32_t>{c.b, nq, 1, c.kv_seq}));
    const std::vector<float> out = host(*got);
    for (int32_t bi = 0; bi < c.b; ++bi)
      for (int32_t hq = 0; hq < nq; ++hq)
        for (int32_t s = 0; s < c.kv_seq; ++s) {
          // Rows are head-major and neighbouring query heads share a KV head. With kv_h 2, hpk 2
          // and kv_seq 65 in batch 0, query head 3 maps to KV head 3 / 2 = 1, so position 4 is row
          // 1 * 65 + 4 = 69.
          const size_t row = (size_t(bi) * c.kv_h + hq / c.hpk) * c.kv_seq + s;
          const size_t bh = size_t(bi) * nq + hq;
          double dot = 0, mag = 0;
          for (int32_t i = 0; i < c.d; ++i) {
            dot += double(q[bh * c.d + i]) * decoded[row * c.d + i];
            // Sums the sizes of the terms, because large terms can cancel to a small dot product
            // while their rounding error stays.
            mag += std::abs(double(q[bh * c.d + i]) * decoded[row * c.d + i]);
          }
          const double want = scale * dot + (c.mask ? mask[bh * c.kv_seq + s] : 0.0);
          // The tolerance follows the size of the terms, with a floor of 1: a scaled magnitude of
          // 8 allows 8e-5, and one of 0.3 still allows 1e-5.
          ASSERT_NEAR(out[bh * c.kv_seq + s], want, 1e-5 * std::max(1.0, scale * mag)) << bh << " " << s;
        }
    // No mask equals a mask of zeros.
    if (!c.mask) {
      // `out` was computed without a mask in these cases, so it can be compared directly. The
      // comparison is exact, which means leaving the mask out may not change a score even by
      // rounding.
      const Array zeros = from_floats(std::vector<float>(size_t(c.b) * nq * c.kv_seq, 0.0f), {c.b, nq, 1, c.kv_seq});
      auto zeroed = fn(qa, codes, scales, norms ? &*norms : nullptr, table ? &*table : nullptr, &zeros, c.b, c.kv_h,
                       scale, c.kv_seq, c.d, c.hpk, Device::Gpu);
      ASSERT_TRUE(zeroed);
      EXPECT_EQ(host(*zeroed), out);
    }
  }
}

TEST(FusedQk, KernelRefusals) {
  const Array q = random_array({1, 2, 1, 128}, 1, Dtype::F32), w = u32_array(std::vector<uint32_t>(64, 0));
  const Array s = f32(std::vector<float>(64, 1.0f));
  struct Refusal {
    Result<Array> got;
    const char* text;
  };
  // The calls run while this array is being initialised, before the first check below. The iso and
  // rotor refusals name a shim shared by their bit widths, whereas q8 and turbo name the kernel
  // itself.
  const Refusal cases[] = {
      {q8_fused_qk_sdpa(q, w, s, nullptr, nullptr, nullptr, 1, 1, 1.0f, 2, 64, 2, Device::Gpu),
       "quant: q8_fused_qk_sdpa: head_dim=64 not supported (only 128 and 256 are wired; legacy dequant+SDPA path "
       "handles other dims)"},
      {turbo_k4_fused_qk_sdpa(q, w, s, nullptr, nullptr, nullptr, 1, 1, 1.0f, 2, 128, 0, Device::Gpu),
       "quant: turbo_k4_fused_qk_sdpa: heads_per_kv must be > 0, got 0"},
      {turbo_k3_fused_qk_sdpa(q, w, s, nullptr, nullptr, nullptr, 0, 1, 1.0f, 2, 128, 2, Device::Gpu),
       "quant: turbo_k3_fused_qk_sdpa: b=0, kv_h=1, kv_seq=2 must all be > 0"},
      {iso3_fused_qk_sdpa(q, w, s, nullptr, nullptr, nullptr, 1, 1, 1.0f, 2, 128, 2, Device::Gpu),
       "quant: iso_fused_qk_shim: k_norms is None but iso codec requires per-token L2 norms"},
      {rotor4_fused_qk_sdpa(q, w, s, &s, nullptr, nullptr, 1, 1, 1.0f, 2, 128, 2, Device::Gpu),
       "quant: rotor_fused_qk_shim: k_rotor_table is None but rotor codec requires the static per-(layer, head) rotor "
       "sandwich"},
      {rotor3_fused_qk_sdpa(q, w, s, &s, &s, nullptr, 1, 1, 1.0f, 0, 128, 2, Device::Gpu),
       "quant: rotor_fused_qk_shim: non-positive shape b=1, kv_h=1, kv_seq=0, head_dim=128"},
  };
  for (const Refusal& r : cases) {
    // Stops here if a call unexpectedly succeeded, because the next line reads the error.
    ASSERT_FALSE(r.got);
    EXPECT_EQ(r.got.error().display(), r.text);
  }
}

// A k8v4 cache past the minimum: the first engaged step encodes the prefix, the steps agree with
// the legacy path, 30 query heads over 8 fail, the capacity edge engages and one more declines.
class FusedQkDispatch : public ::testing::Test {
 protected:
  // The switches are global to the process, so TearDown puts them back even after a failed
  // assertion. Tests working with short caches lower the minimum to 0 themselves.
  void SetUp() override {
    ks::set(&ks::KernelSwitches::fused_qk, true);
    ks::set(&ks::KernelSwitches::fused_qk_min, 600);
  }
  void TearDown() override {
    ks::set(&ks::KernelSwitches::fused_qk, false);
    ks::set(&ks::KernelSwitches::fused_qk_min, ks::kFusedQkDefaultMin);
  }
  // The shadow is a second copy of the keys of a cache that keeps its bf16 mirror.
  kvtest::DecodeMirrorFor mirrors_{ks::DecodeMirror::Always};
  // Fills a cache as a prompt would, between enter_prefill and exit_prefill, with 8 KV heads of
  // 128 components. The checks are EXPECT because ASSERT returns without a value and cannot be
  // used in a function that returns a cache.
  static KvCache prefilled(KvQuant quant, int32_t tokens, uint32_t max_seq) {
    KvCache cache = *KvCache::with_quant_max_seq(quant, max_seq);
    cache.enter_prefill();
    const Array k = random_array({1, 8, tokens, 128}, 1), v = random_array({1, 8, tokens, 128}, 2);
    EXPECT_TRUE(cache.update(k, v, Device::Gpu));
    EXPECT_TRUE(cache.exit_prefill(Device::Gpu));
    return cache;
  }
};

TEST_F(FusedQkDispatch, EngagesFromTheMinimumAndMatchesTheLegacyPath) {
  // The rotor type is one that keeps its bf16 keys after a prefill, which the shadow encodes.
  for (KvQuant quant : {KvQuant(Kind::K8V4), KvQuant(Kind::TurboSym4), KvQuant::rotor_k_asym(Kind::RotorK4Asym, 4, 64)}) {
    SCOPED_TRACE(quant.fmt());
    KvCache cache = prefilled(quant, 598, 1024);
    const Array q = random_array({1, 32, 1, 128}, 3), k = random_array({1, 8, 1, 128}, 4);
    const Array v = random_array({1, 8, 1, 128}, 5);
    // 598 + 1 is below 600: declined, nothing changed.
    EXPECT_FALSE(*cache.try_fused_qk_dispatch(q, k, v, nullptr, Device::Gpu, 0.088f));
    EXPECT_EQ(cache.offset(), 598);
    EXPECT_FALSE(cache.fused_qk_shadow());
    EXPECT_FALSE(*cache.try_fused_qk_dispatch(q, k, v, nullptr, Device::Cpu, 0.088f));
    // This token goes in by the ordinary update, so no shadow exists yet. The minimum counts the
    // incoming token: 599 held plus one reaches 600, and the next step has to encode the held
    // prefix as well as its own key.
    ASSERT_TRUE(cache.update(k, v, Device::Gpu));  // 599 held
    auto engaged = cache.try_fused_qk_dispatch(q, k, v, nullptr, Device::Gpu, 0.088f);
    // A result has three outcomes: an error, an empty optional when the step is declined, and an
    // output. The message tells the first two apart.
    ASSERT_TRUE(engaged && engaged->has_value()) << (engaged ? "declined" : engaged.error().display());
    EXPECT_EQ(cache.offset(), 600);
    EXPECT_EQ(cache.fused_qk_shadow()->filled, 600);
    EXPECT_EQ((*engaged)->dtype(), Dtype::Bf16);
    // The same keys attended densely: the packed keys' rounding apart.
    const auto ks = cache.decode_fp16_k()->shape();
    // Cuts the mirror to the 600 positions in use. These are the keys before packing, so the
    // comparison below includes the codec's loss and needs a much wider tolerance than the kernel
    // test.
    const Array dense_k = *cache.decode_fp16_k()->slice({0, 0, 0, 0}, {1, 8, 600, 128}, {1, 1, 1, 1}, Device::Gpu);
    const Array dense_v = *cache.decode_fp16_v()->slice({0, 0, 0, 0}, {1, 8, 600, 128}, {1, 1, 1, 1}, Device::Gpu);
    (void)ks;
    const Array want = *mlx::fast_ops::scaled_dot_product_attention(q, dense_k, dense_v, "", nullptr, 0.088f, Device::Gpu);
    kvtest::expect_close(host(**engaged), host(want), 3e-2f, "fused output");
    // 30 heads over 8 leave 6, which is reported as an error and not as a decline, so a caller
    // does not quietly move on to another path.
    const Array bad_q = random_array({1, 30, 1, 128}, 6);
    EXPECT_EQ(cache.try_fused_qk_dispatch(bad_q, k, v, nullptr, Device::Gpu, 0.088f).error().display(),
              "mlx: fused_qk: n_q_heads=30 not divisible by kv_h=8");
    // A truncation lowers the filled mark.
    ASSERT_TRUE(cache.truncate_to(590));
    // The mark must fall with the offset. If it stayed at 600, positions 590 to 599 would count as
    // encoded, and later tokens written there would be scored against the rolled-back keys.
    EXPECT_EQ(cache.fused_qk_shadow()->filled, 590);
    // A copy starts without a shadow.
    EXPECT_FALSE(cache.try_deep_clone()->fused_qk_shadow());
  }
}

TEST_F(FusedQkDispatch, DeclinesForOtherStepsTypesAndStorages) {
  // With no minimum, the four-token caches below cannot be declined for being short, so each
  // decline comes from the type or the shapes.
  ks::set(&ks::KernelSwitches::fused_qk_min, 0);
  KvCache iso = prefilled(Kind::Iso4Sym, 4, 64);
  const Array q = random_array({1, 8, 1, 128}, 3), k = random_array({1, 8, 1, 128}, 4), v = random_array({1, 8, 1, 128}, 5);
  EXPECT_FALSE(*iso.try_fused_qk_dispatch(q, k, v, nullptr, Device::Gpu, 1.0f));
  KvCache k8 = prefilled(Kind::K8V4, 4, 64);
  // Two deviations from a valid step: a query of two positions, and keys of 64 components where
  // the cache holds 128. The offset check after them shows that neither declined step appended its
  // token.
  const Array q2 = random_array({1, 8, 2, 128}, 6), k64 = random_array({1, 8, 1, 64}, 7);
  EXPECT_FALSE(*k8.try_fused_qk_dispatch(q2, k, v, nullptr, Device::Gpu, 1.0f));
  EXPECT_FALSE(*k8.try_fused_qk_dispatch(q, k64, k64, nullptr, Device::Gpu, 1.0f));
  EXPECT_EQ(k8.offset(), 4);
  KvCache plain = prefilled(Kind::None, 4, 64);
  EXPECT_FALSE(*plain.try_fused_qk_dispatch(q, k, v, nullptr, Device::Gpu, 1.0f));
}

TEST_F(FusedQkDispatch, CapacityEdgeAndTheOverflowWarning) {
  ks::set(&ks::KernelSwitches::fused_qk_min, 0);
  KvCache cache = prefilled(Kind::K8V4, 62, 64);
  // The counts below depend on the capacity being exactly 64: steps from 62 and 63 fit, and one
  // from 64 would need a 65th position.
  ASSERT_EQ(cache.storage().max_seq, 64u);
  const Array q = random_array({1, 8, 1, 128}, 3), k = random_array({1, 8, 1, 128}, 4), v = random_array({1, 8, 1, 128}, 5);
  Warnings w;
  ASSERT_TRUE(*cache.try_fused_qk_dispatch(q, k, v, nullptr, Device::Gpu, 1.0f));
  ASSERT_TRUE(*cache.try_fused_qk_dispatch(q, k, v, nullptr, Device::Gpu, 1.0f));  // prev + 1 = max_seq
  EXPECT_EQ(cache.offset(), 64);
  // Filling the last position is not an overflow and must not warn.
  EXPECT_TRUE(w.events.empty());
  EXPECT_FALSE(*cache.try_fused_qk_dispatch(q, k, v, nullptr, Device::Gpu, 1.0f));
  EXPECT_FALSE(*cache.try_fused_qk_dispatch(q, k, v, nullptr, Device::Gpu, 1.0f));
  EXPECT_EQ(cache.offset(), 64);
  // Once per process: this test binary runs each test in a process of its own.
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(*w.events[0].field("prev_offset"), "64");

  // The cache grows past the shadow it sized: the step declines with nothing changed.
  ASSERT_TRUE(cache.update(k, v, Device::Gpu));
  ASSERT_GT(cache.storage().max_seq, 64u);
  // Taken after the update, so it is already 65 while the shadow still covers 64. The declined
  // step must leave both numbers as they are.
  const int32_t before = cache.offset();
  EXPECT_FALSE(*cache.try_fused_qk_dispatch(q, k, v, nullptr, Device::Gpu, 1.0f));
  EXPECT_EQ(cache.offset(), before);
  EXPECT_EQ(cache.fused_qk_shadow()->filled, 64);
}

// Sends the same step twice through the entry and turns the switch off in between. The second step
// must take the legacy path although the first engaged the fused one, so the switch is consulted
// again on a cache already in use.
TEST_F(FusedQkDispatch, ThroughTheAttentionEntry) {
  ks::set(&ks::KernelSwitches::fused_qk_min, 0);
  KvCache cache = prefilled(Kind::K8V4, 10, 64);
  std::vector<std::string> paths;
  common::ScopedLogSink sink([&](const common::LogEvent& e) {
    if (e.message == "update_and_sdpa") paths.push_back(*e.field("path"));
  });
  const Array q = random_array({1, 8, 1, 128}, 3), k = random_array({1, 8, 1, 128}, 4), v = random_array({1, 8, 1, 128}, 5);
  ASSERT_TRUE(update_and_sdpa(cache, q, k, v, "", nullptr, 1.0f, Device::Gpu));
  ks::set(&ks::KernelSwitches::fused_qk, false);
  ASSERT_TRUE(update_and_sdpa(cache, q, k, v, "", nullptr, 1.0f, Device::Gpu));
  EXPECT_EQ(paths, (std::vector<std::string>{"fused_qk", "legacy"}));
  // Both paths append their token: 10 from the prefill and one from each step.
  EXPECT_EQ(cache.offset(), 12);
}

}  // namespace
