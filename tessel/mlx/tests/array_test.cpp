/*
 * Checks how arrays are built, viewed, updated and read back. Most tests build small f32 arrays
 * through the shared helpers, apply a view or update, and compare the values read out with
 * hand-computed ones; refused input is checked by its exact error text. Ownership matters
 * throughout: clones share one runtime array, an update must leave other holders' values alone,
 * and a buffer with a single owner should be reused, which is measured through peak memory.
 */
#include <gtest/gtest.h>

#include "tessel/mlx/array.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/runtime.h"
#include "test_util.h"

namespace tessel::mlx {
namespace {

using namespace testing;

TEST(ArrayFromBytes, ExpectedLengthFollowsShapeAndType) {
  struct Case {
    std::vector<int32_t> shape;
    Dtype dtype;
    size_t bytes;
    const char* error;  // nullptr: accepted
  };
  // The expected length is the product of the sizes times the element size: {2, 3} in Bf16 is 6 *
  // 2 = 12. An empty shape has product 1, so F32 needs 4 bytes, while a zero anywhere in the shape
  // makes it 0.
  const Case cases[] = {
      {{}, Dtype::F32, 4, nullptr},  // 0 dimensions: one element
      {{}, Dtype::F32, 0, "Array::from_bytes: data length 0 != expected 4 (shape=[], dtype=F32)"},
      {{0}, Dtype::Bf16, 0, nullptr},
      {{3, 0, 2}, Dtype::I32, 0, nullptr},
      {{2, 3}, Dtype::Bf16, 12, nullptr},
      {{2, 3}, Dtype::U8, 5, "Array::from_bytes: data length 5 != expected 6 (shape=[2, 3], dtype=U8)"},
      {{2, 3}, Dtype::U32, 12, "Array::from_bytes: data length 12 != expected 24 (shape=[2, 3], dtype=U32)"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.bytes, 7);
    auto a = Array::from_bytes(bytes, c.shape, c.dtype);
    if (c.error) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().kind(), Error::Kind::Mlx);
      EXPECT_EQ(a.error().text(), c.error);
    } else {
      ASSERT_TRUE(a.ok()) << a.error().display();
      EXPECT_EQ(a->shape(), c.shape);
      EXPECT_EQ(a->dtype(), c.dtype);
      auto back = a->to_bytes();
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, bytes);
    }
  }
}

TEST(ArrayShape, ZeroDimensionalAndEmptyHandle) {
  Array s = ops::arith::scalar_f32(2.5f);
  EXPECT_TRUE(s.shape().empty());
  EXPECT_EQ(s.ndim(), 0u);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(read_f32(s), std::vector<float>{2.5f});
  Array empty;
  EXPECT_TRUE(empty.shape().empty());
  // A default handle reports no axes, so even axis 0 is out of range.
  auto d = s.dim(0);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "Array::dim: axis 0 out of bounds (ndim=0)");
  Array m = f32({1, 2, 3, 4, 5, 6}, {3, 2});
  EXPECT_EQ(*m.dim(0), 3);
}

TEST(ArrayToBytes, ZeroBytesAndViewsAreRowMajor) {
  ASSERT_OK_AND_MOVE(empty, ops::arith::zeros({4, 0}, Dtype::F32, Device::Cpu));
  auto bytes = empty.to_bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->empty());
  // A transposed and a strided view read back in row-major order of their own shape.
  Array m = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  // Rows {1, 2, 3} and {4, 5, 6} become columns; copying the underlying buffer straight through
  // would give 1 to 6 in order instead.
  ASSERT_OK_AND_MOVE(t, m.transpose({1, 0}, Device::Gpu));
  EXPECT_EQ(read_as<float>(t), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // A stride of 2 over three columns keeps columns 0 and 2 of both rows.
  ASSERT_OK_AND_MOVE(s, m.slice({0, 0}, {2, 3}, {1, 2}, Device::Gpu));
  EXPECT_EQ(read_as<float>(s), (std::vector<float>{1, 3, 4, 6}));
  // Two source elements have to read back as four, so the byte count must follow the view's shape.
  ASSERT_OK_AND_MOVE(b, ops::arith::broadcast_to(f32({7, 8}, {2}), {2, 2}, Device::Gpu));
  EXPECT_EQ(read_as<float>(b), (std::vector<float>{7, 8, 7, 8}));
}

