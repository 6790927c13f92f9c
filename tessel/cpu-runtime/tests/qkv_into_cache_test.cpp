// The stacked q/k/v product writing its keys and values straight into a KV cache's rows: the
// rows it writes must hold exactly what the product followed by an append (converted to the
// cache's type) would put there, every other row of the cache must keep its bits, and the
// cache buffer is written in place only when nobody else can see it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "tcr-api-internal.h"
#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-quant.h"
#include "tcr-tensor.h"
#include "tensor_bits.h"
#include "tessel/cpu-runtime/tcr-ops.h"
#include "tessel/cpu-runtime/tcr.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::expect_same_bits;
using tensor_bits::random_tensor;

// A stacked affine 4-bit q/k/v weight with norm weights, and the plain product's heads.
struct QkvWeights {
  // K is the width of x's rows and D the width of one head; the constructor divides K by 8 and by
  // 64, so K has to be a multiple of 64 for the shapes to cover a whole row.
  int64_t q_heads, kv_heads, D, K;
  Tensor w, scales, biases, wq, wk;
  QFormat fmt{QKind::Affine, 4, 64};

  // The weight stacks one block of d rows per query head and per KV head's key and value: 16 query
  // and 8 KV heads of 128 give (16 + 2 * 8) * 128 = 4096 rows. At 4 bits a 32-bit word holds eight
  // codes, hence k / 8 words a row.
  QkvWeights(int64_t q, int64_t kv, int64_t d, int64_t k, std::mt19937& rng) : q_heads(q), kv_heads(kv), D(d), K(k) {
    const int64_t N = (q + 2 * kv) * d;
    w = new_tensor(DT::U32, {N, k / 8});
    // Any 32-bit pattern is eight valid 4-bit codes, so raw draws serve as a weight without
    // quantizing one.
    for (int64_t i = 0; i < w.size(); ++i) w.ptr<uint32_t>()[i] = uint32_t(rng());
    scales = random_tensor(DT::BF16, {N, k / 64}, rng, 0.01f, 0.03f);
    biases = random_tensor(DT::BF16, {N, k / 64}, rng, -0.2f, 0.0f);
    wq = random_tensor(DT::BF16, {d}, rng, 0.5f, 1.5f);
    wk = random_tensor(DT::BF16, {d}, rng, 0.5f, 1.5f);
  }

  // The heads through the stacked product's job, or (dense) qkv_heads of the product's output.
  std::array<Tensor, 3> heads(const Tensor& x, int offset, const KvRows* into = nullptr, bool dense = false) const {
    // The two-step path hands `into` to qkv_heads, so the dense cases exercise that function's own
    // writing into the cache.
    if (dense)
      return qkv_heads(quantized_matmul(x, w, scales, &biases, true, fmt), q_heads, kv_heads, D, &wq, &wk, 1e-6f,
                       int(D), false, 10000.0f, 1.0f, offset, nullptr, into);
    return quantized_qkv_heads(x, w, scales, &biases, fmt, q_heads, kv_heads, D, &wq, &wk, 1e-6f, int(D), false,
                               10000.0f, 1.0f, offset, nullptr, into);
  }
};

// Rows [position, position + L) of a cache [B, H, capacity, D].
Tensor cache_rows(const Tensor& cache, int64_t position, int64_t L) {
  // The second list holds extents, not end indices. The slice shares the cache's buffer, which
  // appended relies on when it copies through it: position 14 with L 3 names rows 14, 15 and 16 of
  // every head.
  return slice(cache, SliceRegion{{0, 0, position, 0}, {cache.shape[0], cache.shape[1], L, cache.shape[3]}, {1, 1, 1, 1}});
}

// The cache as an append would leave it: `before` with the step's rows converted and copied in.
Tensor appended(const Tensor& before, const Tensor& step, int64_t position) {
  // Works on a copy, so `before` stays usable as the baseline.
  Tensor want = contiguous_copy(before);
  // The heads may be f16 or f32 while the cache is bf16; converting first gives the rounding the
  // direct write has to reproduce.
  copy_into(astype(step, want.dtype), cache_rows(want, position, step.shape[2]));
  return want;
}

