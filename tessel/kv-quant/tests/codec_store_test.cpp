// The codec stores on both paths: round trips within each codec's error, the capacity rule with
// its ceilings and hydrated init, byte counts, deep copies, truncation and every refusal that
// keeps a store as it was.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/seq_layout.h"
#include "tessel/kv-quant/turbo_store.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::from_floats;
using mlx::Array;
using mlx::Dtype;

constexpr int32_t kHeads = 8, kDim = 128;

struct Rows {
  std::vector<float> host;
  Array array;
  Shape4 shape;
  StoreChunk chunk() const { return StoreChunk{host, &array, shape}; }
};

// Seeded Gaussian rows [1, 8, tokens, 128] as f32.
Rows gaussian(int32_t tokens, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(kHeads) * tokens * kDim);
  for (float& x : v) x = dist(rng);
  Array a = from_floats(v, {1, kHeads, tokens, kDim});
  return Rows{std::move(v), std::move(a), {1, kHeads, tokens, kDim}};
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// One row per store configuration: how to make it, whether it has a kernel path, and the least
// cosine of its reconstruction on Gaussian data.
struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<CodecStore>(const Shape4&)> make;
  bool kernel;
  double min_cosine;
};

const std::vector<StoreKind>& store_kinds() {
  static const std::vector<StoreKind> kinds = {
      {"q8", [](const Shape4& s) { return std::make_unique<QuantK>(s); }, true, 0.9998},
      {"turbo4 V", [](const Shape4& s) { return std::make_unique<QuantV>(s, 4, false); }, true, 0.995},
      {"turbo3 V", [](const Shape4& s) { return std::make_unique<QuantV>(s, 3, false); }, false, 0.98},
      {"turbo2 V", [](const Shape4& s) { return std::make_unique<QuantV>(s, 2, false); }, false, 0.90},
      {"tcq3 V", [](const Shape4& s) { return std::make_unique<QuantV>(s, 3, true); }, false, 0.98},
      {"tcq2 V", [](const Shape4& s) { return std::make_unique<QuantV>(s, 2, true); }, false, 0.90},
      {"turbo3 K", [](const Shape4& s) { return std::make_unique<QuantKTurbo3>(s); }, true, 0.98},
      {"turbo4 K", [](const Shape4& s) { return std::make_unique<QuantKTurbo4>(s); }, true, 0.995},
      {"planar4 K", [](const Shape4& s) { return std::make_unique<QuantPlanarK>(s); }, true, 0.995},
      {"planar4 V", [](const Shape4& s) { return std::make_unique<QuantPlanarV>(s, 4); }, true, 0.995},
      {"planar3 V", [](const Shape4& s) { return std::make_unique<QuantPlanarV>(s, 3); }, true, 0.98},
  };
  return kinds;
}

const Shape4 kEmpty = {1, kHeads, 0, kDim};

const GpuRows& gpu_rows(const CodecStore& store) {
  if (const auto* q = dynamic_cast<const QuantK*>(&store)) return q->gpu();
  if (const auto* p = dynamic_cast<const PlanarStore*>(&store)) return p->gpu();
  return dynamic_cast<const TurboStore&>(store).gpu();
}

std::vector<float> decoded(const CodecStore& store, bool use_gpu) {
  auto out = store.dequantize_choice(use_gpu, Dtype::F32);
  EXPECT_TRUE(out) << out.error().display();
  if (!out) return {};
  if (use_gpu) {
    EXPECT_TRUE(out->host.empty());
    return out->array ? kvtest::host(*out->array) : std::vector<float>{};
  }
  EXPECT_FALSE(out->array);
  return out->host;
}

TEST(CodecStores, RoundTripWithinEachCodecsErrorOnBothPaths) {
  for (const StoreKind& kind : store_kinds())
    for (bool gpu : {false, true}) {
      if (gpu && !kind.kernel) continue;
      for (int32_t tokens : {1, 5, 256, 300}) {
        SCOPED_TRACE(std::string(kind.name) + (gpu ? " kernel " : " host ") + std::to_string(tokens));
        auto store = kind.make(kEmpty);
        const Rows rows = gaussian(tokens, 7 + tokens);
        ASSERT_TRUE(store->append(rows.chunk(), gpu, 4096));
        EXPECT_EQ(store->tokens(), tokens);
        const auto back = decoded(*store, gpu);
        ASSERT_EQ(back.size(), rows.host.size());
        EXPECT_GE(cosine(back, rows.host), kind.min_cosine);
      }
    }
}

