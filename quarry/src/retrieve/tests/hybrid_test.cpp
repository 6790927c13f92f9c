#include "quarry/retrieve/hybrid.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

SearchHit hit(int64_t chunk_id, std::string snippet = "", std::optional<float> score = std::nullopt) {
  SearchHit h;
  h.chunk_id = chunk_id;
  h.snippet = std::move(snippet);
  h.score = score;
  return h;
}

std::vector<int64_t> ids(const std::vector<SearchHit>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

TEST(FuseTest, ReciprocalRankWithChunkIdTieBreak) {
  EXPECT_EQ(ids(fuse({hit(9)}, {hit(4)}, 10)), (std::vector<int64_t>{4, 9}));  // both 1/61
  // 7 is second by keyword and first by vector: 1/62 + 1/61 beats 1/61 alone.
  auto fused = fuse({hit(3, "«kw»"), hit(7, "«seven»")}, {hit(7, "vec", 0.9f), hit(5, "v5", 0.5f)}, 10);
  EXPECT_EQ(ids(fused), (std::vector<int64_t>{7, 3, 5}));
  EXPECT_EQ(fused[0].snippet, "«seven»");  // keyword hit wins
  EXPECT_FALSE(fused[0].score.has_value());
  EXPECT_EQ(fused[2].score, 0.5f);
  EXPECT_TRUE(fuse({hit(1)}, {hit(2)}, 0).empty());
  EXPECT_EQ(fuse({hit(1), hit(2)}, {hit(3)}, 1000).size(), 3u);
}

class HybridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.emplace(std::move(*IndexDb::open(dir / "index.sqlite")));
    std::vector<std::string> texts = {"apple pie recipe", "apple orchard", "pear tart", "plum jam"};
    std::vector<chunk::ChunkPiece> pieces;
    for (size_t i = 0; i < texts.size(); ++i) {
      chunk::ChunkPiece p;
      p.seq = static_cast<int64_t>(i);
      p.text = texts[i];
      p.content_hash = chunk::content_hash(texts[i]);
      pieces.push_back(p);
    }
    ASSERT_TRUE(db->upsert_indexed_file("f.txt", "text", 1, 1, "s", std::nullopt, std::nullopt, pieces, 1).ok());
    ASSERT_TRUE(db->ensure_embedding_model("m1").ok());
    ASSERT_TRUE(db->store_embeddings("m1", {{chunk::content_hash("pear tart"), {1.0f, 0.0f}},
                                            {chunk::content_hash("plum jam"), {0.8f, 0.6f}},
                                            {chunk::content_hash("apple orchard"), {0.0f, 1.0f}}})
                    .ok());
  }
  std::vector<std::string> texts_of(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.snippet);
    return out;
  }

  testkit::TempDir dir;
  std::optional<IndexDb> db;
  RetrievalConfig config;
};

TEST_F(HybridTest, EmptyQueryGivesVectorHitsAloneInOrder) {
  config.result_limit = 2;
  auto hits = *hybrid_search(*db, "  ", QueryVector{{1.0f, 0.0f}, "m1"}, config);
  EXPECT_EQ(texts_of(hits), (std::vector<std::string>{"pear tart", "plum jam"}));
  EXPECT_TRUE(hits[0].score.has_value());
}

TEST_F(HybridTest, WithoutAVectorKeywordHitsComeAlone) {
  auto hits = *hybrid_search(*db, "apple", std::nullopt, config);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) EXPECT_NE(h.snippet.find("«apple»"), std::string::npos);
}

TEST_F(HybridTest, BothListsAreFused) {
  auto hits = *hybrid_search(*db, "apple", QueryVector{{0.0f, 1.0f}, "m1"}, config);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].snippet, "«apple» orchard");  // in both lists
  EXPECT_EQ(hits.size(), 3u);                      // apple pie, apple orchard, plum jam
}

TEST_F(HybridTest, VectorsOfAnotherModelAreNeverMixedIn) {
  common::LogCapture logs;
  auto hits = *hybrid_search(*db, "apple", QueryVector{{0.0f, 1.0f}, "m2"}, config);
  EXPECT_EQ(hits.size(), 2u);
  for (const auto& h : hits) EXPECT_FALSE(h.score.has_value());
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "another embedding model"));
  EXPECT_TRUE(semantic_search(*db, QueryVector{{0.0f, 1.0f}, "m2"}, 10)->empty());
  EXPECT_EQ(semantic_search(*db, QueryVector{{0.0f, 1.0f}, "m1"}, 10)->size(), 2u);
}

}  // namespace
}  // namespace quarry
