/*
 * Pins the exact bytes and hashes behind the cache key, then the byte count computed for an array.
 * The key tests build up in layers: the text form, the 20-byte header, the digest over header and
 * samples, and the model signature that feeds the header. Expected values are written out as
 * literals or recomputed with xxHash directly, so a change of layout, byte order or hash input
 * fails here.
 */
#include "tessel/models/multimodal_cache/key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <xxhash.h>

namespace tessel::models::multimodal_cache {
namespace {

// The low half 0x89abcdef prints as ef, cd, ab, 89. The second value differs only in its upper
// half and gives the same text, so the short form does not identify a key uniquely.
TEST(MmCacheKey, ShortHexIsTheLowFourBytesLowestFirst) {
  EXPECT_EQ(MmCacheKey{0x0123456789abcdefull}.short_hex(), "efcdab89");
  EXPECT_EQ(MmCacheKey{0xffffffff89abcdefull}.short_hex(), "efcdab89");
  EXPECT_EQ(MmCacheKey{0}.short_hex(), "00000000");
}

TEST(MmCacheKey, HeaderIsPackedLittleEndianWithSaturatedSides) {
  // After four leading bytes, 0x0102 becomes 02 01, 70000 does not fit 16 bits and becomes ff ff,
  // four zero bytes follow, and the signature fills the last eight.
  const auto bytes = header_bytes({kImageKindTag, 0x0102, 70000, 0x1122334455667788ull});
  const std::array<uint8_t, 20> expected = {0x02, 0x00, 0x01, 0x03, 0x02, 0x01, 0xff, 0xff, 0, 0,
                                            0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(bytes, expected);
}

TEST(MmCacheKey, DigestIsXxh3OfHeaderThenSamples) {
  const std::vector<float> samples = {0.25f, -1.0f, 3.5f};
  const MmKeyHeader header{kImageKindTag, 4, 5, model_sig("m")};
  // Header and samples must be contiguous for the one-shot hash: 20 + 3 * 4 = 32 bytes.
  std::vector<uint8_t> joined(20 + samples.size() * 4);
  const auto head = header_bytes(header);
  std::memcpy(joined.data(), head.data(), 20);
  std::memcpy(joined.data() + 20, samples.data(), samples.size() * 4);
  EXPECT_EQ(digest(header, samples).value, XXH3_64bits(joined.data(), joined.size()));
  // A second digest of the same bytes carries the same confirmation hash.
  EXPECT_EQ(digest(header, samples), digest(header, samples));
}

TEST(MmCacheKey, ModelSignatureIsUnseededXxh3) {
  EXPECT_EQ(model_sig(""), 0x2D06800538D394C2ull);
  EXPECT_EQ(model_sig("gemma-4"), XXH3_64bits("gemma-4", 7));
}

TEST(MmCacheKey, KeysTellModelsSidesAndSamplesApart) {
  const std::vector<float> samples(12, 0.5f);
  const uint64_t a = model_sig("model-a");
  const MmCacheKey base = digest({kImageKindTag, 2, 6, a}, samples);
  EXPECT_NE(base.value, digest({kImageKindTag, 2, 6, model_sig("model-b")}, samples).value);
  // Swapping 2 and 6 leaves the samples and their count of 12 unchanged, so only the order of the
  // sides in the header separates these keys.
  EXPECT_NE(base.value, digest({kImageKindTag, 6, 2, a}, samples).value);
  // Sides above 65535 enter the header saturated: only the samples tell such images apart.
  std::vector<float> other = samples;
  other[3] = 0.25f;
  EXPECT_EQ(digest({kImageKindTag, 70000, 1, a}, samples), digest({kImageKindTag, 80000, 1, a}, samples));
  EXPECT_NE(digest({kImageKindTag, 70000, 1, a}, samples).value, digest({kImageKindTag, 70000, 1, a}, other).value);
}

TEST(ArrayByteSize, ProductOfDimensionsTimesElementSize) {
  struct Case {
    std::vector<int32_t> shape;
    mlx::Dtype dtype;
    uint64_t bytes;
  };
  // An empty shape is a scalar, so its product is 1 and F16 gives 2 bytes. Three dimensions of
  // 2^30 multiply to 2^90, which must saturate; wrapping would give 0, the same as an empty array.
  const Case cases[] = {
      {{1, 256, 2560}, mlx::Dtype::Bf16, 1310720},
      {{3}, mlx::Dtype::F32, 12},
      {{}, mlx::Dtype::F16, 2},
      {{4, 0, 7}, mlx::Dtype::I32, 0},
      {{2, 3}, mlx::Dtype::U8, 6},
      {{1 << 30, 1 << 30, 1 << 30}, mlx::Dtype::F32, UINT64_MAX},
  };
  for (const Case& c : cases) {
    auto got = array_byte_size(c.shape, c.dtype);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST(ArrayByteSize, NegativeDimensionIsAModelError) {
  const std::vector<int32_t> shape = {1, -1, 3};
  auto got = array_byte_size(shape, mlx::Dtype::F32);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Error::Kind::Model);
  EXPECT_EQ(got.error().text(), "multimodal_cache: array_byte_size received negative dim -1 in shape [1, -1, 3]");
}

TEST(ArrayByteSize, ReadsTheArraysShapeAndType) {
  const std::vector<uint8_t> bytes(2 * 3 * 2, 0);
  auto array = mlx::Array::from_bytes(bytes, {2, 3}, mlx::Dtype::Bf16);
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array_byte_size(*array).value(), 12u);
}

}  // namespace
}  // namespace tessel::models::multimodal_cache
