// Runtime-level behaviour the binding relies on but cannot observe directly: in-place slice
// updates of single-owner buffers, status and handler reporting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/cpu-runtime/tcr-host.h"
#include "tessel/cpu-runtime/tcr-ops.h"
#include "tessel/cpu-runtime/tcr.h"

namespace tcr = tessel::tcr;

namespace {

thread_local std::string t_last;
void capture(const char* msg, void*) { t_last = msg; }

struct Handler {
  Handler() { tcr::set_error_handler(capture, nullptr, nullptr); }
};

tcr::array f32(std::vector<float> v, std::vector<int> shape) {
  return tcr::array_new_data(v.data(), shape.data(), int(shape.size()), tcr::float32);
}

std::vector<float> read(tcr::array a) {
  EXPECT_EQ(tcr::array_eval(a), 0);
  const float* p = reinterpret_cast<const float*>(tcr::array_data_uint8(a));
  return std::vector<float>(p, p + tcr::array_size(a));
}

// Host writes: into the array's own buffer while one handle holds it; into a private copy once a
// second handle shares it, which keeps what it held; a strided view comes back contiguous.
TEST(RuntimeHostWrites, WriteInPlaceOnlyWhereNothingSharesTheBuffer) {
  Handler h;
  tcr::array a = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  const uint8_t* own = tcr::array_data_uint8(a);
  uint8_t* p = tcr::array_writable_data(&a);
  ASSERT_EQ(p, own);
  reinterpret_cast<float*>(p)[1] = 20;
  EXPECT_EQ(read(a), (std::vector<float>{1, 20, 3, 4, 5, 6}));

  tcr::array shared = tcr::array_new();
  ASSERT_EQ(tcr::array_set(&shared, a), 0);
  p = tcr::array_writable_data(&a);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, own);
  reinterpret_cast<float*>(p)[0] = 10;
  EXPECT_EQ(read(a), (std::vector<float>{10, 20, 3, 4, 5, 6}));
  EXPECT_EQ(read(shared), (std::vector<float>{1, 20, 3, 4, 5, 6}));

  tcr::stream s = tcr::default_gpu_stream_new();
  tcr::array view = tcr::array_new();
  int axes[2] = {1, 0};
  ASSERT_EQ(tcr::transpose_axes(&view, shared, axes, 2, s), 0);
  p = tcr::array_writable_data(&view);
  ASSERT_NE(p, nullptr);
  const float* t = reinterpret_cast<const float*>(p);
  EXPECT_EQ((std::vector<float>(t, t + 6)), (std::vector<float>{1, 4, 20, 5, 3, 6}));
  EXPECT_EQ(tcr::array_writable_data(nullptr), nullptr);
  for (tcr::array x : {a, shared, view}) tcr::array_free(x);
  tcr::stream_free(s);
}

// Appends one row per step like a KV cache: cache = slice_update(cache, row); drop old; eval.
TEST(RuntimeSliceUpdate, SingleOwnerBufferIsUpdatedInPlace) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  int shape[2] = {64, 4};
  tcr::array cache = tcr::array_new();
  ASSERT_EQ(tcr::zeros(&cache, shape, 2, tcr::float32, s), 0);
  const uint8_t* first = tcr::array_data_uint8(cache);
  for (int step = 0; step < 64; ++step) {
    tcr::array row = f32({float(step), 1, 2, 3}, {1, 4});
    int start[2] = {step, 0}, stop[2] = {step + 1, 4}, strides[2] = {1, 1};
    tcr::array next = tcr::array_new();
    ASSERT_EQ(tcr::slice_update(&next, cache, row, start, 2, stop, 2, strides, 2, s), 0);
    tcr::array_free(row);
    tcr::array_free(cache);
    cache = next;
    ASSERT_EQ(tcr::array_eval(cache), 0);
    ASSERT_EQ(tcr::array_data_uint8(cache), first) << "step " << step << " copied the buffer";
  }
  auto v = read(cache);
  EXPECT_EQ(v[63 * 4], 63.0f);
  EXPECT_EQ(v[5 * 4 + 3], 3.0f);
  tcr::array_free(cache);
  tcr::stream_free(s);
}