// Kernel-path capacity: 256-token steps up to each append's ceiling; the store never takes a
// total past its ceiling, and a refused append changes nothing.
TEST(CodecStores, KernelCapacityGrowsInStepsUpToTheCeiling) {
  struct Step {
    int32_t tokens, ceiling, capacity;  // capacity 0: refused
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"256 then 512", {{1, 4096, 256}, {255, 4096, 256}, {1, 4096, 512}}},
      {"a first chunk of 300", {{300, 4096, 512}}},
      {"ceiling 300", {{1, 300, 256}, {299, 300, 300}, {1, 300, 0}}},
      {"ceiling 1000", {{700, 1000, 768}, {100, 1000, 1000}}},
      {"a small ceiling at the first append", {{5, 100, 100}}},
  };
  for (const StoreKind& kind : store_kinds()) {
    if (!kind.kernel) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
      auto store = kind.make(kEmpty);
      int32_t held = 0;
      for (const Step& step : c.steps) {
        const uint64_t bytes_before = store->byte_size();
        auto r = store->append(gaussian(step.tokens, held).chunk(), true, step.ceiling);
        if (step.capacity == 0) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().kind(), Error::Kind::Quant);
          EXPECT_NE(r.error().display().find("would pass the ceiling of " + std::to_string(step.ceiling)),
                    std::string::npos);
          EXPECT_EQ(store->byte_size(), bytes_before);
        } else {
          ASSERT_TRUE(r) << r.error().display();
          held += step.tokens;
        }
        EXPECT_EQ(store->tokens(), held);
        const GpuRows& rows = gpu_rows(*store);
        if (step.capacity != 0) {
          EXPECT_EQ(rows.capacity(), step.capacity);
        }
        // Device bytes count the whole capacity.
        uint64_t per_token = 0;
        for (const auto& f : rows.fields()) per_token += uint64_t(f.per_token) * mlx::dtype_size(f.dtype);
        EXPECT_EQ(store->byte_size(), per_token * uint64_t(rows.capacity()));
      }
    }
  }
}

// A store holding host blocks uploads them at its first kernel-path append, logs it once, and
// decodes the old tokens and the new one alike on either path.
TEST(CodecStores, FirstKernelAppendUploadsHostBlocks) {
  struct Case {
    int32_t host_tokens, capacity;
  };
  for (const StoreKind& kind : store_kinds()) {
    if (!kind.kernel) continue;
    for (const Case& c : {Case{100, 256}, Case{300, 512}}) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(c.host_tokens));
      auto store = kind.make(kEmpty);
      const Rows old_rows = gaussian(c.host_tokens, 3);
      ASSERT_TRUE(store->append(old_rows.chunk(), false, 4096));
      const auto host_decode = decoded(*store, false);
      common::LogCapture capture;
      const Rows step = gaussian(1, 4);
      ASSERT_TRUE(store->append(step.chunk(), true, 4096));
      const auto events = capture.find("hydrated init");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, common::LogLevel::Debug);
      EXPECT_EQ(*events[0].field("prev_seq"), std::to_string(c.host_tokens));
      EXPECT_EQ(*events[0].field("init_cap"), std::to_string(c.capacity));
      const GpuRows& rows = gpu_rows(*store);
      for (const GpuRows::Field& field : rows.fields())
        EXPECT_EQ(*events[0].field(field.count_name), std::to_string(c.host_tokens * field.per_token));
      EXPECT_EQ(rows.capacity(), c.capacity);
      // Head-major [1, 8, T + 1, 128]: the first T rows of each head are the host decode's.
      const auto all = decoded(*store, true);
      const int32_t t = c.host_tokens;
      for (int32_t h = 0; h < kHeads; ++h)
        for (int32_t s = 0; s < t; s += 37)
          for (int32_t d = 0; d < kDim; ++d)
            ASSERT_EQ(all[(size_t(h) * (t + 1) + s) * kDim + d], host_decode[(size_t(h) * t + s) * kDim + d]);
      EXPECT_GE(cosine(std::vector<float>(all.begin() + size_t(t) * kDim, all.begin() + size_t(t + 1) * kDim),
                       std::vector<float>(step.host.begin(), step.host.begin() + kDim)),
                kind.min_cosine);
    }
  }
}

