/*
 * Checks keyword and vector search, from cleaning the query text to ranking, scores and snippets.
 * Small hand-made indexes cover the single rules, while two larger random ones compare the results
 * with a reference: the full-text table's own ranking for keywords, and a plain cosine loop for
 * vectors. The random tests use constant seeds, so a failure can be repeated. Hits are built from
 * chunks joined to stored vectors or full-text rows, so both kinds of search depend on documents
 * added beforehand.
 */
#include <algorithm>
#include <cmath>
#include <random>

#include "fixture.h"
#include "quarry/core/text.h"

namespace quarry::testing {
namespace {

using SearchTest = IndexFixture;

TEST(SanitizeTest, EveryWordBecomesAQuotedPhrase) {
  // Words are split at whitespace alone and each is wrapped in quotes, which makes FTS5 read
  // operators, column prefixes and parentheses as text. A quote inside a word is doubled, so
  // "quoted" with its own quotes ends up with three on each side.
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
  // Each "é" takes two bytes in UTF-8, so this text is 400 bytes long but exactly 200 characters.
  // A cut counted in bytes would shorten it or split a letter.
  for (int i = 0; i < 200; ++i) exact += "é";
  EXPECT_EQ(truncate_snippet(exact), exact);
  EXPECT_EQ(truncate_snippet(exact + "x"), exact + "…");
  EXPECT_EQ(truncate_snippet(""), "");
}

TEST_F(SearchTest, HostileQueriesAreNeverSyntaxErrors) {
  add_file("a.txt", {"the AND operator and NEAR things: text* \"quoted\" (parens) -minus ^caret"});
  // Unbalanced quotes, bare operators and column filters would each upset the FTS5 query parser if
  // passed on as they are. Some match nothing, so the check is for success and not for hits.
  for (const char* q : {"\"", "\"\"", "AND", "OR NOT", "NEAR(", "text:", "*", "(", ")", "-minus", "^caret", "a\"b",
                        "'; DROP TABLE chunks; --", "col:val", "{text}: x", "quoted\""}) {
    auto r = db->search(q, 10);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error().message());
  }
  EXPECT_EQ(db->search("AND NEAR", 10)->size(), 1u);  // operators are plain words
  EXPECT_EQ(db->search("\"quoted\"", 10)->size(), 1u);
  EXPECT_EQ(db->search("   ", 10)->size(), 0u);
  // The query containing DROP TABLE was handled as search words, so the chunk is still there.
  EXPECT_EQ(*db->count("chunks"), 1u);
}

TEST_F(SearchTest, KeywordHitsAreRankedAndHighlighted) {
  add_file("weak.txt", {"invoice mentioned once among many other unrelated words in a long sentence here"});
  add_file("strong.txt", {"invoice invoice invoice"}, 1000, "Invoices");
  add_file("none.txt", {"nothing relevant"});
  auto hits = *db->search("invoice", 10);
  ASSERT_EQ(hits.size(), 2u);
  // BM25 favours repeated words and short texts, so three mentions in three words beat one mention
  // in a long sentence.
  EXPECT_EQ(hits[0].rel_path, "strong.txt");
  EXPECT_EQ(hits[0].title, "Invoices");
  // Keyword hits carry no score; their order is the only ranking a caller gets.
  EXPECT_FALSE(hits[0].score.has_value());
  EXPECT_NE(hits[0].snippet.find("«invoice»"), std::string::npos);
  EXPECT_EQ(db->search("invoice", 1)->size(), 1u);
  EXPECT_EQ(db->search("invoice nothing", 10)->size(), 0u);  // every word must match
}

// The keyword search splits the rows into ranges and computes BM25 itself; its hits, their
// order (ties included) and snippets must be those of the full-text table's own ranking.
TEST_F(SearchTest, KeywordRankingEqualsTheFullTextTablesOwn) {
  std::mt19937 rng(11);
  // The words include inner punctuation, accents and mixed case, so the comparison also covers how
  // the tokenizer splits and folds text.
  const std::vector<std::string> vocabulary = {"tax",  "return", "invoice", "the",     "garden", "don't",
                                               "2024-03-15", "café",   "Cafe",    "plumbing", "lease",  "a"};
  // Weights match the vocabulary by position: "a" is drawn with weight 50 and "lease" with 2. This
  // gives both very common and rare words, which BM25 weighs differently.
  std::discrete_distribution<size_t> pick({30, 20, 10, 40, 8, 5, 5, 4, 4, 3, 2, 50});
  std::uniform_int_distribution<int> length(1, 30);
  for (int file = 0; file < 8; ++file) {
    std::vector<std::string> texts;
    for (int c = 0; c < 1000; ++c) {
      std::string text;
      // Every fifth chunk repeats an earlier one, so equal scores are common.
      if (c % 5 == 4) text = texts[c / 2];
      else
        for (int w = length(rng); w > 0; --w) text += (text.empty() ? "" : " ") + vocabulary[pick(rng)];
      texts.push_back(text);
    }
    add_file("f" + std::to_string(file) + ".txt", texts);
  }
  // The reference query must use the same snippet markers and the same length of 24 tokens as the
  // search itself, or the texts would differ even where the ranking agrees.
  sqlite3_stmt* ref = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw(),
                               "SELECT c.id, snippet(chunks_fts, 0, '«', '»', ' … ', 24) FROM chunks_fts JOIN chunks c "
                               "ON c.id = chunks_fts.rowid WHERE chunks_fts MATCH ?1 ORDER BY rank LIMIT ?2",
                               -1, &ref, nullptr),
            SQLITE_OK);
  for (const char* query : {"tax", "the a", "TAX return tax", "don't", "2024-03-15 garden", "cafe", "- tax !",
                            "lease plumbing invoice", "nowhere", "a the tax return invoice garden"}) {
    // The limits cover a single best hit, a usual page, and a cut deep enough to run through many
    // ties.
    for (uint32_t limit : {1u, 30u, 400u}) {
      auto hits = db->search(query, limit);
      ASSERT_TRUE(hits.ok()) << hits.error().message();
      std::vector<std::pair<int64_t, std::string>> expected, got;
      const std::string match = sanitize_fts_query(query);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the string, so the binding does not
      // depend on the lifetime of match.
      sqlite3_bind_text(ref, 1, match.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ref, 2, limit);
      while (sqlite3_step(ref) == SQLITE_ROW)
        expected.emplace_back(sqlite3_column_int64(ref, 0), reinterpret_cast<const char*>(sqlite3_column_text(ref, 1)));
      // Without the reset, the binds of the next round would be refused because the statement has
      // already been stepped.
      sqlite3_reset(ref);
      for (const auto& hit : *hits) got.emplace_back(hit.chunk_id, hit.snippet);
      EXPECT_EQ(got, expected) << query << " limit " << limit;
    }
  }
  sqlite3_finalize(ref);
}

