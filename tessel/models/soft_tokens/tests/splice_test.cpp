/*
 * Runs splice_images with stub stages whose rows carry recognisable numbers, so the first column
 * of the result shows which stage wrote each row. Text rows hold their own position and image rows
 * start at a larger base or a fraction. Counters in Calls record how often each stage ran, which
 * shows how early a malformed prompt is refused. The last test puts the multimodal cache inside
 * the encode callback and counts the real encoder runs separately.
 */
#include "tessel/models/soft_tokens/splice.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tessel/models/test_support/logit_checks.h"
#include <map>

#include "tessel/models/multimodal_cache/cache.h"

namespace tessel::models::soft_tokens {
namespace {

constexpr uint32_t kSoft = 900;
constexpr int32_t kHidden = 4;
constexpr mlx::Device kCpu = mlx::Device::Cpu;

// [1, rows, kHidden] of `dtype` whose row r holds base + r in every column.
mlx::Array rows_of(float base, int32_t rows, mlx::Dtype dtype = mlx::Dtype::F32) {
  std::vector<float> values;
  // Whole-number steps from a small base stay exact in F32, so tests can compare marks with plain
  // equality.
  for (int32_t r = 0; r < rows; ++r) values.insert(values.end(), kHidden, base + static_cast<float>(r));
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  const auto f32 = mlx::Array::from_bytes(bytes, {1, rows, kHidden}, mlx::Dtype::F32).value();
  return std::move(f32.astype(dtype, kCpu).value());
}

// The first column of every row of [1, S, kHidden].
std::vector<float> row_marks(const mlx::Array& embeds) {
  const auto values = logit_checks::host_floats(embeds);
  std::vector<float> out;
  // Steps by kHidden through the flattened values, landing on column 0 of each row.
  for (size_t i = 0; i < values.size(); i += kHidden) out.push_back(values[i]);
  return out;
}

// Calls of each stage, so a test can tell what ran before a failure.
struct Calls {
  int embed = 0;
  int encode = 0;
};

// Calls splice_images with a text stage that returns row i holding i, and counts each stage before
// running it, so a stage that fails is counted too. The caller supplies the encoder and may choose
// the text element type.
Result<std::pair<mlx::Array, mlx::Array>> run(const ImageSplice& splice, const std::vector<uint32_t>& ids,
                                              const std::vector<uint64_t>& counts, Calls& calls,
                                              const std::function<Result<mlx::Array>(size_t)>& encode,
                                              mlx::Dtype text_dtype = mlx::Dtype::F32) {
  return splice_images(
      splice, ids, counts, kHidden,
      [&]() -> Result<mlx::Array> {
        ++calls.embed;
        return rows_of(0.0f, static_cast<int32_t>(ids.size()), text_dtype);
      },
      [&](size_t i) {
        ++calls.encode;
        return encode(i);
      },
      kCpu);
}

const ImageSplice kZeroing{"test image", "test", kSoft, true};

TEST(SpliceImages, MalformedPromptsFailWithTheirMessages) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
    std::vector<uint64_t> counts;
    int32_t feature_rows;  // what the encoder returns for every image
    const char* message;
    // Expected stage calls. A wrong placeholder count stops before both stages (0, 0). A bad shape
    // or a split run shows only after that image is encoded, so the split in the second image
    // gives 1 embed and 2 encodes.
    int embeds, encodes;
  };
  const uint32_t P = kSoft;
  const Case cases[] = {
      {"one placeholder short", {1, P, P, P, 2}, {4}, 4,
       "test image: 3 image-token (900) positions in prompt != 4 vision soft tokens (1 image(s)) — scatter would "
       "misalign",
       0, 0},
      {"more placeholders than two images take", {P, P, 3, P, P, P}, {2, 2}, 2,
       "test image: 5 image-token (900) positions in prompt != 4 vision soft tokens (2 image(s)) — scatter would "
       "misalign",
       0, 0},
      {"encoder gives fewer rows", {1, P, P, P}, {3}, 2,
       "test image: vision feature shape [1, 2, 4] != [1, 3, 4] for image 0", 1, 1},
      {"one image's run split by text", {P, P, 7, P, 8}, {3}, 3,
       "test image: image-token positions for image 0 are not contiguous (got [0, 1, 3])", 1, 1},
      {"second image split", {P, 5, P, 6, P}, {1, 2}, 0,
       "test image: image-token positions for image 1 are not contiguous (got [2, 4])", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    auto out = run(kZeroing, c.ids, c.counts, calls, [&](size_t i) -> Result<mlx::Array> {
      // A feature_rows of 0 stands for the image's own count. The last case needs this because its
      // images take 1 and 2 rows, and a fixed number would fail the shape check before the split
      // run is reached.
      const int32_t rows = c.feature_rows ? c.feature_rows : static_cast<int32_t>(c.counts[i]);
      return rows_of(100.0f, rows);
    });
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), Error::Kind::Model);
    EXPECT_EQ(out.error().text(), c.message);
    EXPECT_EQ(calls.embed, c.embeds);
    EXPECT_EQ(calls.encode, c.encodes);
  }
}