// Once a kernel-path append has put a restored store's host rows into device rows, the store
// holds them once: its bytes are the device rows', and it still decodes every row.
TEST(CodecStores, AnUploadedStoreHoldsItsRowsOnce) {
  for (const StoreKind& kind : store_kinds()) {
    if (!kind.kernel) continue;
    SCOPED_TRACE(kind.name);
    auto store = kind.make(kEmpty);
    const Rows old_rows = gaussian(100, 5);
    ASSERT_TRUE(store->append(old_rows.chunk(), false, 4096));
    const auto host_decode = decoded(*store, false);
    ASSERT_TRUE(store->append(gaussian(1, 6).chunk(), true, 4096));
    ASSERT_TRUE(store->append(gaussian(2, 7).chunk(), true, 4096));
    EXPECT_EQ(store->byte_size(), gpu_rows(*store).bytes());
    const auto all = decoded(*store, true);
    ASSERT_EQ(all.size(), size_t(kHeads) * 103 * kDim);
    for (int32_t h = 0; h < kHeads; ++h)
      for (int32_t s = 0; s < 100; ++s)
        for (int32_t d = 0; d < kDim; ++d)
          ASSERT_EQ(all[(size_t(h) * 103 + s) * kDim + d], host_decode[(size_t(h) * 100 + s) * kDim + d]);
    auto copy = store->try_deep_clone();
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_EQ(decoded(**copy, true), all);
  }
}

// The 2- and 3-bit value stores (trellis-coded or not) written into their device rows by host
// encoding: the rows take the host blocks held before, hold the bytes the host blocks would hold
// (the same stream of groups, so a block written from them reads as before), and later host-path
// appends and truncations follow them; every decode gives the host path's values.
TEST(CodecStores, HostEncodedRowsHoldWhatTheHostBlocksHold) {
  struct Case {
    uint8_t bits;
    bool tcq;
  };
  for (const Case& c : {Case{3, false}, Case{2, false}, Case{3, true}, Case{2, true}}) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.tcq ? "-bit tcq" : "-bit"));
    const Rows prompt = gaussian(300, 11), step = gaussian(1, 12), more = gaussian(2, 13), again = gaussian(1, 14);
    QuantV blocks(kEmpty, c.bits, c.tcq), rows(kEmpty, c.bits, c.tcq);
    for (const Rows* r : {&prompt, &step, &more}) ASSERT_TRUE(blocks.append(r->chunk(), false, 4096));
    ASSERT_TRUE(rows.append(prompt.chunk(), false, 4096));
    common::LogCapture capture;
    ASSERT_TRUE(rows.append_encoded_rows(step.chunk(), 4096));
    EXPECT_EQ(capture.find("hydrated init").size(), 1u);
    ASSERT_TRUE(rows.append(more.chunk(), false, 4096));
    EXPECT_TRUE(rows.gpu().present());
    EXPECT_TRUE(rows.blocks().empty()) << "the rows hold every token, once";
    EXPECT_EQ(rows.tokens(), 303);

    std::vector<uint8_t> codes;
    std::vector<float> scales;
    for (const TurboBlocks& b : blocks.blocks()) {
      codes.insert(codes.end(), b.codes.begin(), b.codes.end());
      scales.insert(scales.end(), b.scales.begin(), b.scales.end());
    }
    auto leading = rows.gpu().leading(303);
    ASSERT_TRUE(leading);
    EXPECT_EQ(std::move((*leading)[0].to_bytes()).value(), codes);
    EXPECT_EQ(kvtest::host((*leading)[1]), scales);
    const auto want = decoded(blocks, false);
    EXPECT_EQ(decoded(rows, false), want);
    EXPECT_EQ(decoded(rows, true), want);

    blocks.truncate_to(150);
    rows.truncate_to(150);
    ASSERT_TRUE(blocks.append(again.chunk(), false, 4096));
    ASSERT_TRUE(rows.append_encoded_rows(again.chunk(), 4096));
    EXPECT_EQ(decoded(rows, false), decoded(blocks, false));
  }
}