TEST(ArraySafetensors, DtypeNamesMapAndWideSizesRefused) {
  const std::pair<const char*, Dtype> mapped[] = {{"U8", Dtype::U8},   {"F16", Dtype::F16}, {"BF16", Dtype::Bf16},
                                                  {"I32", Dtype::I32}, {"U32", Dtype::U32}, {"F32", Dtype::F32}};
  for (auto [name, dtype] : mapped) {
    // Shape {1, 2} holds two elements, hence twice the element size.
    std::vector<uint8_t> data(2 * dtype_size(dtype), 1);
    auto a = Array::from_safetensor_view({name, {1, 2}, data});
    ASSERT_TRUE(a.ok()) << name;
    EXPECT_EQ(a->dtype(), dtype) << name;
    EXPECT_EQ(a->shape(), (std::vector<int32_t>{1, 2}));
  }
  for (const char* name : {"F64", "BOOL", "I64", "F8_E4M3"}) {
    // The data is empty although shape {1} needs bytes, yet the error names the dtype: that check
    // comes before the length check.
    auto a = Array::from_safetensor_view({name, {1}, {}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), std::string("unsupported safetensors dtype ") + name);
  }
  // A size past 32 bits is refused: cut to its low bits (2^32 + 2 as 2) it would pass the length
  // check with the wrong bytes.
  std::vector<uint8_t> data(2, 0);
  auto a = Array::from_safetensor_view({"U8", {(uint64_t(1) << 32) + 2}, data});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(),
            "Array::from_safetensor_view: size 4294967298 on axis 0 does not fit the runtime's 32-bit sizes");
}

TEST(ArrayDtype, RuntimeCodesMapBack) {
  // Codes 3, 7, 9, 10 and 12 have a type of their own here; the others, including the out-of-range
  // 14 and -1, fall back to U8.
  const std::pair<int, Dtype> table[] = {
      {0, Dtype::U8},  {1, Dtype::U8},  {2, Dtype::U8},  {3, Dtype::U32}, {4, Dtype::U8},   {5, Dtype::U8},
      {6, Dtype::U8},  {7, Dtype::I32}, {8, Dtype::U8},  {9, Dtype::F16}, {10, Dtype::F32}, {11, Dtype::U8},
      {12, Dtype::Bf16}, {13, Dtype::U8}, {14, Dtype::U8}, {-1, Dtype::U8}};
  for (auto [code, dtype] : table) EXPECT_EQ(dtype_from_runtime_code(code), dtype) << code;
  // The six types must survive the trip to a code and back; the fallback above would hide a wrong
  // code only for U8.
  for (Dtype d : {Dtype::Bf16, Dtype::F16, Dtype::F32, Dtype::U8, Dtype::U32, Dtype::I32})
    EXPECT_EQ(dtype_from_runtime_code(dtype_runtime_code(d)), d);
  // A boolean result (runtime bool) reads as U8.
  ASSERT_OK_AND_MOVE(ge, ops::arith::greater_equal(f32({1, 2}, {2}), f32({2, 2}, {2}), Device::Cpu));
  EXPECT_EQ(ge.dtype(), Dtype::U8);
  EXPECT_EQ(read_as<uint8_t>(ge), (std::vector<uint8_t>{0, 1}));
}

TEST(ArrayClone, SharesTheArray) {
  Array a = f32({1, 2, 3}, {3});
  ASSERT_OK_AND_MOVE(b, a.try_clone());
  EXPECT_EQ(a.raw(), b.raw());
  // Dropping one handle must not release the array that the other still holds.
  a = Array();
  EXPECT_EQ(read_as<float>(b), (std::vector<float>{1, 2, 3}));
}