TEST_F(SearchTest, RepeatedAndSurplusWordsAreDropped) {
  // Repeats are found regardless of case, and the first spelling is the one kept.
  EXPECT_EQ(sanitize_fts_query("the The THE tax the"), "\"the\" \"tax\"");
  std::string many;
  // These words are all different, so it is the cap on words and not the removal of repeats that
  // drops the last ten.
  for (size_t i = 0; i < kMaxQueryWords + 10; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_EQ(text::split_whitespace(sanitize_fts_query(many)).size(), kMaxQueryWords);
  add_file("a.txt", {"the tax office"});
  std::string repeated;
  for (int i = 0; i < 5000; ++i) repeated += "the ";
  // A query of over 5000 words must neither fail nor lose the hit, because its repeats shrink to a
  // single phrase.
  EXPECT_EQ(db->search(repeated + "tax", 10)->size(), 1u);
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
  // Two of six remain. The opposite vector scores -1 and the orthogonal one 0, so neither is
  // positive; one has two components instead of three, and the zero vector has no direction.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].snippet, "same direction");
  // The stored vector has length 2 but scores 1, since cosine ignores length. The next hit, {1, 1,
  // 0}, gives 1 / sqrt(2), about 0.7071.
  EXPECT_FLOAT_EQ(*hits[0].score, 1.0f);
  EXPECT_NEAR(*hits[1].score, 0.70710677f, 1e-6);
  EXPECT_EQ(hits[1].snippet, std::string(200, 'z') + "…");
  EXPECT_TRUE(db->vector_search({}, 10)->empty());
  EXPECT_EQ(db->vector_search({1.0f, 0.0f, 0.0f}, 1)->size(), 1u);
  // Asking for a model other than the one stored gives no hits rather than an error.
  EXPECT_TRUE(db->vector_search({1.0f, 0.0f, 0.0f}, 10, "another-model")->empty());
  EXPECT_EQ(db->vector_search({1.0f, 0.0f, 0.0f}, 10, "m")->size(), 2u);
}

// The vector scan ranks a rough half-precision pass and rescores its candidates exactly; what
// it returns must be the exact ranking. Components are multiples of 1/4 up to 2, so every
// dot product and norm is computed exactly in any order and equal scores are common.
TEST_F(SearchTest, VectorRankingIsTheExactOne) {
  std::mt19937 rng(5);
  // Dividing by 4 gives values from -2 to 2. Products are multiples of 1/16 and at most 4, so a
  // sum over 24 components stays within 96, or 1536 sixteenths, which a float holds exactly.
  std::uniform_int_distribution<int> component(-8, 8);
  constexpr size_t kDim = 24;
  std::vector<std::string> texts;
  for (int i = 0; i < 6000; ++i) texts.push_back("chunk " + std::to_string(i));
  const int64_t doc = add_file("v.txt", texts);
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
  // Indexed by a chunk's seq, which equals its position in texts because the fixture numbers the
  // pieces in that order.
  std::vector<std::vector<float>> by_chunk;
  for (const auto& text : texts) {
    std::vector<float> v(kDim);
    for (float& x : v) x = static_cast<float>(component(rng)) / 4.0f;
    vectors.emplace_back(chunk::content_hash(text), v);
    by_chunk.push_back(v);
  }
  ASSERT_TRUE(db->store_embeddings("m", vectors).ok());
  auto chunks = *db->document_chunks(doc);
  // The results are compared for equality, so the way of rounding matters: two separate square
  // roots are multiplied, and sqrt(aa * bb) could differ in the last bit.
  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    float ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
    return aa > 0 && bb > 0 ? ab / (std::sqrt(aa) * std::sqrt(bb)) : 0.0f;
  };
  for (int q = 0; q < 20; ++q) {
    std::vector<float> query(kDim);
    for (float& x : query) x = static_cast<float>(component(rng)) / 4.0f;
    std::vector<std::pair<float, int64_t>> expected;  // best first
    for (size_t i = 0; i < chunks.size(); ++i) {
      const float c = cosine(query, by_chunk[static_cast<size_t>(chunks[i].seq)]);
      // Leaves out scores of zero or less, as the search does; otherwise the expected sizes would
      // not agree.
      if (c > 0) expected.emplace_back(c, chunks[i].id);
    }
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (uint32_t limit : {1u, 30u, 500u}) {
      auto hits = *db->vector_search(query, limit, "m");
      ASSERT_EQ(hits.size(), std::min<size_t>(limit, expected.size()));
      // Equal scores come in the order the index reads its rows, so ranks are compared by
      // score, and each hit's score must be its own exact cosine.
      for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(*hits[i].score, expected[i].first) << "query " << q << " limit " << limit << " rank " << i;
        EXPECT_EQ(*hits[i].score, cosine(query, by_chunk[static_cast<size_t>(hits[i].seq)]));
      }
    }
  }
}