TEST(SpliceImages, EachImageTakesTheNextRunAndIdsFollowTheFamily) {
  const uint32_t P = kSoft;
  // The placeholders form two runs, positions 1 to 2 and 5 to 7, matching the counts {2, 3}.
  const std::vector<uint32_t> ids = {5, P, P, 6, 7, P, P, P, 8};
  for (const bool zero : {true, false}) {
    SCOPED_TRACE(zero ? "ids zeroed" : "ids kept");
    const ImageSplice splice{"test image", "test", kSoft, zero};
    Calls calls;
    // Text rows carry their position; image i's rows carry 100 (i + 1) + k.
    auto out = run(splice, ids, {2, 3}, calls,
                   [](size_t i) { return rows_of(100.0f * static_cast<float>(i + 1), i == 0 ? 2 : 3); });
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->first.shape(), (std::vector<int32_t>{1, 9, kHidden}));
    // Positions 0, 3, 4 and 8 keep their text marks, which shows that neither write reached past
    // its own run.
    EXPECT_EQ(row_marks(out->first), (std::vector<float>{0, 100, 101, 3, 4, 200, 201, 202, 8}));
    // Only the returned ids depend on the flag; the embeddings checked above are the same in both
    // passes.
    const std::vector<int32_t> want_ids =
        zero ? std::vector<int32_t>{5, 0, 0, 6, 7, 0, 0, 0, 8} : std::vector<int32_t>{5, 900, 900, 6, 7, 900, 900, 900, 8};
    EXPECT_EQ(logit_checks::host_i32(out->second), want_ids);
    EXPECT_EQ(calls.encode, 2);
  }
}

TEST(SpliceImages, FeaturesTakeTheTextEmbeddingsElementType) {
  Calls calls;
  // The features arrive as F32 while the text is Bf16. The marks 0.5 and 1.5 are exact in both
  // types, so the conversion cannot disturb the comparison.
  auto out = run(kZeroing, {1, kSoft, kSoft}, {2}, calls, [](size_t) { return rows_of(0.5f, 2); },
                 mlx::Dtype::Bf16);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->first.dtype(), mlx::Dtype::Bf16);
  EXPECT_EQ(row_marks(out->first), (std::vector<float>{0.0f, 0.5f, 1.5f}));
}

// Two images through one cache: equal keys share one encoder run, a key whose digest clashes
// with another's but whose confirmation differs is encoded on its own.
TEST(SpliceImages, RepeatedImagesAreEncodedOnceThroughTheCache) {
  const uint32_t P = kSoft;
  const std::vector<uint32_t> ids = {1, P, P, 2, P, P};
  const multimodal_cache::MmCacheKey same{42, 7, 7};
  // Shares the first value 42 with the other key and differs in the remaining two, so a lookup
  // that compared only the digest would return the wrong image.
  const multimodal_cache::MmCacheKey clash{42, 8, 8};
  struct Case {
    const char* name;
    multimodal_cache::MmCacheKey second;
    bool cached;
    int computes;
    std::vector<float> marks;
  };
  const Case cases[] = {
      {"same image, cache on", same, true, 1, {0, 100, 101, 3, 100, 101}},
      {"same image, no cache", same, false, 2, {0, 100, 101, 3, 100, 101}},
      {"digest clash", clash, true, 2, {0, 100, 101, 3, 200, 201}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case, so an entry stored by one cannot lower the compute count of the
    // next.
    multimodal_cache::MultimodalCache cache(1 << 20);
    std::map<uint64_t, float> content = {{7, 100.0f}, {8, 200.0f}};  // by confirmation hash
    int computes = 0;
    Calls calls;
    auto out = run(kZeroing, ids, {2, 2}, calls, [&](size_t i) {
      const multimodal_cache::MmCacheKey key = i == 0 ? same : c.second;
      // A null cache turns caching off, and the computation then runs for every image, even when
      // the keys are equal.
      return multimodal_cache::get_or_compute(c.cached ? &cache : nullptr, key, [&]() -> Result<mlx::Array> {
        ++computes;
        // The rows depend on the key's confirmation value, so features served for the wrong key
        // show up as 100 where 200 is expected.
        return rows_of(content[key.confirm_low], 2);
      });
    });
    ASSERT_TRUE(out.ok()) << out.error().display();
    // computes counts the runs of the inner callback only. The encode callback is still entered
    // once per image, so calls.encode could not tell a cache hit from a miss.
    EXPECT_EQ(computes, c.computes);
    EXPECT_EQ(row_marks(out->first), c.marks);
  }
}

}  // namespace
}  // namespace tessel::models::soft_tokens
