/*
 * Checks the read side of the index: document listing, chunk windows, fact search and the status
 * summaries. Each test first writes files and enrichment records through the same handle, then
 * compares the returned rows, including their order. Much of the data is chosen so that a wildcard
 * treated as a pattern, or a missing sort key, would change the result.
 */
#include "fixture.h"

namespace quarry::testing {
namespace {

using IndexReadsTest = IndexFixture;

std::vector<std::string> paths_of(const std::vector<DocumentInfo>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.rel_path);
  return out;
}

TEST_F(IndexReadsTest, ListDocumentsFiltersAndOrders) {
  // The modification times fix the listing order, newest first. The two files at 300 tie and are
  // ordered by path, so a.txt precedes b.txt although it was added later.
  int64_t a = add_file("Taxes/2023/return.pdf", {"x"}, 100, "Return");
  int64_t b = add_file("notes/todo.txt", {"y"}, 200, "Taxes list");
  add_file("notes/b.txt", {"z"}, 300);
  add_file("notes/a.txt", {"w"}, 300);
  // In the stored path this is a percent sign, an underscore and a single backslash, the three
  // characters that have a special role in an escaped LIKE pattern.
  add_file("100%_done\\.txt", {"v"}, 50);
  ASSERT_TRUE(db->apply_enrichment(a, {"tax_form", "", {}, {"Tax"}, std::nullopt}, "llm", 1).ok());
  ASSERT_TRUE(db->apply_enrichment(b, {"tax_form", "", {}, {"home"}, std::nullopt}, "llm", 1).ok());

  struct Case {
    // Filters that are set must all match: both enriched documents have the type "tax_form", but
    // adding the tag "tax" leaves one.
    std::optional<std::string> filter, doc_type, tag;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt,
       {"notes/a.txt", "notes/b.txt", "notes/todo.txt", "Taxes/2023/return.pdf", "100%_done\\.txt"}},
      {"taxes", std::nullopt, std::nullopt, {"notes/todo.txt", "Taxes/2023/return.pdf"}},  // path or title, any case
      {"notes/", std::nullopt, std::nullopt, {"notes/a.txt", "notes/b.txt", "notes/todo.txt"}},
      // "%", "_" and the escape character are searched for as they are.
      {"n_tes", std::nullopt, std::nullopt, {}},
      {"%", std::nullopt, std::nullopt, {"100%_done\\.txt"}},
      {"0%_d", std::nullopt, std::nullopt, {"100%_done\\.txt"}},
      {"e\\.", std::nullopt, std::nullopt, {"100%_done\\.txt"}},
      {std::nullopt, "tax_form", "tax", {"Taxes/2023/return.pdf"}},
      {std::nullopt, std::nullopt, "Tax", {}},  // stored tags are lower case
  };
  for (const auto& c : cases) {
    auto docs = *db->list_documents(c.filter, c.doc_type, c.tag, 10);
    EXPECT_EQ(paths_of(docs), c.expected) << c.filter.value_or("-");
  }
  EXPECT_EQ((*db->list_documents(std::nullopt, std::nullopt, std::nullopt, 1)).size(), 1u);
  EXPECT_EQ((*db->list_documents(std::nullopt, std::nullopt, std::nullopt, 10)).size(), 5u);
  auto listed = *db->list_documents("return", std::nullopt, std::nullopt, 10);
  // The record said "Tax"; the listing returns the tag in its stored, lowercased form.
  EXPECT_EQ(listed[0].tags, std::vector<std::string>{"tax"});
}

