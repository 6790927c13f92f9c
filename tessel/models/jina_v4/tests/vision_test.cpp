/*
 * Checks the vision tower at two levels. The geometry tests work out window order, attention
 * boundaries, rotary tables and block masks for small grids whose answers can be counted by hand.
 * The tower tests load a stored fixture, run its pixels forward and compare the result with stored
 * expected values, then alter one field of the same input to reach the error paths.
 */
#include "tessel/models/jina_v4/vision.h"

#include <gtest/gtest.h>

#include "tessel/models/jina_v4/pooling.h"
#include "testkit/all_close.h"
#include "testkit/result_checks.h"
#include "testkit/vision_fixtures.h"

namespace tessel::models::jina_v4 {
namespace {

TEST(JinaV4Geometry, WindowOrderOfPatchGrids) {
  struct Case {
    uint64_t grid_h, grid_w;
    std::vector<int32_t> window_index;
    std::vector<uint64_t> cu_window_seqlens;
  };
  // Indices count merged tokens of 2 x 2 patches, boundaries count patches. The 12 x 12 grid has 6
  // x 6 tokens, cut into windows of 4 x 4, 4 x 2, 2 x 4 and 2 x 2 tokens; at four patches a token
  // these hold 64, 32, 32 and 16 patches, which gives 0, 64, 96, 128, 144.
  const Case cases[] = {
      {8, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {0, 64}},
      {12, 12, {0, 1, 2, 3, 6, 7, 8, 9, 12, 13, 14, 15, 18, 19, 20, 21, 4, 5, 10, 11, 16, 17, 22, 23,
                24, 25, 26, 27, 30, 31, 32, 33, 28, 29, 34, 35},
       {0, 64, 96, 128, 144}},
      {4, 12, {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 10, 11}, {0, 32, 48}},
  };
  const JinaV4VisionConfig defaults;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.grid_h) + "x" + std::to_string(c.grid_w));
    const Geometry g = compute_geometry(defaults, 1, c.grid_h, c.grid_w, 80).value();
    EXPECT_EQ(g.window_index, c.window_index);
    EXPECT_EQ(g.cu_window_seqlens, c.cu_window_seqlens);
    EXPECT_EQ(g.cu_seqlens, (std::vector<uint64_t>{0, c.grid_h * c.grid_w}));
    // The reverse index must undo the window order: the token at window position i finds i again
    // under its original index.
    for (size_t i = 0; i < g.window_index.size(); ++i) EXPECT_EQ(g.reverse_index[g.window_index[i]], static_cast<int32_t>(i));
    ASSERT_EQ(g.cos.size(), c.grid_h * c.grid_w * 80);
  }
}

TEST(JinaV4Geometry, RotaryRowsFollowTheWindowOrder) {
  JinaV4VisionConfig config;
  config.window_size = 56;  // 56 / 2 / 14: windows of 2 x 2 merged tokens
  const Geometry g = compute_geometry(config, 1, 4, 8, 8).value();
  // Merged token 2 (block row 0, block column 2) is fifth in window order: its first patch sits
  // at row 0, column 4.
  ASSERT_EQ(g.window_index, (std::vector<int32_t>{0, 1, 4, 5, 2, 3, 6, 7}));
  const size_t row = 4 * 4;  // the first patch of the fifth merge unit
  EXPECT_FLOAT_EQ(g.cos[row * 8 + 0], 1.0f);  // height 0
  EXPECT_FLOAT_EQ(g.cos[row * 8 + 2], std::cos(4.0f));  // width 4
  // With 8 values per row, entries 0 and 1 belong to the height and 2 and 3 to the width. The
  // second width frequency is 0.01, so column 4 gives an angle of 0.04. Entries 4 to 7 repeat the
  // first four, as the next check shows.
  EXPECT_FLOAT_EQ(g.sin[row * 8 + 3], std::sin(0.04f));
  EXPECT_FLOAT_EQ(g.cos[row * 8 + 6], g.cos[row * 8 + 2]);
  JinaV4VisionConfig narrow;
  // 27 is less than one merged token (2 x 14 = 28), so integer division leaves a window of 0
  // tokens.
  narrow.window_size = 27;
  EXPECT_EQ(compute_geometry(narrow, 1, 4, 4, 8).error().text(), "jina-v4 vision: vit_merger_window_size computed as 0");
}

TEST(JinaV4Geometry, BlockMasksFromBoundaries) {
  const auto mask = to_f32_vec(build_block_mask({0, 2, 5}, 5).value()).value();
  ASSERT_EQ(mask.size(), 25u);
  // Rows 0 and 1 form the block [0, 2) and rows 2 to 4 the block [2, 5). A 0 marks a pair inside
  // one block, an x a pair across blocks that gets -1e9.
  const char* layout[5] = {"00xxx", "00xxx", "xx000", "xx000", "xx000"};
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_EQ(mask[r * 5 + c], layout[r][c] == '0' ? 0.0f : -1e9f) << r << "," << c;
  EXPECT_EQ(build_block_mask({0, 2, 5}, 5).value().shape(), (std::vector<int32_t>{1, 5, 5}));
}

JinaV4Config fixture_config() {
  const auto text = testkit::vision_fixture_bytes("jina_v4_tower/config.json");
  return JinaV4Config::from_json(loader::Json::parse(text.begin(), text.end())).value();
}

PixelValues fixture_pixels() {
  PixelValues v;
  v.pixels = testkit::vision_fixture_floats("jina_v4_tower/pixels.f32");
  v.patch_dim = 24;
  v.grid_h = 4;
  v.grid_w = 8;
  // Must equal grid_h * grid_w. Merging four patches into one token is what makes the tower's
  // output 8 rows long.
  v.num_patches = 32;
  return v;
}

TEST(JinaV4VisionTower, MatchesTheNumpyReference) {
  const JinaV4Config config = fixture_config();
  auto tower = load_vision_tower(testkit::vision_fixture("jina_v4_tower"), config);
  ASSERT_TRUE(tower.ok()) << tower.error().display();
  auto out = tower->forward(fixture_pixels());
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->shape(), (std::vector<int32_t>{8, 24}));
  const auto got = to_f32_vec(*out).value();
  const auto want = testkit::vision_fixture_floats("jina_v4_tower/expected.f32");
  EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 2e-5, .relative = 2e-5}));

  // The full-attention block matters: run as a windowed one, the output changes.
  JinaV4Config windowed = config;
  windowed.vision.fullatt_block_indexes.clear();
  auto other = load_vision_tower(testkit::vision_fixture("jina_v4_tower"), windowed).value().forward(fixture_pixels());
  EXPECT_NE(to_f32_vec(*other).value(), got);
}

TEST(JinaV4VisionTower, RefusesGridsOffTheMergeSquares) {
  const JinaV4Vision tower = load_vision_tower(testkit::vision_fixture("jina_v4_tower"), fixture_config()).value();
  PixelValues odd = fixture_pixels();
  // The patch count stays at 32, a multiple of 4, so it is the grid check that has to catch this
  // input.
  odd.grid_w = 7;
  EXPECT_EQ(tower.forward(odd).error().text(), "jina-v4 vision: grid 4x7 not divisible by spatial_merge_size 2");
  PixelValues count = fixture_pixels();
  // Here the 4 x 8 grid stays valid and the count fails alone: 30 leaves a remainder of 2 over 4.
  count.num_patches = 30;
  EXPECT_EQ(tower.forward(count).error().text(), "jina-v4 vision: num_patches 30 not divisible by merge_unit 4");
}

}  // namespace
}  // namespace tessel::models::jina_v4