TEST(QkvIntoCache, WritesTheAppendedRowsAndLeavesTheOthers) {
  struct Case {
    int64_t q_heads, kv_heads, D, K, B, L, capacity, position;
    DT xtype;
    bool dense;
    const char* what;
  };
  // Every case keeps position + L within the capacity, and some end exactly on it (63 + 1 = 64, 13
  // + 3 = 16). With D 128 in bf16 a row takes 256 bytes, so row 16 starts 4096 bytes into its
  // head.
  const Case cases[] = {
      {16, 8, 128, 1024, 1, 1, 64, 0, DT::BF16, false, "a decode step's shape, first row"},
      {16, 8, 128, 1024, 1, 1, 64, 15, DT::BF16, false, "last row of a head's first page"},
      {16, 8, 128, 1024, 1, 1, 64, 16, DT::BF16, false, "first row of a head's second page"},
      {16, 8, 128, 1024, 1, 1, 64, 63, DT::BF16, false, "last row of the capacity"},
      {4, 2, 64, 256, 1, 3, 32, 14, DT::BF16, false, "several positions across a page edge"},
      {6, 2, 32, 128, 2, 1, 16, 5, DT::BF16, false, "two batch entries"},
      {4, 2, 64, 256, 1, 1, 32, 9, DT::F16, false, "f16 heads converted into the bf16 cache"},
      {4, 2, 64, 256, 1, 1, 32, 31, DT::F32, false, "f32 x: product then heads, converted"},
      {16, 8, 128, 1024, 1, 1, 64, 16, DT::BF16, true, "heads of a dense product's output"},
      {6, 2, 32, 128, 2, 3, 16, 13, DT::BF16, true, "heads of a dense output, batch and positions"},
  };
  std::mt19937 rng(71);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QkvWeights m(c.q_heads, c.kv_heads, c.D, c.K, rng);
    const Tensor x = random_tensor(c.xtype, {c.B, c.L, c.K}, rng, -1.0f, 1.0f);
    const int offset = int(c.position);
    // The same path without a cache gives the expected heads, so a difference below comes from
    // writing into the cache and not from the choice of path.
    const auto want = m.heads(x, offset, nullptr, c.dense);
    // Caches full of other rows, which must keep their bits.
    const Shape cache_shape{c.B, c.kv_heads, c.capacity, c.D};
    // Random contents rather than zeros make a stray write to a neighbouring row show up as
    // changed bits.
    const Tensor k_before = random_tensor(DT::BF16, cache_shape, rng, -4.0f, 4.0f);
    const Tensor v_before = random_tensor(DT::BF16, cache_shape, rng, -4.0f, 4.0f);
    const Tensor k_cache = contiguous_copy(k_before), v_cache = contiguous_copy(v_before);
    const KvRows into{cache_rows(k_cache, c.position, c.L), cache_rows(v_cache, c.position, c.L)};
    const auto got = m.heads(x, offset, &into, c.dense);
    expect_same_bits(got[0], want[0], "q");
    // Comparing the whole cache checks the written rows and the untouched ones at once.
    expect_same_bits(k_cache, appended(k_before, want[1], c.position), "key cache");
    expect_same_bits(v_cache, appended(v_before, want[2], c.position), "value cache");
    // The k and v handed back are the cache's rows.
    EXPECT_EQ(got[1].bytes(), into.k.bytes());
    EXPECT_EQ(got[2].bytes(), into.v.bytes());
  }
}

// Runtime handles over tensors, for the entry point that takes and replaces the cache handles.
array handle_of(Tensor t) { return array{make_node(std::move(t))}; }

// Owns the three output handles and frees them in its destructor, which also runs when an ASSERT
// leaves the test early. The x and cache handles stay the caller's to free.
struct IntoCacheCall {
  array q = array_new(), k_seen = array_new(), v_seen = array_new();
  ~IntoCacheCall() {
    for (array a : {q, k_seen, v_seen}) array_free(a);
  }
  int run(const QkvWeights& m, array x, array* k_cache, array* v_cache, int position) {
    array w = handle_of(m.w), scales = handle_of(m.scales), biases = handle_of(m.biases);
    array wq = handle_of(m.wq), wk = handle_of(m.wk);
    stream s = default_cpu_stream_new();
    // Group size and bits are spelled out here instead of read from m.fmt, so a change to that
    // format has to be repeated here.
    const QuantizedWeight weight{w, scales, biases, WeightFormat::Affine, optional_int{64, true}, optional_int{4, true}};
    // The epsilon, rotation base and scale must equal those in QkvWeights::heads, which supplies
    // the expected bits. The position goes in as the rotation offset here and again below as the
    // cache row.
    const QkvHeadsLayout heads{int(m.q_heads), int(m.kv_heads), int(m.D), wq, wk, 1e-6f, int(m.D), false,
                               optional_float{10000.0f, true}, 1.0f, position, array{nullptr}};
    // The status is held until the temporary handles are freed, so a refused call releases them
    // too.
    const int status = fast_quantized_qkv_heads_into(&q, k_cache, v_cache, &k_seen, &v_seen, x, weight, heads, position, s);
    stream_free(s);
    for (array a : {w, scales, biases, wq, wk}) array_free(a);
    return status;
  }
};

