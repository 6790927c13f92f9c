/*
 * Checks that embed_missing sends stored chunks to the embedder in groups, skips those already
 * embedded and keeps finished groups when a later one fails. A fake embedder records the size of
 * each call, which the tests compare with the returned count and the stored rows.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "quarry/ingest/ingest.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

class CountingEmbedder final : public Embedder {
 public:
  std::vector<size_t> calls;
  // Counted from zero against the calls made so far; the default matches no call, so answers are
  // then complete.
  size_t fail_short_on_call = SIZE_MAX;  // this call returns one vector too few
  std::string id() const override { return "counting"; }
  Result<std::vector<Vector>> embed_docs(const std::vector<std::string>& texts) override {
    calls.push_back(texts.size());
    size_t n = calls.size() - 1 == fail_short_on_call ? texts.size() - 1 : texts.size();
    return std::vector<Vector>(n, Vector{1.0f, 0.0f});
  }
  Result<Vector> embed_query(std::string_view) override { return Vector{1.0f, 0.0f}; }
};

void store_distinct_texts(IndexDb& db, int n) {
  for (int i = 0; i < n; ++i) {
    // The number makes each text, and so its hash, different; each is short enough to give one
    // chunk, so n files mean n missing embeddings.
    auto chunks = chunk::chunk_text("distinct text number " + std::to_string(i), 750, 80);
    ASSERT_TRUE(db.upsert_indexed_file("f" + std::to_string(i) + ".md", "markdown", 1, 1, "h", std::nullopt,
                                       1, chunks, 1)
                    .ok());
  }
}

TEST(EmbedMissingTest, GroupsOf256AndOnlyMissingHashes) {
  testkit::TempDir dir;
  auto db = std::move(*IndexDb::open(dir / "index.sqlite"));
  store_distinct_texts(db, 600);
  CountingEmbedder embedder;
  common::LogCapture logs;
  auto stored = embed_missing(db, embedder);
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  EXPECT_EQ(*stored, 600u);
  EXPECT_EQ(embedder.calls, (std::vector<size_t>{256, 256, 88}));
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "embedding 600 chunks"));
  // Nothing is missing any more, so the embedder is not called again.
  EXPECT_EQ(*embed_missing(db, embedder), 0u);
  EXPECT_EQ(embedder.calls.size(), 3u);
}

TEST(EmbedMissingTest, ShortAnswerFailsAndKeepsEarlierGroups) {
  testkit::TempDir dir;
  auto db = std::move(*IndexDb::open(dir / "index.sqlite"));
  store_distinct_texts(db, 300);
  CountingEmbedder embedder;
  // 300 texts split into 256 and 44. Call 1 is the second group and returns 43 vectors, so only
  // the first 256 are stored.
  embedder.fail_short_on_call = 1;
  auto stored = embed_missing(db, embedder);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().display(), "embedder returned 43 vectors for 44 chunks");
  EXPECT_EQ(*db.count("embeddings"), 256u);
}

}  // namespace
}  // namespace quarry
