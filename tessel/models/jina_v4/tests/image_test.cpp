/*
 * Runs the image path from prompt tokens to embeddings, first through the position helpers on
 * small literals and then through a whole tiny model. The fixture writes a model folder into a
 * temporary directory, loads it and reads the three marker ids from its config, so the tests
 * hard-code none of them. The reference comparison rebuilds the expanded prompt by hand, splices
 * in the vision features and runs a double-precision text tower over it. The remaining tests pin
 * down what the feature cache may change, which is nothing in the result, and which faults are
 * reported before anything is stored in it.
 */
#include "tessel/models/jina_v4/image.h"

#include <gtest/gtest.h>

#include <cmath>

#include "jina_folder.h"
#include "reference.h"
#include "tessel/models/jina_v4/jina_v4.h"
#include "tessel/models/jina_v4/pooling.h"
#include "testkit/all_close.h"
#include "testkit/result_checks.h"
#include "testkit/temp_dir.h"

namespace tessel::models::jina_v4 {
namespace {

// A 4 x 4 patch grid merged by 2 gives 2 x 2 = 4 placeholder tokens. Text counts 0, 1 on all three
// axes, then the image starts at 2: temporal stays 2, height runs over 2..3 and width over 2..3.
// The next text token takes the largest image position plus one, 3 + 1 = 4, not its index 6.
TEST(JinaV4RopeIndex, PositionsAroundOneImage) {
  constexpr int64_t P = 9;
  const RopeIndex3D r = get_rope_index(std::vector<int64_t>{1, 2, P, P, P, P, 3}, P, 1, 4, 4, 2).value();
  EXPECT_EQ(r.temporal, (std::vector<int64_t>{0, 1, 2, 2, 2, 2, 4}));
  EXPECT_EQ(r.height, (std::vector<int64_t>{0, 1, 2, 2, 3, 3, 4}));
  EXPECT_EQ(r.width, (std::vector<int64_t>{0, 1, 2, 3, 2, 3, 4}));
  EXPECT_EQ(get_rope_index(std::vector<int64_t>{1, 2, 3}, P, 1, 4, 4, 2).error().text(),
            "jina-v4 image: no image_token_id in input_ids");
  // Two placeholders against 1 * (4 / 2) * (4 / 2) = 4 grid cells: a mismatch is an error, since
  // positions would otherwise drift from the tokens.
  EXPECT_EQ(get_rope_index(std::vector<int64_t>{P, P, 3}, P, 1, 4, 4, 2).error().text(),
            "jina-v4 image: image_pad count 2 != llm grid t*h*w 4");
}

TEST(JinaV4RopeIndex, MropeTablesReadEachSectionsAxis) {
  const RopeIndex3D r{{3}, {5}, {7}};
  // Sections count cos/sin pairs, so they must add up to half of head_dim: 1 + 1 + 2 = 4 = 8 / 2.
  // Pair 0 turns by the temporal position 3, pair 1 by height 5, and pairs 2 and 3 by width 7.
  const auto [cos, sin] = build_mrope_tables(r, 8, std::vector<uint64_t>{1, 1, 2}, 100.0).value();
  ASSERT_EQ(cos.size(), 8u);
  const double pos[4] = {3, 5, 7, 7};
  for (int k = 0; k < 4; ++k) {
    // The exponent uses k over the whole head; it does not restart at a section boundary.
    const double f = std::pow(100.0, -2.0 * k / 8.0);
    EXPECT_FLOAT_EQ(cos[k], static_cast<float>(std::cos(f * pos[k]))) << k;
    // The second half of a table row repeats the first, which is why four pairs fill eight
    // entries.
    EXPECT_FLOAT_EQ(cos[4 + k], cos[k]);
    EXPECT_FLOAT_EQ(sin[4 + k], static_cast<float>(std::sin(f * pos[k])));
  }
  EXPECT_EQ(build_mrope_tables(r, 128, std::vector<uint64_t>{16, 24, 20}, 1e6).error().text(),
            "jina-v4 image: mrope_section [16, 24, 20] sums to 60 != head_dim/2 64");
  JinaV4Config defaults;
  EXPECT_EQ(mrope_params(defaults).sections, (std::vector<uint64_t>{16, 24, 24}));
}

// A 4 x 8 patch grid (2 x 4 merged tokens) of the tiny folder's tower.
PixelValues image_of(float seed) {
  // The same seed gives identical pixels, which the cache test relies on to hit its entry again.
  PixelValues v;
  v.patch_dim = 24;
  v.grid_h = 4;
  v.grid_w = 8;
  v.num_patches = 32;
  for (size_t i = 0; i < 32 * 24; ++i) v.pixels.push_back(std::sin(seed + 0.37f * static_cast<float>(i)));
  return v;
}

class JinaV4Image : public ::testing::Test {
 protected:
  // dir_ is declared before model_, so it is destroyed after it and the folder outlives the model
  // loaded from it.
  void SetUp() override {
    folder_ = test::write_tiny(dir_.path());
    model_ = std::make_unique<JinaV4>(load_from_path(dir_.path()).value());
    p_ = model_->config.image_token_id;
    start_ = model_->config.vision_start_token_id;
    end_ = model_->config.vision_end_token_id;
  }
  testkit::TempDir dir_;
  testkit::ModelFolder folder_;
  std::unique_ptr<JinaV4> model_;
  int64_t p_ = 0, start_ = 0, end_ = 0;
};

TEST_F(JinaV4Image, HiddenStatesMatchTheReferenceForEveryTask) {
  const std::vector<int64_t> ids = {5, start_, p_, end_, 7};
  const PixelValues image = image_of(0.5f);
  // The expected rows take their features from the model's own vision tower, so this test judges
  // the splice, the positions and the text tower. They are computed once, before any task switch,
  // and must therefore hold for every task: 8 merged tokens of width 32.
  const auto features = to_f32_vec(model_->vision.forward(image).value()).value();
  ASSERT_EQ(features.size(), 8u * 32u);
  for (JinaV4Task task : kTasks) {
    SCOPED_TRACE(std::string(task_name(task)));
    ASSERT_TRUE(model_->switch_task(task).ok());
    auto out = model_->image_hidden(ids, image, nullptr, 1);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // One placeholder grows to eight, so 5 prompt ids become 5 - 1 + 8 = 12.
    ASSERT_EQ(out->ids.size(), 12u);
    EXPECT_EQ(out->ids[1], start_);
    EXPECT_EQ(out->ids[9], p_);
    EXPECT_EQ(out->ids[10], end_);
    // Expanded prompt: 5, start, 8 x P (2 rows x 4 columns at 2), end, 7.
    std::vector<uint32_t> expanded(out->ids.begin(), out->ids.end());
    std::vector<test::Vec> x = reference::embed_rows(folder_, expanded, 32);
    // Rows 2 to 9 first hold the placeholder's embedding and are overwritten here with the image
    // features.
    for (size_t k = 0; k < 8; ++k) x[2 + k] = test::Vec(features.begin() + k * 32, features.begin() + (k + 1) * 32);
    std::vector<std::array<double, 3>> pos = {{0, 0, 0}, {1, 1, 1}};
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 4; ++c) pos.push_back({2.0, 2.0 + r, 2.0 + c});
    // The last image column sits at 2 + 3 = 5, so text resumes at 6 although this token has index
    // 10.
    pos.push_back({6, 6, 6});
    pos.push_back({7, 7, 7});
    const double theta = folder_.config["text_config"]["rope_theta"];
    const test::TextReference ref{folder_, std::string(task_name(task))};
    const auto want = ref.hidden_from(x, [&](size_t t, size_t i, size_t d) {
      // The head width is 32 / 2 = 16, giving 8 pairs: 0 and 1 read the temporal axis, 2 to 4
      // height, 5 to 7 width.
      const size_t axis = i < 2 ? 0 : i < 5 ? 1 : 2;  // sections 2, 3, 3
      const double a = pos[t][axis] / std::pow(theta, 2.0 * static_cast<double>(i) / static_cast<double>(d));
      // The tables go to the tower in bf16.
      return std::pair<double, double>{reference::bf16_round(static_cast<float>(std::cos(a))),
                                       reference::bf16_round(static_cast<float>(std::sin(a)))};
    });
    const auto got = to_f32_vec(out->hidden).value();
    std::vector<double> flat;
    for (size_t t = 0; t < 12; ++t) flat.insert(flat.end(), want[t].begin(), want[t].begin() + 32);
    EXPECT_TRUE(testkit::all_close(got, flat, {.absolute = 2e-4}));

    const auto single = model_->embed_image_single(out->hidden, out->ids, 16);
    ASSERT_TRUE(single.ok()) << single.error().display();
    test::Vec mean(32, 0.0);
    // The pooled span includes both markers, ids 1 to 10, hence the division by 10; the text
    // tokens 5 and 7 stay out.
    for (size_t t = 1; t <= 10; ++t)
      for (size_t i = 0; i < 32; ++i) mean[i] += want[t][i] / 10.0;
    const test::Vec full = test::normalized(mean);
    const test::Vec cut = test::normalized(test::Vec(full.begin(), full.begin() + 16));
    for (size_t i = 0; i < 16; ++i) EXPECT_NEAR((*single)[i], cut[i], 5e-5);
    // The multi-vector form does not cut to the image span: it returns a row for each of the 12
    // expanded tokens.
    EXPECT_EQ(model_->embed_image_multi(out->hidden).value().size(), 12u);
  }
}

TEST_F(JinaV4Image, CachedAndUncachedHiddenStatesAgree) {
  const std::vector<int64_t> ids = {start_, p_, end_, 3};
  multimodal_cache::MultimodalCache cache(1 << 20);
  const auto plain = to_f32_vec(model_->image_hidden(ids, image_of(1.0f), nullptr, 7).value().hidden).value();
  const auto first = to_f32_vec(model_->image_hidden(ids, image_of(1.0f), &cache, 7).value().hidden).value();
  // The first call with a cache stores one entry; the second, with the same pixels and signature,
  // must find it and add none.
  EXPECT_EQ(cache.entry_count(), 1u);
  const auto second = to_f32_vec(model_->image_hidden(ids, image_of(1.0f), &cache, 7).value().hidden).value();
  EXPECT_EQ(cache.entry_count(), 1u);
  // Compared without a tolerance: going through the cache must not change a single value.
  EXPECT_EQ(first, plain);
  EXPECT_EQ(second, plain);
  // Another model's signature is another entry.
  ASSERT_TRUE(model_->image_hidden(ids, image_of(1.0f), &cache, 8).ok());
  EXPECT_EQ(cache.entry_count(), 2u);
  // The placeholder may be the last token.
  const auto last = model_->image_hidden(std::vector<int64_t>{4, start_, p_}, image_of(1.0f), &cache, 7);
  ASSERT_TRUE(last.ok()) << last.error().display();
  // Two text tokens plus eight image tokens, with nothing after the image.
  EXPECT_EQ(last->ids.size(), 10u);
}

TEST_F(JinaV4Image, PromptAndGridFaultsFailBeforeTheTowerRuns) {
  multimodal_cache::MultimodalCache cache(1 << 20);
  const std::string p = std::to_string(p_);
  ASSERT_ERROR_AND_MOVE(two, model_->image_hidden(std::vector<int64_t>{start_, p_, p_, end_}, image_of(0), &cache, 1));
  EXPECT_EQ(two.kind(), Error::Kind::Model);
  EXPECT_EQ(two.text(), "jina-v4 image: expected exactly one image_pad (" + p + ") in the prompt tokenization, found 2");
  ASSERT_ERROR_AND_MOVE(none, model_->image_hidden(std::vector<int64_t>{start_, end_}, image_of(0), &cache, 1));
  EXPECT_EQ(none.text(), "jina-v4 image: expected exactly one image_pad (" + p + ") in the prompt tokenization, found 0");
  PixelValues empty = image_of(0);
  // Only the grid says the image is empty; the pixel vector keeps its 768 values.
  empty.grid_h = 0;
  empty.num_patches = 0;
  ASSERT_ERROR_AND_MOVE(grid, model_->image_hidden(std::vector<int64_t>{p_}, empty, &cache, 1));
  EXPECT_EQ(grid.text(), "jina-v4 image: num_merged_tokens is 0 (empty vision grid)");
  // Three refused calls were given this cache, and none of them left an entry behind.
  EXPECT_EQ(cache.entry_count(), 0u);

  // This edits the loaded model's config, so it comes last in the test. 2 + 3 + 4 = 9, while heads
  // of width 16 need 8.
  model_->config.text.mrope_section = std::vector<uint64_t>{2, 3, 4};
  ASSERT_ERROR_AND_MOVE(sections, model_->image_hidden(std::vector<int64_t>{p_}, image_of(0), nullptr, 1));
  EXPECT_EQ(sections.text(), "jina-v4 image: mrope_section [2, 3, 4] sums to 9 != head_dim/2 8");
}

}  // namespace
}  // namespace tessel::models::jina_v4