// The cache contents must come out the same whether or not a handle is shared; only the buffer
// they end up in differs.
TEST(QkvIntoCache, WritesInPlaceOnlyForASoleOwner) {
  struct Case {
    bool share_key, share_value;
    const char* what;
  };
  const Case cases[] = {
      {false, false, "both caches owned by their handles alone"},
      {true, false, "another handle holds the key cache"},
      {false, true, "another handle holds the value cache"},
  };
  std::mt19937 rng(72);
  const QkvWeights m(4, 2, 64, 256, rng);
  const int64_t capacity = 48, position = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Tensor xt = random_tensor(DT::BF16, {1, 1, m.K}, rng, -1.0f, 1.0f);
    const auto want = m.heads(xt, int(position));
    const Shape cache_shape{1, m.kv_heads, capacity, m.D};
    const Tensor k_before = random_tensor(DT::BF16, cache_shape, rng, -4.0f, 4.0f);
    const Tensor v_before = random_tensor(DT::BF16, cache_shape, rng, -4.0f, 4.0f);
    array x = handle_of(xt);
    array k_cache = handle_of(contiguous_copy(k_before)), v_cache = handle_of(contiguous_copy(v_before));
    array k_other = array_new(), v_other = array_new();
    if (c.share_key) {
      // A second handle on the same value means the key buffer is no longer the cache handle's
      // alone.
      ASSERT_EQ(array_set(&k_other, k_cache), 0);
    }
    if (c.share_value) {
      ASSERT_EQ(array_set(&v_other, v_cache), 0);
    }
    // Only addresses are kept across the call: a Tensor held here could itself count as another
    // holder of the buffer and spoil the sole-owner case.
    const char* k_data = node_value(node_of(k_cache)).bytes();
    const char* v_data = node_value(node_of(v_cache)).bytes();
    IntoCacheCall call;
    ASSERT_EQ(call.run(m, x, &k_cache, &v_cache, int(position)), 0);
    expect_same_bits(node_value(node_of(call.q)), want[0], "q");
    // The values are read through the handles again because the call may have replaced them.
    const Tensor k_got = node_value(node_of(k_cache)), v_got = node_value(node_of(v_cache));
    expect_same_bits(k_got, appended(k_before, want[1], position), "key cache");
    expect_same_bits(v_got, appended(v_before, want[2], position), "value cache");
    // Each cache is judged on its own: with the key cache shared, the value cache must still be
    // written in place.
    EXPECT_EQ(k_got.bytes() == k_data, !c.share_key) << "key cache written in place";
    EXPECT_EQ(v_got.bytes() == v_data, !c.share_value) << "value cache written in place";
    // A handle that shared a cache still sees it as it was.
    if (c.share_key) expect_same_bits(node_value(node_of(k_other)), k_before, "shared key cache");
    if (c.share_value) expect_same_bits(node_value(node_of(v_other)), v_before, "shared value cache");
    // Attention sees rows [0, position + 1) of the written caches.
    const Tensor k_seen = node_value(node_of(call.k_seen)), v_seen = node_value(node_of(call.v_seen));
    // With position 16 these are rows 0 to 16, 17 in all, so the step's own row is included.
    expect_same_bits(k_seen, cache_rows(k_got, 0, position + 1), "keys seen");
    expect_same_bits(v_seen, cache_rows(v_got, 0, position + 1), "values seen");
    // Equal addresses show that the keys seen are a view starting at row 0 of the written cache,
    // not a copy.
    EXPECT_EQ(k_seen.bytes(), k_got.bytes());
    for (array a : {x, k_cache, v_cache, k_other, v_other}) array_free(a);
  }
}

TEST(QkvIntoCache, RefusedStepKeepsTheCacheHandles) {
  std::mt19937 rng(73);
  const QkvWeights m(4, 2, 64, 256, rng);
  const int64_t capacity = 16;
  array x = handle_of(random_tensor(DT::BF16, {1, 1, m.K}, rng, -1.0f, 1.0f));
  const Tensor k_before = random_tensor(DT::BF16, {1, m.kv_heads, capacity, m.D}, rng, -4.0f, 4.0f);
  array k_cache = handle_of(contiguous_copy(k_before));
  array v_cache = handle_of(zeros_tensor(DT::BF16, {1, m.kv_heads, capacity, m.D}));
  array v_short = handle_of(zeros_tensor(DT::BF16, {1, m.kv_heads, capacity - 1, m.D}));
  struct Case {
    array* v;
    int position;
    const char* what;
  };
  // Each case breaks one condition. Position 16 is one past the last row of 16; position 15 fits
  // the key cache but not the 15-row value cache; position 0 fits, leaving the shared array as the
  // reason to refuse. The cases reuse the same caches, so each relies on the one before leaving
  // them alone.
  const Case cases[] = {
      {&v_cache, int(capacity), "a position past the capacity"},
      {&v_short, int(capacity) - 1, "a value cache one row short"},
      {&k_cache, 0, "one array as both caches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These are plain copies of the handles, kept to compare ctx, and are not freed separately.
    const array k_held = k_cache, v_held = *c.v;
    IntoCacheCall call;
    EXPECT_NE(call.run(m, x, &k_cache, c.v, c.position), 0);
    EXPECT_EQ(k_cache.ctx, k_held.ctx);
    EXPECT_EQ(c.v->ctx, v_held.ctx);
    // An unchanged handle is not enough: in the short value cache case the key row would fit, so a
    // key write made before the refusal would show only in the bits.
    expect_same_bits(node_value(node_of(k_cache)), k_before, "key cache");
  }
  for (array a : {x, k_cache, v_cache, v_short}) array_free(a);
}

}  // namespace
}  // namespace tessel::tcr::detail