TEST(RuntimeSliceUpdate, SharedSourceIsCopiedAndStaysUnchanged) {
  Handler h;
  tcr::stream s = tcr::default_cpu_stream_new();
  tcr::array base = f32({1, 2, 3, 4}, {4});
  tcr::array upd = f32({9}, {1});
  int start[1] = {1}, stop[1] = {2}, strides[1] = {1};
  tcr::array out = tcr::array_new();
  ASSERT_EQ(tcr::slice_update(&out, base, upd, start, 1, stop, 1, strides, 1, s), 0);
  EXPECT_EQ(read(out), (std::vector<float>{1, 9, 3, 4}));
  EXPECT_EQ(read(base), (std::vector<float>{1, 2, 3, 4}));
  for (auto a : {base, upd, out}) tcr::array_free(a);
  tcr::stream_free(s);
}

// A prompt splicing many embeddings chains one unevaluated update over another; evaluating or
// dropping a long chain must not take a stack frame per link.
tcr::array chained_updates(tcr::stream s, int links, int rows) {
  int shape[2] = {rows, 2};
  tcr::array cur = tcr::array_new();
  EXPECT_EQ(tcr::zeros(&cur, shape, 2, tcr::float32, s), 0);
  for (int i = 0; i < links; ++i) {
    tcr::array row = f32({float(i), float(i % 7)}, {1, 2});
    int start[2] = {i % rows, 0}, stop[2] = {i % rows + 1, 2}, strides[2] = {1, 1};
    tcr::array next = tcr::array_new();
    EXPECT_EQ(tcr::slice_update(&next, cur, row, start, 2, stop, 2, strides, 2, s), 0);
    tcr::array_free(row);
    tcr::array_free(cur);
    cur = next;
  }
  return cur;
}

TEST(RuntimeSliceUpdate, LongChainOfPendingUpdatesEvaluatesWithoutDeepRecursion) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  const int links = 300000, rows = 1000;
  tcr::array out = chained_updates(s, links, rows);
  auto v = read(out);
  ASSERT_EQ(v.size(), size_t(rows * 2));
  // The last write to row r came from link links - rows + r.
  for (int r : {0, 1, 499, 999}) {
    const int i = links - rows + r;
    EXPECT_EQ(v[r * 2], float(i)) << "row " << r;
    EXPECT_EQ(v[r * 2 + 1], float(i % 7)) << "row " << r;
  }
  tcr::array_free(out);
  tcr::stream_free(s);
}

TEST(RuntimeSliceUpdate, LongChainOfPendingUpdatesIsFreedWithoutEvaluation) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  tcr::array out = chained_updates(s, 300000, 16);
  tcr::array_free(out);
  tcr::array again = chained_updates(s, 3, 16);
  EXPECT_EQ(read(again)[2 * 2], 2.0f);
  tcr::array_free(again);
  tcr::stream_free(s);
}

TEST(RuntimeErrors, FailureReturnsStatusAndCallsHandlerOnThisThread) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  tcr::array a = f32({1, 2, 3}, {3});
  tcr::array b = f32({1, 2}, {2});
  tcr::array out = tcr::array_new();
  t_last.clear();
  EXPECT_NE(tcr::add(&out, a, b, s), 0);
  EXPECT_EQ(t_last, "[add] Shapes (3) and (2) cannot be broadcast.");
  EXPECT_EQ(out.ctx, nullptr);
  for (auto x : {a, b}) tcr::array_free(x);
  tcr::stream_free(s);
}

TEST(RuntimeErrors, HugeAllocationFailsWithFailedToAllocate) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  int shape[3] = {1 << 30, 1 << 30, 16};
  tcr::array out = tcr::array_new();
  t_last.clear();
  EXPECT_NE(tcr::zeros(&out, shape, 3, tcr::float32, s), 0);
  EXPECT_NE(t_last.find("failed to allocate"), std::string::npos) << t_last;
  tcr::stream_free(s);
}

