/*
 * Checks how enrichment records, normalized fact values and embedding vectors end up in a freshly
 * created index. Each database test adds documents with add_file, applies a record or stores
 * vectors, and then looks at the outcome through the index's own reads or through scalar, which
 * queries the same file over a second SQLite connection. Vectors are tied to chunks by the content
 * hash of the chunk text, so the embedding tests hash the same strings they passed to add_file.
 */
#include "fixture.h"

namespace quarry::testing {
namespace {

using EnrichmentStoreTest = IndexFixture;

TEST_F(EnrichmentStoreTest, TagsAreTrimmedLowercasedAndDeduplicated) {
  int64_t doc = add_file("a.txt", {"x"}, 1, "Extracted");
  // "  Tax " and "tax" become equal once trimmed and lowercased, and the empty tag is dropped.
  // "ÉTÉ" requires lowercasing beyond ASCII.
  ASSERT_TRUE(db->apply_enrichment(doc, {"t", "", {}, {"  Tax ", "tax", "", "ÉTÉ"}, std::nullopt}, "llm", 9).ok());
  auto info = **db->document_by_id(doc);
  EXPECT_EQ(info.tags, (std::vector<std::string>{"tax", "été"}));
  EXPECT_EQ(info.title, "Extracted");  // no title in the record keeps the extracted one
  // An empty title is still a title, unlike nullopt, so it overwrites "Extracted".
  ASSERT_TRUE(db->apply_enrichment(doc, {"t", "", {}, {}, std::string()}, "llm", 9).ok());
  EXPECT_EQ((**db->document_by_id(doc)).title, "");
}

TEST_F(EnrichmentStoreTest, SummaryChunkIsReplacedNotAccumulated) {
  int64_t doc = add_file("a.txt", {"body one", "body two"});
  ASSERT_TRUE(db->apply_enrichment(doc, {"t", "   ", {}, {}, {}}, "llm", 1).ok());
  EXPECT_EQ(*db->count("chunks"), 2u);  // blank summary: no summary chunk
  // The document row keeps the summary exactly as given, spaces included, although no chunk is
  // made from it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents WHERE summary = '   '"), 1);
  // Applying the same record twice must leave the counts of one run: two body chunks plus one
  // summary chunk, and a single fact.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db->apply_enrichment(doc, {"t", " sum ", {{"k", "v", "other", {}}}, {"a"}, {}}, "llm", 1).ok());
  }
  EXPECT_EQ(*db->count("chunks"), 3u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks_fts"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts"), 1);
  auto missing = *db->missing_embeddings();
  bool has_summary = false;
  // The chunk holds the trimmed "sum", and its hash is taken from that trimmed text, not from "
  // sum ".
  for (const auto& [hash, text] : missing) has_summary = has_summary || (text == "sum" && hash == chunk::content_hash("sum"));
  EXPECT_TRUE(has_summary);
}

TEST_F(EnrichmentStoreTest, EnrichingAVanishedDocumentRollsBack) {
  auto r = db->apply_enrichment(424242, {"t", "summary", {}, {"x"}, {}}, "llm", 1);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(*db->count("chunks"), 0u);
  // With no summary chunk, fact or tag to insert, the same unknown id gives success, so ok() does
  // not prove that the document exists.
  EXPECT_TRUE(db->apply_enrichment(424242, {"t", "  ", {}, {}, {}}, "llm", 1).ok());
}

TEST_F(EnrichmentStoreTest, DocumentsNeedingEnrichment) {
  int64_t old_doc = add_file("old.txt", {"x"}, 100);
  add_file("new.txt", {"y"}, 200);
  ASSERT_TRUE(db->upsert_unextracted_file("pending.mp3", "audio", 1, 300, FileStatus::Pending, std::nullopt).ok());
  ASSERT_TRUE(db->apply_enrichment(old_doc, {"t", "", {}, {}, {}}, "llm", 1).ok());
  // old.txt is already enriched and the pending file has no document, which leaves new.txt.
  // Forcing brings old.txt back but still not pending.mp3.
  auto due = *db->documents_needing_enrichment(false, 4294967295u);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].rel_path, "new.txt");
  auto forced = *db->documents_needing_enrichment(true, 10);
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_EQ(forced[0].rel_path, "new.txt");  // most recently modified first
}

TEST_F(EnrichmentStoreTest, NormalizeValueTable) {
  // Kinds match exactly, so "Date" yields nothing. Slashed dates are month first, and an
  // impossible day such as 02/30 is rejected. Amounts lose trailing zeros, and one too large for
  // int64_t is clamped to its maximum.
  struct Case {
    const char* kind;
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {"date", " 03/15/2024 ", "2024-03-15"},
      {"date", "2024-03-15", "2024-03-15"},
      {"date", "March 15, 2024", "2024-03-15"},
      {"date", "Mar 15, 2024", "2024-03-15"},
      {"date", "03/05/24", "2024-03-05"},
      {"date", "02/30/2024", std::nullopt},
      {"date", "next Tuesday", std::nullopt},
      {"Date", "2024-03-15", std::nullopt},
      {"amount", "$12.50", "12.5"},
      {"amount", "3,000", "3000"},
      {"amount", "-12", "-12"},
      {"amount", "€ 0.125", "0.125"},
      {"amount", "n/a", std::nullopt},
      {"amount", "1.2.3", std::nullopt},
      {"amount", "99999999999999999999999", "9223372036854775807"},
      {"note", "12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_value(c.kind, c.value), c.expected) << c.kind << " " << c.value;
}

TEST_F(EnrichmentStoreTest, EmbeddingModelChangeWipesVectors) {
  add_file("a.txt", {"alpha", "beta"});
  ASSERT_TRUE(db->store_embeddings("old", {{chunk::content_hash("alpha"), {1.0f, 0.0f}}}).ok());
  EXPECT_FALSE(*db->ensure_embedding_model("old"));  // first call records, keeps vectors
  EXPECT_EQ(*db->count("embeddings"), 1u);
  // Two chunks and one stored vector leave "beta" missing.
  EXPECT_EQ(db->missing_embeddings()->size(), 1u);
  EXPECT_TRUE(*db->ensure_embedding_model("new"));
  EXPECT_EQ(*db->count("embeddings"), 0u);
  EXPECT_FALSE(*db->ensure_embedding_model("new"));
  EXPECT_EQ(*db->embedding_model(), std::optional<std::string>("new"));
}

TEST_F(EnrichmentStoreTest, PruneRemovesOnlyUnusedVectors) {
  add_file("a.txt", {"shared", "only a"});
  add_file("b.txt", {"shared"});
  ASSERT_TRUE(db->store_embeddings("m", {{chunk::content_hash("shared"), {1.0f}},
                                         {chunk::content_hash("only a"), {2.0f}}}).ok());
  EXPECT_EQ(*db->prune_orphan_embeddings(), 0u);
  ASSERT_TRUE(*db->remove_file("a.txt"));
  // b.txt still has a chunk with the hash of "shared", so the vector for "only a" alone is
  // removed.
  EXPECT_EQ(*db->prune_orphan_embeddings(), 1u);
  EXPECT_EQ(*db->count("embeddings"), 1u);
}

}  // namespace
}  // namespace quarry::testing