// A copy shares nothing writable: appending to the source leaves the copy's tokens, bytes and
// values as they were.
TEST(CodecStores, DeepCopiesAreIndependent) {
  for (const StoreKind& kind : store_kinds())
    for (bool gpu : {false, true}) {
      if (gpu && !kind.kernel) continue;
      SCOPED_TRACE(std::string(kind.name) + (gpu ? " kernel" : " host"));
      auto store = kind.make(kEmpty);
      ASSERT_TRUE(store->append(gaussian(5, 1).chunk(), gpu, 4096));
      auto copy = store->try_deep_clone();
      ASSERT_TRUE(copy);
      const auto before = decoded(**copy, gpu);
      const uint64_t bytes = (*copy)->byte_size();
      EXPECT_EQ(bytes, store->byte_size());
      ASSERT_TRUE(store->append(gaussian(300, 2).chunk(), gpu, 4096));
      store->truncate_to(2);
      EXPECT_EQ((*copy)->tokens(), 5);
      EXPECT_EQ((*copy)->byte_size(), bytes);
      EXPECT_EQ(decoded(**copy, gpu), before);
    }
}

// Truncating and appending again gives what encoding the kept tokens and the new ones gives: the
// host data is cut at the token boundary, and the kernel rows past the count are overwritten.
TEST(CodecStores, TruncateThenAppendFollowsTheKeptTokens) {
  for (const StoreKind& kind : store_kinds())
    for (bool gpu : {false, true}) {
      if (gpu && !kind.kernel) continue;
      SCOPED_TRACE(std::string(kind.name) + (gpu ? " kernel" : " host"));
      const Rows first = gaussian(10, 5), second = gaussian(2, 6);
      auto store = kind.make(kEmpty);
      ASSERT_TRUE(store->append(first.chunk(), gpu, 4096));
      store->truncate_to(6);
      EXPECT_EQ(store->tokens(), 6);
      ASSERT_TRUE(store->append(second.chunk(), gpu, 4096));

      auto fresh = kind.make(kEmpty);
      const Array kept = kvtest::rows(first.array, 0, 6);
      const std::vector<float> kept_host = kvtest::host(kept);
      ASSERT_TRUE(fresh->append(StoreChunk{kept_host, &kept, {1, kHeads, 6, kDim}}, gpu, 4096));
      ASSERT_TRUE(fresh->append(second.chunk(), gpu, 4096));
      EXPECT_EQ(decoded(*store, gpu), decoded(*fresh, gpu));
    }
}