// Buffers of 2 MB and more are mapped on their own, on a 2 MB boundary (where huge pages can
// back them), zero-filled ones too; they must hold their data (or only zeros) and come back
// whole, from the block cache or unmapped.
TEST(RuntimeBuffers, LargeBuffersStartOnHugePageBoundaryAndKeepTheirBytes) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  constexpr size_t kHuge = size_t(2) << 20;
  for (size_t limit : {size_t(0), size_t(1) << 30}) {  // freed blocks unmapped, then reused
    size_t previous = 0;
    ASSERT_EQ(tcr::set_cache_limit(&previous, limit), 0);
    for (int round = 0; round < 2; ++round)
      for (int n : {int(kHuge), int(kHuge) + 4099, int(3 * kHuge) - 1, int(kHuge) - 64}) {
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + size_t(n) + size_t(round));
        tcr::array a = tcr::array_new_data(bytes.data(), &n, 1, tcr::uint8);
        ASSERT_EQ(tcr::array_eval(a), 0);
        const uint8_t* p = tcr::array_data_uint8(a);
        if (size_t(n) >= kHuge) {
          EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u) << n;
        }
        EXPECT_EQ(std::memcmp(p, bytes.data(), bytes.size()), 0) << n;
        tcr::array_free(a);
        tcr::array z = tcr::array_new();
        ASSERT_EQ(tcr::zeros(&z, &n, 1, tcr::uint8, s), 0);
        const uint8_t* zp = tcr::array_data_uint8(z);
        if (size_t(n) >= kHuge) {
          EXPECT_EQ(reinterpret_cast<uintptr_t>(zp) % kHuge, 0u) << n;
        }
        EXPECT_EQ(std::count(zp, zp + n, uint8_t(0)), n) << n;
        tcr::array_free(z);
      }
    ASSERT_EQ(tcr::set_cache_limit(&previous, previous), 0);
  }
  tcr::stream_free(s);
}

// Small buffers come back through per-size lists: a reused block must start on a cache line,
// hold exactly what the new array was given, and read as zeros when zeros are asked for, whatever
// the array that used it before left there.
TEST(RuntimeBuffers, ReusedSmallBlocksAreAlignedAndHoldOnlyTheirOwnBytes) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  ASSERT_EQ(tcr::clear_cache(), 0);
  const int sizes[] = {1, 63, 64, 65, 1000, 2048, 4097, 8192, 12288, 16383, 16384, 16385};
  for (int round = 0; round < 3; ++round) {
    std::vector<tcr::array> held;
    for (int n : sizes) {
      std::vector<uint8_t> bytes(static_cast<size_t>(n));
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xA5 ^ (i * 7 + size_t(n) + size_t(round)));
      tcr::array a = tcr::array_new_data(bytes.data(), &n, 1, tcr::uint8);
      const uint8_t* p = tcr::array_data_uint8(a);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << n;
      EXPECT_EQ(std::memcmp(p, bytes.data(), bytes.size()), 0) << n;
      held.push_back(a);
    }
    // Every block above goes back dirty; zero-filled arrays of the same sizes take them again.
    for (tcr::array a : held) tcr::array_free(a);
    if (round == 1) {
      size_t cached = 0;
      ASSERT_EQ(tcr::get_cache_memory(&cached), 0);
      EXPECT_GT(cached, 0u);
    }
    for (int n : sizes) {
      tcr::array z = tcr::array_new();
      ASSERT_EQ(tcr::zeros(&z, &n, 1, tcr::uint8, s), 0);
      const uint8_t* p = tcr::array_data_uint8(z);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << n;
      EXPECT_EQ(std::count(p, p + n, uint8_t(0)), n) << n;
      tcr::array_free(z);
    }
  }
  ASSERT_EQ(tcr::clear_cache(), 0);
  size_t cached = 1;
  ASSERT_EQ(tcr::get_cache_memory(&cached), 0);
  EXPECT_EQ(cached, 0u);
  tcr::stream_free(s);
}