TEST_F(IndexReadsTest, ChunksAndWindows) {
  int64_t doc = add_file("a.txt", {"c0", "c1", "c2", "c3"});
  ASSERT_TRUE(db->apply_enrichment(doc, {"t", "  the summary  ", {}, {}, std::nullopt}, "llm", 1).ok());
  auto chunks = *db->document_chunks(doc);
  // Four body chunks plus the summary, which sorts first because its seq is -1.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_TRUE(chunks[0].is_summary);
  EXPECT_EQ(chunks[0].seq, -1);
  EXPECT_EQ(chunks[0].text, "the summary");
  EXPECT_EQ((*db->document_by_id(doc))->chunk_count, 5);

  // An unknown chunk id gives an empty optional inside a successful result, so callers must check
  // both layers.
  EXPECT_FALSE(db->chunk_window(99999, 1, 1)->has_value());
  // One step back from c0 would reach seq -1, yet the summary is left out: the window holds body
  // chunks and simply stops at the start.
  auto around0 = **db->chunk_window(chunks[1].id, 1, 1);
  ASSERT_EQ(around0.size(), 2u);
  EXPECT_EQ(around0[0].text, "c0");
  EXPECT_EQ(around0[1].text, "c1");
  auto from_summary = **db->chunk_window(chunks[0].id, 0, 2);  // seq -1: covers body 0 and 1
  ASSERT_EQ(from_summary.size(), 2u);
  EXPECT_EQ(from_summary[1].text, "c1");
  EXPECT_EQ(*db->chunk_text(chunks[2].id), std::optional<std::string>("c1"));
  EXPECT_FALSE(db->chunk_text(99999)->has_value());
}

TEST_F(IndexReadsTest, FactsStatusAndCounts) {
  EXPECT_TRUE(db->status_counts()->empty());
  int64_t a = add_file("b.pdf", {"x"});
  int64_t b = add_file("a.pdf", {"y"});
  ASSERT_TRUE(db->apply_enrichment(a, {"t", "", {{"total", "$12.50", "amount", 2}, {"date", "03/15/2024", "date", {}}}, {}, {}},
                                   "llm", 1).ok());
  ASSERT_TRUE(db->apply_enrichment(b, {"t", "", {{"total_due", "7", "amount", {}}}, {}, {}}, "llm", 1).ok());
  auto facts = *db->facts_for_document(a);
  ASSERT_EQ(facts.size(), 2u);
  // Facts come back in the order the record gave them; sorting by key would have put "date" first.
  EXPECT_EQ(facts[0].key, "total");
  EXPECT_EQ(facts[0].page, 2);
  auto all = *db->search_facts(std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(all.size(), 3u);
  // Across documents the result follows the path, so a.pdf leads although b.pdf was added and
  // enriched first.
  EXPECT_EQ(all[0].rel_path, "a.pdf");
  // The key filter matches substrings, so "total" also finds "total_due". The value filter "12"
  // then drops that fact, whose value is "7".
  auto totals = *db->search_facts("total", "amount", "12", 10);
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].value, "$12.50");
  EXPECT_EQ((*db->search_facts("tota_", std::nullopt, std::nullopt, 10)).size(), 0u);  // "_" is no wildcard
  EXPECT_EQ((*db->search_facts("total_", std::nullopt, std::nullopt, 10)).size(), 1u);
  EXPECT_EQ((*db->search_facts(std::nullopt, std::nullopt, "%", 10)).size(), 0u);
  // The original "$12.50" is what reads return, while the normalized form is kept beside it in
  // value_norm.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts WHERE value_norm = '12.5'"), 1);

  ASSERT_TRUE(db->upsert_unextracted_file("z.png", "image", 1, 1, FileStatus::Error, std::nullopt).ok());
  ASSERT_TRUE(db->upsert_unextracted_file("y.mp3", "audio", 1, 1, FileStatus::Pending, std::nullopt).ok());
  auto counts = *db->status_counts();
  // Statuses are listed alphabetically, and a status without files has no entry.
  std::vector<std::pair<std::string, uint64_t>> expected = {{"error", 1}, {"indexed", 2}, {"pending", 1}};
  EXPECT_EQ(counts, expected);
  auto errors = *db->error_files(10);
  ASSERT_EQ(errors.size(), 1u);
  // A file stored without an error text is reported with an empty string.
  EXPECT_EQ(errors[0], std::make_pair(std::string("z.png"), std::string("")));
  EXPECT_EQ(*db->count("files"), 4u);
  // SQL cannot bind a table name as a parameter, so count has to refuse a string that is not one
  // of its tables.
  EXPECT_FALSE(db->count("files; DROP TABLE files").ok());
}

}  // namespace
}  // namespace quarry::testing