TEST(CodecStores, RefusalsLeaveTheStoreAsItWas) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<CodecStore>()> make;
    Rows rows;
    bool gpu;
    std::string message;
  };
  const auto narrow = [](int32_t tokens) {
    std::vector<float> v(size_t(2) * tokens * 32, 0.5f);
    Array a = from_floats(v, {1, 2, tokens, 32});
    return Rows{std::move(v), std::move(a), {1, 2, tokens, 32}};
  };
  const Case cases[] = {
      {"a q8 row of 64 values", [] { return std::make_unique<QuantK>(Shape4{1, 2, 0, 32}); }, narrow(4), false,
       "quant: QuantK::append: a token's row B*H*D=64 is not a multiple of the codec's group of 128"},
      {"the same on the kernel path", [] { return std::make_unique<QuantK>(Shape4{1, 2, 0, 32}); }, narrow(4), true,
       "quant: QuantK::append: a token's row B*H*D=64 is not a multiple of the codec's group of 128"},
      {"3-bit values on the kernel path", [] { return std::make_unique<QuantV>(kEmpty, 3, false); }, gaussian(2, 1),
       true,
       "quant: QuantV::append: GPU path only supports bits=4 (got bits=3); callers for 2-bit / 3-bit must dispatch "
       "with Device::Cpu"},
      {"rows of another shape", [] { return std::make_unique<QuantKTurbo4>(Shape4{1, 4, 0, kDim}); }, gaussian(2, 1),
       false, "quant: QuantKTurbo4::append: chunk shape [1, 8, 2, 128] does not fit the store's rows [1, 4, 0, 128]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = c.make();
    auto r = store->append(c.rows.chunk(), c.gpu, 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(store->tokens(), 0);
    EXPECT_EQ(store->byte_size(), 0u);
  }
  // A 4-bit kernel store with a 15-entry codebook fails before anything is encoded.
  QuantV calibrated(kEmpty, 4, false);
  calibrated.set_value_codebook(std::vector<float>(15, 0.0f));
  auto r = calibrated.append(gaussian(1, 1).chunk(), true, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "quant: value_codebook.len()=15 must equal 16 for 4-bit GPU dispatch; caller bug");
  EXPECT_EQ(calibrated.tokens(), 0);
}

// Decodes never pad or cut: data holding another token count than the shape is refused.
TEST(CodecStores, DecodesRefuseDataOfAnotherTokenCount) {
  const Rows rows = gaussian(4, 2);
  QuantK source(kEmpty);
  ASSERT_TRUE(source.append(rows.chunk(), false, 4096));
  const QuantK five = QuantK::rebuilt(kEmpty, 5, source.codes(), source.scales());
  auto out = five.dequantize_choice(false, Dtype::F32);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "quant: QuantK::dequantize_choice: the encoded data holds 4 tokens but the shape records 5");
  QuantV values(kEmpty, 4, false);
  ASSERT_TRUE(values.append(rows.chunk(), true, 4096));
  out = values.dequantize_choice(false, Dtype::F32);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "quant: QuantV::dequantize_choice: the encoded data holds 0 tokens but the shape records 4");
  // A kernel-path decode of a store that never appended there finds no arrays.
  QuantKTurbo3 keys(kEmpty);
  ASSERT_TRUE(keys.append(rows.chunk(), false, 4096));
  auto none = keys.dequantize_choice(true, Dtype::Bf16);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->host.empty());
  EXPECT_FALSE(none->array);
}

TEST(SeqLayout, SwapsTheMiddleAxes) {
  std::vector<float> x(2 * 3 * 4 * 5);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i);
  const auto seq = transpose_heads_seq(x, 2, 3, 4, 5);
  EXPECT_EQ(seq[((1 * 4 + 2) * 3 + 1) * 5 + 3], x[((1 * 3 + 1) * 4 + 2) * 5 + 3]);
  EXPECT_EQ(transpose_seq_heads(seq, 2, 4, 3, 5), x);
  EXPECT_EQ(transpose_heads_seq(x, 2, 1, 12, 5), x);
  EXPECT_EQ(transpose_heads_seq(x, 2, 12, 1, 5), x);
  std::vector<float> longer = x;
  longer.push_back(99.0f);
  EXPECT_EQ(transpose_heads_seq(longer, 2, 3, 4, 5), seq) << "extra values at the end are ignored";
}

// A kernel whose build failed reports the same error on every use and is never built again, even
// once an implementation exists.
TEST(CodecKernelSlot, AFailedBuildIsKeptForGood) {
  CodecKernel slot("nowhere_quantize", "tessel_nowhere_quantize", "", "/* body */", {"inp"}, {"out"}, std::nullopt);
  auto first = slot.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Error::Kind::Mlx);
  EXPECT_EQ(first.error().display().rfind("mlx: nowhere_quantize kernel init: MetalKernel::new 'tessel_nowhere_quantize'", 0),
            0u)
      << first.error().display();
  mlx::register_kernel_implementation("tessel_nowhere_quantize",
                                      mlx::KernelImplementation{{"inp"}, {"out"}, [](const mlx::KernelLaunch&) {}});
  auto second = slot.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), first.error().display());
}

}  // namespace