// Long rows split over the pool and scanned eight at a time: the first of equal maxima wins,
// a NaN wins over everything (the first NaN), and every element type agrees with a plain scan,
// a row at a time and with all the rows in one call.
TEST(RuntimeArgmax, LongRowsKeepFirstMaximumAndNaNRules) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  const int n = 151936;
  struct Case {
    const char* what;
    std::vector<std::pair<int, float>> set;  // (position, value) over a row of small values
    int want;
  };
  const Case cases[] = {
      {"late maximum", {{150000, 9.0f}}, 150000},
      {"first of tied maxima across parts", {{20000, 9.0f}, {40000, 9.0f}, {150000, 9.0f}}, 20000},
      {"tie inside one vector block", {{16389, 5.0f}, {16387, 5.0f}}, 16387},
      // Eight apart, so one vector lane sees both: the lane keeps its first.
      {"tie in one lane", {{16398, 5.0f}, {16390, 5.0f}}, 16390},
      {"tie in one lane of the first part", {{17, 7.0f}, {9, 7.0f}, {1009, 7.0f}}, 9},
      {"first NaN wins", {{70000, 9.0f}, {90000, NAN}, {100000, NAN}}, 90000},
      {"last element", {{n - 1, 3.0f}}, n - 1},
      {"all equal", {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> row(n, 0.5f);
    for (auto [at, v] : c.set) row[size_t(at)] = v;
    for (int code : {tcr::float32, tcr::bfloat16, tcr::float16}) {
      tcr::array f = f32(row, {1, n});
      tcr::array a = tcr::array_new();
      ASSERT_EQ(tcr::astype(&a, f, code, s), 0);
      tcr::array out = tcr::array_new();
      ASSERT_EQ(tcr::argmax_axis(&out, a, -1, false, s), 0);
      ASSERT_EQ(tcr::array_eval(out), 0);
      uint32_t got = 0;
      std::memcpy(&got, tcr::array_data_uint8(out), 4);
      EXPECT_EQ(int(got), c.want) << c.what << " (type code " << code << ")";
      for (auto x : {f, a, out}) tcr::array_free(x);
    }
  }
  // Every case as one row of a single call (a verify pass's rows): each row keeps its own answer.
  const int rows = int(std::size(cases));
  std::vector<float> all(size_t(rows) * n, 0.5f);
  for (int r = 0; r < rows; ++r)
    for (auto [at, v] : cases[r].set) all[size_t(r) * n + size_t(at)] = v;
  for (int code : {tcr::float32, tcr::bfloat16, tcr::float16}) {
    tcr::array f = f32(all, {rows, n});
    tcr::array a = tcr::array_new();
    ASSERT_EQ(tcr::astype(&a, f, code, s), 0);
    tcr::array out = tcr::array_new();
    ASSERT_EQ(tcr::argmax_axis(&out, a, -1, false, s), 0);
    ASSERT_EQ(tcr::array_eval(out), 0);
    std::vector<uint32_t> got(static_cast<size_t>(rows));
    std::memcpy(got.data(), tcr::array_data_uint8(out), 4 * size_t(rows));
    for (int r = 0; r < rows; ++r)
      EXPECT_EQ(int(got[size_t(r)]), cases[r].want) << cases[r].what << " as row " << r << " (type code " << code << ")";
    for (auto x : {f, a, out}) tcr::array_free(x);
  }
  tcr::stream_free(s);
}

// bf16 rounding of long runs (vector loop and tail) against the scalar rule for every kind of
// value: ties to even, carries into the exponent, overflow to infinity, NaNs kept quiet with their
// sign, subnormals; and the way back is exact.
TEST(RuntimeConvert, Bf16RoundingMatchesTheScalarRule) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  const uint32_t special[] = {0x00000000u, 0x80000000u, 0x3f808000u, 0x3f818000u, 0x3f80ffffu, 0x3f7fffffu,
                              0x7f7fffffu, 0xff7fffffu, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00001u,
                              0x7f800001u, 0xff800001u, 0x00000001u, 0x807fffffu, 0x00008000u, 0x00018000u};
  std::vector<uint32_t> bits(special, special + std::size(special));
  uint32_t x = 12345u;
  while (bits.size() < 4099) {  // not a multiple of the vector width
    x = x * 1664525u + 1013904223u;
    bits.push_back(x);
  }
  std::vector<float> values(bits.size());
  std::memcpy(values.data(), bits.data(), bits.size() * 4);
  tcr::array f = f32(values, {int(values.size())});
  tcr::array b = tcr::array_new(), back = tcr::array_new();
  ASSERT_EQ(tcr::astype(&b, f, tcr::bfloat16, s), 0);
  ASSERT_EQ(tcr::astype(&back, b, tcr::float32, s), 0);
  ASSERT_EQ(tcr::array_eval(back), 0);
  const uint16_t* half = reinterpret_cast<const uint16_t*>(tcr::array_data_uint8(b));
  const uint32_t* wide = reinterpret_cast<const uint32_t*>(tcr::array_data_uint8(back));
  for (size_t i = 0; i < bits.size(); ++i) {
    uint32_t u = bits[i];
    uint16_t want = (u & 0x7fffffffu) > 0x7f800000u ? uint16_t((u >> 16) | 0x40)
                                                    : uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
    ASSERT_EQ(half[i], want) << "value bits " << std::hex << u;
    ASSERT_EQ(wide[i], uint32_t(want) << 16) << "value bits " << std::hex << u;
  }
  for (auto a : {f, b, back}) tcr::array_free(a);
  tcr::stream_free(s);
}

