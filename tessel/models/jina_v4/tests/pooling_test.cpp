/*
 * Compares text pooling with the double-precision reference tower, and image-span pooling with
 * hand-made hidden states whose mean is known in advance. The fixture writes and loads a tiny
 * model whose list of truncation sizes reaches past its hidden width, so both truncation checks
 * can fail separately. Tests that compare with the reference switch the model to the same task
 * first, because the reference picks its adapter weights by task name. The error cases also fix
 * the order in which the span checks run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "jina_folder.h"
#include "reference.h"
#include "tessel/models/jina_v4/jina_v4.h"
#include "tessel/models/jina_v4/pooling.h"
#include "testkit/all_close.h"
#include "testkit/result_checks.h"
#include "testkit/temp_dir.h"

namespace tessel::models::jina_v4 {
namespace {

// Ids stay below the tiny vocabulary of 64. The reference takes them as uint32_t, the model as
// int64_t through ids().
const std::vector<uint32_t> kIds = {3, 17, 5, 40, 9, 22};

// The byte count comes from v, so the shape has to multiply out to v.size(): six floats for {2,
// 3}.
mlx::Array host(const std::vector<float>& v, const std::vector<int32_t>& shape) {
  return mlx::Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4),
                                shape, mlx::Dtype::F32)
      .value();
}

// Sums in double so that the check's own rounding stays far below the 1e-5 tolerance.
double norm_of(const std::vector<float>& v) {
  double ss = 0;
  for (float e : v) ss += static_cast<double>(e) * e;
  return std::sqrt(ss);
}

class JinaV4Pooling : public ::testing::Test {
 protected:
  void SetUp() override {
    auto recipe = test::tiny_recipe();
    // 64 is listed although the vectors have only 32 values; the refusal test needs a size that
    // passes the list and fails on width.
    recipe.jina_v4.matryoshka_dims = {8, 16, 32, 64};
    folder_ = test::write_tiny(dir_.path(), recipe);
    model_ = std::make_unique<JinaV4>(load_from_path(dir_.path()).value());
  }
  std::vector<int64_t> ids() const { return std::vector<int64_t>(kIds.begin(), kIds.end()); }
  testkit::TempDir dir_;
  testkit::ModelFolder folder_;
  std::unique_ptr<JinaV4> model_;
};

TEST_F(JinaV4Pooling, SingleVectorIsTheNormalisedMeanThenTruncatedAndRenormalised) {
  for (JinaV4Task task : kTasks) {
    SCOPED_TRACE(std::string(task_name(task)));
    ASSERT_TRUE(model_->switch_task(task).ok());
    const auto rows = test::TextReference{folder_, std::string(task_name(task))}.hidden(kIds);
    test::Vec mean(32, 0.0);
    for (const auto& r : rows)
      for (size_t i = 0; i < 32; ++i) mean[i] += r[i] / static_cast<double>(rows.size());
    const test::Vec full = test::normalized(mean);
    // The cut vector is normalised a second time, since dropping half of a unit vector's values
    // generally leaves it shorter than 1.
    const test::Vec cut = test::normalized(test::Vec(full.begin(), full.begin() + 16));
    for (const auto& [truncate, want] : {std::pair{std::optional<uint64_t>(), full}, std::pair{std::optional<uint64_t>(16), cut}}) {
      const auto got = model_->embed_single(ids(), truncate);
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_TRUE(testkit::all_close(*got, want, {.absolute = 2e-5}));
      EXPECT_NEAR(norm_of(*got), 1.0, 1e-5);
    }
  }
  // Truncation to the full width gives the untruncated vector.
  const auto same = model_->embed_single(ids(), 32).value();
  const auto untruncated = model_->embed_single(ids(), std::nullopt).value();
  // 32 is a listed size and equals the full width, so only the second normalisation runs, and that
  // barely moves a unit vector.
  for (size_t i = 0; i < 32; ++i) EXPECT_NEAR(same[i], untruncated[i], 1e-6);
}

TEST_F(JinaV4Pooling, TruncationSizesOutsideTheListOrWiderThanTheVectorAreRefused) {
  // 12 would fit into 32 values, so this refusal comes from the list alone.
  ASSERT_ERROR_AND_MOVE(odd, model_->embed_single(ids(), 12));
  EXPECT_EQ(odd.kind(), Error::Kind::Config);
  EXPECT_EQ(odd.display(), "config: jina-v4: invalid truncate_dim 12; must be one of [8, 16, 32, 64]");
  ASSERT_ERROR_AND_MOVE(wide, model_->embed_single(ids(), 64));
  EXPECT_EQ(wide.text(), "jina-v4: truncate_dim 64 exceeds embedding dim 32");
  // An empty list permits no size at all; it does not mean that any size will do.
  EXPECT_EQ(validate_truncate_dim(5, {}).error().text(), "jina-v4: invalid truncate_dim 5; must be one of []");
  // The list need not be sorted: 16 is found behind 32.
  EXPECT_EQ(validate_truncate_dim(16, std::vector<uint64_t>{32, 16}).value(), 16u);
}

TEST_F(JinaV4Pooling, MultiVectorRowsAreUnitRowsOfTheProjectorWidth) {
  ASSERT_TRUE(model_->switch_task(JinaV4Task::TextMatching).ok());
  const auto rows = model_->embed_multi(ids());
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), kIds.size());
  // The task name must match the switch above, or the reference would read another adapter's
  // weights.
  const test::TextReference ref{folder_, "text-matching"};
  const auto hidden = ref.hidden(kIds);
  for (size_t t = 0; t < rows->size(); ++t) {
    ASSERT_EQ((*rows)[t].size(), 8u);
    EXPECT_NEAR(norm_of((*rows)[t]), 1.0, 1e-5);
    // The projector maps a 32-wide hidden state to 8 values, its adapter included, and
    // normalisation is done per token, with no averaging.
    const test::Vec want = test::normalized(ref.projector(hidden[t]));
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR((*rows)[t][i], want[i], 2e-5);
  }
}

TEST(JinaV4PoolingOps, AZeroRowStaysZero) {
  // The second row has norm 5, so 3 and 4 become 0.6 and 0.8. The first has norm 0 and must come
  // out as zeros, not as NaN.
  const auto n = l2_normalize_last(host({0, 0, 0, 3, 4, 0}, {2, 3})).value();
  EXPECT_EQ(to_f32_vec(n).value(), (std::vector<float>{0, 0, 0, 0.6f, 0.8f, 0}));
  EXPECT_FALSE(multi_vector(host({1, 2}, {1, 2})).ok());
}

TEST_F(JinaV4Pooling, ImageSpanMeanAndMarkerErrors) {
  const int64_t start = model_->config.vision_start_token_id, end = model_->config.vision_end_token_id;
  // Hidden states [1, 80, 32] with row t all t: the span 5..70 averages 66 rows to 37.5.
  std::vector<float> rows(80 * 32);
  for (size_t t = 0; t < 80; ++t) std::fill(rows.begin() + t * 32, rows.begin() + (t + 1) * 32, static_cast<float>(t));
  const auto hidden = host(rows, {1, 80, 32});
  std::vector<int64_t> ids(80, 1);
  ids[5] = start;
  ids[70] = end;
  const auto v = model_->embed_image_single(hidden, ids, 8);
  ASSERT_TRUE(v.ok()) << v.error().display();
  // A mean row is constant, so after the cut to 8 values and normalisation each one is 1 / sqrt(8)
  // = 0.354, whatever the mean was.
  for (float e : *v) EXPECT_NEAR(e, 1.0 / std::sqrt(8.0), 1e-6);
  struct Case {
    std::vector<std::pair<size_t, int64_t>> marks;
    size_t length;
    const char* message;
  };
  // Ids run to 10 while the hidden states have 8 rows. The first three cases still report their
  // marker fault, so marker checks precede the range check; only the last, with both markers in
  // order, reaches it because index 9 is past row 7.
  const Case cases[] = {
      {{{3, end}}, 10, "jina-v4 image: no <|vision_start|> token"},
      {{{3, start}}, 10, "jina-v4 image: no <|vision_end|> token"},
      {{{6, start}, {2, end}}, 10, "jina-v4 image: vision_start idx 6 after vision_end idx 2"},
      {{{2, start}, {9, end}}, 10, "jina-v4: image span [2,9] out of range for seq 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<int64_t> marked(c.length, 1);
    for (const auto& [at, id] : c.marks) marked[at] = id;
    const auto short_hidden = host(std::vector<float>(8 * 32, 1.0f), {1, 8, 32});
    ASSERT_ERROR_AND_MOVE(error, model_->embed_image_single(short_hidden, marked, std::nullopt));
    EXPECT_EQ(error.kind(), Error::Kind::Model);
    EXPECT_EQ(error.text(), c.message);
  }
}

}  // namespace
}  // namespace tessel::models::jina_v4
