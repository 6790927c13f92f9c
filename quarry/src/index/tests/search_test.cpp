#include "fixture.h"

namespace quarry::testing {
namespace {

using SearchTest = IndexFixture;

TEST(SanitizeTest, EveryWordBecomesAQuotedPhrase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"  \t\n ", ""},
      {"tax return", "\"tax\" \"return\""},
      {"\"quoted\"", "\"\"\"quoted\"\"\""},
      {"a AND b", "\"a\" \"AND\" \"b\""},
      {"text:foo* (x OR y) NEAR(a b)", "\"text:foo*\" \"(x\" \"OR\" \"y)\" \"NEAR(a\" \"b)\""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_fts_query(c.in), c.out) << c.in;
}

TEST(SanitizeTest, SnippetsAreCutAtTwoHundredCharacters) {
  std::string exact;
  for (int i = 0; i < 200; ++i) exact += "é";
  EXPECT_EQ(truncate_snippet(exact), exact);
  EXPECT_EQ(truncate_snippet(exact + "x"), exact + "…");
  EXPECT_EQ(truncate_snippet(""), "");
}

TEST_F(SearchTest, HostileQueriesAreNeverSyntaxErrors) {
  add_file("a.txt", {"the AND operator and NEAR things: text* \"quoted\" (parens) -minus ^caret"});
  for (const char* q : {"\"", "\"\"", "AND", "OR NOT", "NEAR(", "text:", "*", "(", ")", "-minus", "^caret", "a\"b",
                        "'; DROP TABLE chunks; --", "col:val", "{text}: x", "quoted\""}) {
    auto r = db->search(q, 10);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error().message());
  }
  EXPECT_EQ(db->search("AND NEAR", 10)->size(), 1u);  // operators are plain words
  EXPECT_EQ(db->search("\"quoted\"", 10)->size(), 1u);
  EXPECT_EQ(db->search("   ", 10)->size(), 0u);
  EXPECT_EQ(*db->count("chunks"), 1u);
}

TEST_F(SearchTest, KeywordHitsAreRankedAndHighlighted) {
  add_file("weak.txt", {"invoice mentioned once among many other unrelated words in a long sentence here"});
  add_file("strong.txt", {"invoice invoice invoice"}, 1000, "Invoices");
  add_file("none.txt", {"nothing relevant"});
  auto hits = *db->search("invoice", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].rel_path, "strong.txt");
  EXPECT_EQ(hits[0].title, "Invoices");
  EXPECT_FALSE(hits[0].score.has_value());
  EXPECT_NE(hits[0].snippet.find("«invoice»"), std::string::npos);
  EXPECT_EQ(db->search("invoice", 1)->size(), 1u);
  EXPECT_EQ(db->search("invoice nothing", 10)->size(), 0u);  // every word must match
}

TEST_F(SearchTest, VectorSearchScoresCosineAndSkipsUnusable) {
  add_file("a.txt", {"same direction", "opposite", "orthogonal", "other dim", "zero", std::string(250, 'z')});
  std::vector<std::pair<std::string, std::vector<float>>> vectors = {
      {chunk::content_hash("same direction"), {2.0f, 0.0f, 0.0f}},
      {chunk::content_hash("opposite"), {-1.0f, 0.0f, 0.0f}},
      {chunk::content_hash("orthogonal"), {0.0f, 1.0f, 0.0f}},
      {chunk::content_hash("other dim"), {1.0f, 0.0f}},
      {chunk::content_hash("zero"), {0.0f, 0.0f, 0.0f}},
      {chunk::content_hash(std::string(250, 'z')), {1.0f, 1.0f, 0.0f}},
  };
  ASSERT_TRUE(db->store_embeddings("m", vectors).ok());
  auto hits = *db->vector_search({1.0f, 0.0f, 0.0f}, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].snippet, "same direction");
  EXPECT_FLOAT_EQ(*hits[0].score, 1.0f);
  EXPECT_NEAR(*hits[1].score, 0.70710677f, 1e-6);
  EXPECT_EQ(hits[1].snippet, std::string(200, 'z') + "…");
  EXPECT_TRUE(db->vector_search({}, 10)->empty());
  EXPECT_EQ(db->vector_search({1.0f, 0.0f, 0.0f}, 1)->size(), 1u);
  EXPECT_TRUE(db->vector_search({1.0f, 0.0f, 0.0f}, 10, "another-model")->empty());
  EXPECT_EQ(db->vector_search({1.0f, 0.0f, 0.0f}, 10, "m")->size(), 2u);
}

TEST_F(SearchTest, VectorSearchSeesWritesFromThisAndOtherHandles) {
  add_file("a.txt", {"first"});
  ASSERT_TRUE(db->store_embeddings("m", {{chunk::content_hash("first"), {1.0f, 0.0f}}}).ok());
  EXPECT_EQ(db->vector_search({1.0f, 0.0f}, 10)->size(), 1u);
  auto other = IndexDb::open(db->path());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->upsert_indexed_file("b.txt", "text", 1, 1, "s", std::nullopt, std::nullopt, pieces({"second"}), 1).ok());
  ASSERT_TRUE(other->store_embeddings("m", {{chunk::content_hash("second"), {1.0f, 0.1f}}}).ok());
  EXPECT_EQ(db->vector_search({1.0f, 0.0f}, 10)->size(), 2u);
  ASSERT_TRUE(*db->remove_file("a.txt"));
  auto hits = *db->vector_search({1.0f, 0.0f}, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rel_path, "b.txt");
}

}  // namespace
}  // namespace quarry::testing