// Arrays with more axes than shapes keep inline: views, broadcasting and reductions still see
// every axis.
TEST(RuntimeShapes, ArraysOfManyDimensions) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  std::vector<float> v(256);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  tcr::array a = f32(v, {256});
  int eight[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  tcr::array r = tcr::array_new(), t = tcr::array_new(), e = tcr::array_new(), sum = tcr::array_new();
  ASSERT_EQ(tcr::reshape(&r, a, eight, 8, s), 0);
  int reverse[8] = {7, 6, 5, 4, 3, 2, 1, 0};
  ASSERT_EQ(tcr::transpose_axes(&t, r, reverse, 8, s), 0);  // element (i0..i7) moves to (i7..i0)
  ASSERT_EQ(tcr::expand_dims(&e, t, 3, s), 0);
  ASSERT_EQ(tcr::array_ndim(e), 9u);
  ASSERT_EQ(tcr::add(&sum, e, r, s), 0);  // [2,2,2,1,2,2,2,2,2] + [2,...] broadcasts to nine axes
  ASSERT_EQ(tcr::array_ndim(sum), 9u);
  auto got = read(sum);
  ASSERT_EQ(got.size(), 512u);
  // Output index bits o0 (256s) .. o8 (1s): r gives o1..o8 read as one number; t gives the
  // same axes reversed, with e's broadcast axis (o3) left out.
  for (int idx = 0; idx < 512; ++idx) {
    auto o = [&](int k) { return (idx >> (8 - k)) & 1; };
    const int tv = o(0) + 2 * o(1) + 4 * o(2) + 8 * o(4) + 16 * o(5) + 32 * o(6) + 64 * o(7) + 128 * o(8);
    ASSERT_EQ(got[size_t(idx)], float(tv + idx % 256)) << idx;
  }
  for (auto x : {a, r, t, e, sum}) tcr::array_free(x);
  tcr::stream_free(s);
}

// Large zero-filled arrays come from fresh pages, never from a reused block that held values.
TEST(RuntimeMemory, LargeZerosAreZeroAfterBlocksAreReused) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  int shape[2] = {1024, 1024};  // 4 MiB of f32
  for (int round = 0; round < 3; ++round) {
    tcr::array z = tcr::array_new();
    ASSERT_EQ(tcr::zeros(&z, shape, 2, tcr::float32, s), 0);
    auto v = read(z);
    ASSERT_EQ(v.size(), size_t(1024 * 1024));
    for (size_t i = 0; i < v.size(); i += 997) ASSERT_EQ(v[i], 0.0f) << "round " << round << " at " << i;
    ASSERT_EQ(v.back(), 0.0f);
    tcr::array_free(z);
    // A non-zero array of the same size may take the freed block from the cache.
    tcr::array filled = f32(std::vector<float>(1024 * 1024, 7.0f), {1024, 1024});
    tcr::array_free(filled);
  }
  tcr::stream_free(s);
}

// A large zero-filled array (a KV buffer for a whole context) is given back when it goes: kept
// in the block cache, where no zero-filled request takes it, one per generation would pile up.
TEST(RuntimeMemory, FreedLargeZerosAreNotKeptInTheCache) {
  Handler h;
  tcr::stream s = tcr::default_gpu_stream_new();
  ASSERT_EQ(tcr::clear_cache(), 0);
  size_t before = 0;
  ASSERT_EQ(tcr::get_cache_memory(&before), 0);
  int shape[2] = {2048, 1024};  // 8 MiB of f32
  for (int round = 0; round < 4; ++round) {
    tcr::array z = tcr::array_new();
    ASSERT_EQ(tcr::zeros(&z, shape, 2, tcr::float32, s), 0);
    ASSERT_EQ(tcr::array_eval(z), 0);
    tcr::array_free(z);
  }
  size_t after = 0;
  ASSERT_EQ(tcr::get_cache_memory(&after), 0);
  EXPECT_EQ(after, before);
  tcr::stream_free(s);
}

}  // namespace