TEST_F(SearchTest, VectorSearchSeesWritesFromThisAndOtherHandles) {
  add_file("a.txt", {"first"});
  ASSERT_TRUE(db->store_embeddings("m", {{chunk::content_hash("first"), {1.0f, 0.0f}}}).ok());
  // Searching before the other writes matters: anything the handle keeps from this search would be
  // outdated by the time of the next ones.
  EXPECT_EQ(db->vector_search({1.0f, 0.0f}, 10)->size(), 1u);
  auto other = IndexDb::open(db->path());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->upsert_indexed_file("b.txt", "text", 1, 1, "s", std::nullopt, std::nullopt, pieces({"second"}), 1).ok());
  ASSERT_TRUE(other->store_embeddings("m", {{chunk::content_hash("second"), {1.0f, 0.1f}}}).ok());
  // The new vector {1, 0.1} is close to the query, with a cosine of about 0.995, so it counts as
  // soon as the write of the other handle is seen.
  EXPECT_EQ(db->vector_search({1.0f, 0.0f}, 10)->size(), 2u);
  // Removing a file leaves its vector stored, so the hit has to vanish because no chunk carries
  // that hash any longer.
  ASSERT_TRUE(*db->remove_file("a.txt"));
  auto hits = *db->vector_search({1.0f, 0.0f}, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rel_path, "b.txt");
}

}  // namespace
}  // namespace quarry::testing