TEST(ArraySlice, ListLengthsMustMatchRank) {
  Array a = f32({1, 2, 3, 4}, {2, 2});
  // One short list is enough to be refused: here it is the start, in the update below the strides.
  auto s = a.slice({0}, {1, 1}, {1, 1}, Device::Gpu);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "slice: start/stop/strides length must equal ndim=2");
  auto u = a.slice_update(f32({9}, {1, 1}), {0, 0}, {1, 1}, {1}, Device::Gpu);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "slice_update: start/stop/strides length must equal ndim=2");
}

TEST(ArraySliceUpdate, SourceStaysUnchangedAndStridedRegionsWork) {
  Array a = f32({0, 1, 2, 3, 4, 5, 6, 7}, {2, 4});
  // The region is columns 1 and 3 of both rows, filled in row-major order: 10 and 20 go to row 0,
  // 30 and 40 to row 1.
  ASSERT_OK_AND_MOVE(u, a.slice_update(f32({10, 20, 30, 40}, {2, 2}), {0, 1}, {2, 4}, {1, 2}, Device::Gpu));
  EXPECT_EQ(read_as<float>(u), (std::vector<float>{0, 10, 2, 20, 4, 30, 6, 40}));
  EXPECT_EQ(read_as<float>(a), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  // A clone of the source is also left alone.
  ASSERT_OK_AND_MOVE(clone, a.try_clone());
  // Writes row 1, column 3, which is flat index 1 * 4 + 3 = 7.
  ASSERT_OK_AND_MOVE(v, a.slice_update(f32({9}, {1, 1}), {1, 3}, {2, 4}, {1, 1}, Device::Cpu));
  // Dropped before v is read, so the clone is the remaining holder of the old values and has to
  // keep them from being overwritten in place.
  a = Array();
  EXPECT_EQ(read_as<float>(v)[7], 9.0f);
  EXPECT_EQ(read_as<float>(clone)[7], 7.0f);
}

// A KV cache appending one row per step must not copy its buffer each step: with copies the
// old and new buffers would both be alive at every step, doubling the peak.
TEST(ArraySliceUpdate, AppendingRowsToASingleOwnerCacheDoesNotCopy) {
  const int32_t heads = 4, capacity = 2048, head_dim = 64;
  ASSERT_TRUE(memory::reset_peak_memory().ok());
  uint64_t before = *memory::active_memory();
  ASSERT_OK_AND_MOVE(cache, ops::arith::zeros({1, heads, capacity, head_dim}, Dtype::Bf16, Device::Gpu));
  // 4 * 2048 * 64 elements of 2 bytes make 1048576 bytes. The limit below is one and a half times
  // that, which a second live buffer would exceed.
  uint64_t cache_bytes = uint64_t(heads) * capacity * head_dim * 2;
  Array row = floats(std::vector<float>(heads * head_dim, 1.5f), {1, heads, 1, head_dim}, Dtype::Bf16);
  for (int32_t pos = 0; pos < 256; ++pos) {
    auto next = cache.slice_update(row, {0, 0, pos, 0}, {1, heads, pos + 1, head_dim}, {1, 1, 1, 1}, Device::Gpu);
    ASSERT_TRUE(next.ok());
    // Move assignment gives up the old handle, so the next step again starts from a cache with one
    // owner.
    cache = std::move(next).value();
    ASSERT_TRUE(cache.async_eval().ok());
    // Slices the filled rows as a reader of the cache would; the view is gone before the next
    // append, so it does not count as a second owner then.
    ASSERT_OK_AND_MOVE(view, cache.slice({0, 0, 0, 0}, {1, heads, pos + 1, head_dim}, {1, 1, 1, 1}, Device::Gpu));
    ASSERT_EQ(view.shape()[2], pos + 1);
  }
  uint64_t peak = *memory::peak_memory();
  EXPECT_LT(peak - before, cache_bytes + cache_bytes / 2) << "the cache was copied during appends";
  auto values = read_f32(cache);
  // Both indexes fall in head 0: row 255 is the last one written, row 256 the first still zero.
  EXPECT_EQ(values[255 * head_dim], 1.5f);
  EXPECT_EQ(values[256 * head_dim], 0.0f);
}

}  // namespace
}  // namespace tessel::mlx
