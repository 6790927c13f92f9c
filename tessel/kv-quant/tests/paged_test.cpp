// Paged KV storage: page allocation with last-in first-out reuse, page writes across page
// boundaries, gathers, truncation, a failed append that leaves the store as it was, and paged
// decode steps that answer exactly what the unpaged stores answer; decoding straight from the
// pages gives the bits that decoding the gathered slabs gives, shows none of the stale rows a
// truncated or reused page holds, and fails on a page that does not fit its list instead of
// reading past it.

#include <gtest/gtest.h>

#include <cstring>

#include "kv_test_util.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/paged.h"
#include "tessel/kv-quant/paged_decode.h"
#include "tessel/kv-quant/planarquant_gpu.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

struct PagedTestPeer {
  static const mlx::Array& page(const PagedStore& store, size_t slab, uint64_t id) {
    return *store.slabs_[slab].page_arrays_[id];
  }
  // Makes page `id` of every slab of the store unwritable (an array of one element).
  static void break_page(PagedStore& store, uint64_t id) {
    for (PageSlab& slab : store.slabs_) slab.page_arrays_[id] = mlx::ops::arith::zeros({1}, slab.dtype_, mlx::Device::Gpu).value();
  }
  // The same for page `id` of slab `slab` alone.
  static void break_page(PagedStore& store, size_t slab, uint64_t id) {
    PageSlab& s = store.slabs_[slab];
    s.page_arrays_[id] = mlx::ops::arith::zeros({1}, s.dtype_, mlx::Device::Gpu).value();
  }
};

}  // namespace tessel::kv_quant

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::random_array;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;
using QK = KvQuant::Kind;

Array u32_array(const std::vector<uint32_t>& v) {
  std::vector<uint8_t> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return Array::from_bytes(bytes, {static_cast<int32_t>(v.size())}, Dtype::U32).value();
}

std::vector<uint32_t> u32s(const Array& a) {
  const auto bytes = a.to_bytes().value();
  std::vector<uint32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// A q8 step of `s` positions of one row of 128 values: 32 code words and one scale each, every
// word of position p holding `first + p`, so gathers show which positions they hold.
std::vector<Array> step_rows(int32_t first, int32_t s) {
  std::vector<uint32_t> codes, scales;
  for (int32_t p = 0; p < s; ++p) {
    codes.insert(codes.end(), 32, static_cast<uint32_t>(first + p));
    scales.push_back(static_cast<uint32_t>(first + p));
  }
  std::vector<Array> out;
  out.push_back(u32_array(codes));
  out.push_back(kvtest::from_floats(std::vector<float>(scales.begin(), scales.end()), {s}));
  return out;
}

Result<void> append(PagedStore& store, int32_t first, int32_t s) {
  return store.append({1, 1, s, 128}, step_rows(first, s), Device::Gpu);
}

// The position each gathered code row holds.
std::vector<uint32_t> positions(const PagedStore& store) {
  const auto g = store.gather(Device::Gpu).value();
  std::vector<uint32_t> out;
  const auto codes = u32s(g[0]);
  for (size_t i = 0; i < codes.size(); i += 32) out.push_back(codes[i]);
  return out;
}

std::vector<uint32_t> iota(uint32_t n) {
  std::vector<uint32_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

TEST(PagedStore, PagesFillInPositionOrder) {
  PagedStore store(PagedCodec::Q8, 32, 4);
  EXPECT_TRUE(positions(store).empty()) << "an empty table gathers nothing";
  ASSERT_TRUE(append(store, 0, 40));
  EXPECT_EQ(store.page_table(), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(store.last_page_fill(), 8);
  EXPECT_EQ(store.total_tokens(), 40);
  EXPECT_EQ(store.shape(), (std::vector<int32_t>{1, 1, 40, 128}));
  EXPECT_EQ(store.slabs()[0].row_width(), 32);
  EXPECT_EQ(store.slabs()[1].row_width(), 1);
  EXPECT_EQ(positions(store), iota(40)) << "page 0 whole, then the first 8 positions of page 1";

  ASSERT_TRUE(append(store, 40, 1));
  EXPECT_EQ(store.last_page_fill(), 9);
  EXPECT_EQ(store.page_table().size(), 2u);
  EXPECT_EQ(store.slabs()[0].next_id(), 2u);

  ASSERT_TRUE(append(store, 41, 23));  // exactly fills page 1
  EXPECT_EQ(store.last_page_fill(), 32);
  EXPECT_EQ(store.page_table().size(), 2u);
  EXPECT_EQ(positions(store), iota(64)) << "both pages whole";
  ASSERT_TRUE(append(store, 64, 1));
  EXPECT_EQ(store.page_table(), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(store.last_page_fill(), 1);
}

TEST(PagedStore, TruncationGivesTrailingPagesBackForReuse) {
  struct Case {
    int32_t n;
    size_t pages;
    std::vector<uint64_t> free_ids;
    int32_t fill;
  };
  const Case cases[] = {{64, 2, {3, 2}, 32}, {65, 3, {3}, 1}, {0, 0, {3, 2, 1, 0}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    PagedStore store(PagedCodec::Q8, 32, 4);
    ASSERT_TRUE(append(store, 0, 100));
    store.truncate_to(c.n);
    EXPECT_EQ(store.page_table().size(), c.pages);
    for (const PageSlab& slab : store.slabs()) EXPECT_EQ(slab.free_ids(), c.free_ids);
    EXPECT_EQ(store.last_page_fill(), c.fill);
    EXPECT_EQ(store.total_tokens(), c.n);
    EXPECT_EQ(store.shape()[2], c.n);
    EXPECT_EQ(positions(store), iota(static_cast<uint32_t>(c.n)));
  }
  // The most recently freed id comes back first and keeps its old rows: only the written
  // position changes.
  PagedStore store(PagedCodec::Q8, 32, 4);
  ASSERT_TRUE(append(store, 0, 64));
  store.truncate_to(32);
  EXPECT_EQ(store.slabs()[0].free_ids(), (std::vector<uint64_t>{1}));
  ASSERT_TRUE(append(store, 900, 1));
  EXPECT_EQ(store.page_table(), (std::vector<uint64_t>{0, 1}));
  const auto page = u32s(PagedTestPeer::page(store, 0, 1));
  EXPECT_EQ(page[0], 900u);
  EXPECT_EQ(page[32], 33u);
  EXPECT_EQ(page[31 * 32], 63u);
}

TEST(PagedStore, AFailedAppendLeavesTheStoreAsItWas) {
  PagedStore store(PagedCodec::Q8, 4, 4);
  ASSERT_TRUE(append(store, 0, 6));  // pages 0 and 1
  store.truncate_to(2);              // page 1 freed
  PagedTestPeer::break_page(store, 1);
  const uint64_t bytes = store.bytes();
  auto r = append(store, 2, 4);  // fills page 0, then page 1 fails
  ASSERT_FALSE(r);
  EXPECT_EQ(store.total_tokens(), 2);
  EXPECT_EQ(store.shape()[2], 2);
  EXPECT_EQ(store.last_page_fill(), 2);
  EXPECT_EQ(store.page_table(), (std::vector<uint64_t>{0}));
  EXPECT_EQ(store.slabs()[0].free_ids(), (std::vector<uint64_t>{1}));
  EXPECT_LE(store.bytes(), bytes);
  EXPECT_EQ(positions(store), iota(2));
  // Inputs that do not hold the step's positions are refused before any page is touched.
  auto short_step = step_rows(2, 3);
  auto refused = store.append({1, 1, 4, 128}, short_step, Device::Gpu);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "quant: paged KV append: encoded array 0 holds 96 elements, the step needs 128");
  EXPECT_EQ(store.total_tokens(), 2);
}

// Paged caches made without the process-wide switch, which other tests in this binary must not
// see turned on.
KvCache paged_cache(QK kind) {
  KvCache cache = std::move(KvCache::with_quant_max_seq(kind, 256)).value();
  KvCacheTestPeer::make_paged(cache);
  return cache;
}

TEST(PagedKvCache, StepsAnswerWhatTheUnpagedStoresAnswer) {
  for (QK kind : {QK::K8V4, QK::K8V8, QK::Planar, QK::Planar3}) {
    SCOPED_TRACE(KvQuant(kind).fmt());
    KvCache paged = paged_cache(kind);
    KvCache plain = std::move(KvCache::with_quant_max_seq(kind, 256)).value();
    for (int32_t step = 0; step < 100; ++step) {
      const int32_t s = step == 0 ? 5 : 1;
      const Array k = random_array({1, 2, s, 64}, 10 + step), v = random_array({1, 2, s, 64}, 500 + step);
      auto a = paged.update(k, v, Device::Gpu);
      auto b = plain.update(k, v, Device::Gpu);
      ASSERT_TRUE(a) << a.error().display();
      ASSERT_TRUE(b) << b.error().display();
      ASSERT_EQ(a->first.dtype(), b->first.dtype());
      ASSERT_EQ(a->second.dtype(), b->second.dtype());
      ASSERT_EQ(kvtest::host(a->first), kvtest::host(b->first)) << step;
      ASSERT_EQ(kvtest::host(a->second), kvtest::host(b->second)) << step;
    }
    const auto& storage = paged.storage();
    ASSERT_TRUE(storage.paged_k && storage.paged_v);
    EXPECT_EQ(storage.paged_k->total_tokens(), 104);
    EXPECT_EQ(storage.paged_k->page_table().size(), 4u);  // pages of 32
    EXPECT_EQ(paged.resident_bytes(), storage.paged_k->bytes() + storage.paged_v->bytes());
    EXPECT_EQ(storage.paged_k->bytes(), 4u * 32 * (32 + 1) * 4);
    // A copy starts without pages; truncation gives pages back.
    auto copy = paged.try_deep_clone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->storage().kind, StorageKind::Paged);
    EXPECT_FALSE(copy->storage().paged_k);
    EXPECT_FALSE(copy->storage().paged_v);
    ASSERT_TRUE(paged.truncate_to(40));
    EXPECT_EQ(storage.paged_k->page_table().size(), 2u);
    EXPECT_EQ(storage.paged_v->total_tokens(), 40);
  }
}

TEST(PagedKvCache, EachSidePagesItsOwnRows) {
  KvCache cache = paged_cache(QK::K8V8);
  const Array k = random_array({1, 2, 3, 128}, 1), v = random_array({1, 2, 3, 64}, 2);
  auto kv = cache.update(k, v, Device::Gpu);
  ASSERT_TRUE(kv) << kv.error().display();
  EXPECT_EQ(kv->first.shape(), (std::vector<int32_t>{1, 2, 3, 128}));
  EXPECT_EQ(kv->second.shape(), (std::vector<int32_t>{1, 2, 3, 64}));
  EXPECT_EQ(cache.storage().paged_v->slabs()[0].row_width(), 2 * 64 / 4);
}

TEST(PagedKvCache, TheMirrorOrTheCpuTakesTheStep) {
  const Array k = random_array({1, 2, 2, 64}, 1);
  KvCache on_cpu = paged_cache(QK::Planar);
  auto r = on_cpu.update(k, k, Device::Cpu);
  ASSERT_TRUE(r);
  EXPECT_FALSE(on_cpu.storage().paged_k);
  EXPECT_TRUE(on_cpu.decode_fp16_k());
  EXPECT_EQ(kvtest::host(r->first), kvtest::host(k));

  KvCache prefilled = paged_cache(QK::K8V4);
  prefilled.enter_prefill();
  ASSERT_TRUE(prefilled.update(k, k, Device::Gpu));
  ASSERT_TRUE(prefilled.exit_prefill(Device::Gpu));
  ASSERT_TRUE(prefilled.update(k, k, Device::Gpu));
  EXPECT_FALSE(prefilled.storage().paged_k);
  EXPECT_EQ(prefilled.offset(), 4);
}

// Heads and head dimension per codec: q8 rows hold two groups of 128, turbo and planar rows four
// groups of 32.
std::array<int32_t, 4> step_shape(PagedCodec codec, int32_t s) {
  return codec == PagedCodec::Q8 ? std::array<int32_t, 4>{1, 2, s, 128} : std::array<int32_t, 4>{1, 2, s, 64};
}

std::vector<Array> encode(PagedCodec codec, int32_t s, uint32_t seed) {
  const auto shape = step_shape(codec, s);
  const Array rows = kvtest::from_floats(kvtest::gaussian(static_cast<size_t>(s) * shape[1] * shape[3], seed),
                                         {s * shape[1] * shape[3]});
  std::vector<Array> out;
  if (codec == PagedCodec::Q8 || codec == PagedCodec::Turbo4) {
    auto [codes, scales] = codec == PagedCodec::Q8 ? q8_quantize_gpu(rows).value() : turbo_quantize_v4_gpu(rows).value();
    out.push_back(std::move(codes));
    out.push_back(std::move(scales));
    return out;
  }
  PlanarGpuCodes c = codec == PagedCodec::Planar4 ? planar_quantize_v4_gpu(rows).value() : planar_quantize_v3_gpu(rows).value();
  out.push_back(std::move(c.codes));
  out.push_back(std::move(c.scales));
  out.push_back(std::move(c.rotations));
  return out;
}

Result<void> append_encoded(PagedStore& store, int32_t s, uint32_t seed) {
  return store.append(step_shape(store.codec(), s), encode(store.codec(), s, seed), Device::Gpu);
}

// What the codec's decode of the gathered slabs gives, sequence-major, in `dtype`.
Array gathered_decode(const PagedStore& store, Dtype dtype) {
  const auto g = store.gather(Device::Gpu).value();
  const auto& s = store.shape();
  const std::array<int32_t, 4> seq = {s[0], store.total_tokens(), s[1], s[3]};
  switch (store.codec()) {
    case PagedCodec::Q8: return q8_dequantize_gpu(g[0], g[1], seq, dtype).value();
    case PagedCodec::Turbo4: return turbo_dequantize_v4_gpu(g[0], g[1], seq, dtype).value();
    case PagedCodec::Planar4:
    case PagedCodec::Planar3: break;
  }
  const Array f32 = store.codec() == PagedCodec::Planar4 ? planar_dequantize_v4_gpu(g[0], g[1], g[2], seq).value()
                                                          : planar_dequantize_v3_gpu(g[0], g[1], g[2], seq).value();
  return dtype == Dtype::F32 ? f32.try_clone().value() : f32.astype(dtype, Device::Gpu).value();
}

void expect_same_bits(const PagedStore& store, Dtype dtype) {
  SCOPED_TRACE(store.total_tokens());
  auto paged = paged_dequantize_gpu(store, dtype);
  ASSERT_TRUE(paged) << paged.error().display();
  const Array want = gathered_decode(store, dtype);
  EXPECT_EQ(paged->dtype(), dtype);
  EXPECT_EQ(paged->shape(), want.shape());
  EXPECT_EQ(paged->to_bytes().value(), want.to_bytes().value());
}

TEST(PagedDecode, EqualsTheDecodeOfTheGatheredSlabs) {
  for (PagedCodec codec : {PagedCodec::Q8, PagedCodec::Turbo4, PagedCodec::Planar4, PagedCodec::Planar3}) {
    for (int32_t page_tokens : {1, 3, 32}) {
      for (Dtype dtype : {Dtype::F32, Dtype::Bf16, Dtype::F16}) {
        SCOPED_TRACE(testing::Message() << "codec " << int(codec) << " pages of " << page_tokens << " dtype "
                                        << mlx::dtype_debug_name(dtype));
        PagedStore store(codec, page_tokens, 8);
        ASSERT_TRUE(append_encoded(store, 5, 1));
        expect_same_bits(store, dtype);
        for (int32_t step = 0; step < 4; ++step) ASSERT_TRUE(append_encoded(store, 1 + 3 * step, 10 + step));
        expect_same_bits(store, dtype);  // 27 positions
        // Truncation keeps a page that holds stale rows past the count; reused pages keep theirs
        // too. None of them may show.
        store.truncate_to(13);
        expect_same_bits(store, dtype);
        ASSERT_TRUE(append_encoded(store, 2, 50));
        expect_same_bits(store, dtype);
      }
    }
  }
}

TEST(PagedDecode, EmptyAndUnwrittenStores) {
  PagedStore unwritten(PagedCodec::Q8, 32, 4);
  auto none = paged_dequantize_gpu(unwritten, Dtype::Bf16);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "quant: paged_dequantize_gpu: the store holds no rows yet");

  PagedStore store(PagedCodec::Turbo4, 32, 4);
  ASSERT_TRUE(append_encoded(store, 40, 3));
  store.truncate_to(0);
  auto empty = paged_dequantize_gpu(store, Dtype::Bf16);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->shape(), (std::vector<int32_t>{1, 0, 2, 64}));
  EXPECT_EQ(empty->dtype(), Dtype::Bf16);
}

TEST(PagedDecode, APageThatDoesNotFitItsListFailsTheDecode) {
  struct Case {
    PagedCodec codec;
    size_t slab;
    uint64_t page;
  };
  for (const Case& c : {Case{PagedCodec::Q8, 0, 1}, Case{PagedCodec::Turbo4, 1, 0}, Case{PagedCodec::Planar4, 2, 2}}) {
    SCOPED_TRACE(int(c.codec));
    PagedStore store(c.codec, 4, 4);
    ASSERT_TRUE(append_encoded(store, 10, 7));
    PagedTestPeer::break_page(store, c.slab, c.page);
    auto r = paged_dequantize_gpu(store, Dtype::F32);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.error().text()).find("has the wrong type or size"), std::string::npos)
        << r.error().display();
  }
}

}  // namespace
