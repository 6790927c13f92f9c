/*
 * Checks the text the tools give back, mostly by whole-string comparison, against a real index in
 * a temp folder. Tests write documents, vectors and status values through `db`, while the tools
 * read through the server's own connection to the same file, so data added between two calls is
 * seen by the second. The server is built on the first tool call, so changes to `config` and
 * `services` come before it. A tool failure is an ordinary result with `isError` set and text that
 * starts with "error: "; an unknown tool name gives a protocol error instead.
 */
#include "quarry/mcp/tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/search_hit.h"
#include "mcp_fixture.h"
#include "quarry/core/text.h"

namespace quarry::mcp::testing {
namespace {

using nlohmann::json;

// The words are chosen for counting hits: "tax" is in all three sample chunks, while "alpha",
// "beta" and "notes" are in one each.
class ToolsTest : public McpFixture {
 protected:
  // A pdf with one chunk on page 4 and one on pages 4 to 6, and a text file.
  void add_sample() {
    // Indexed at 2000, later than the text file's 1000. The ids stay 0 until this runs.
    pdf_doc = add_file("tax/return.pdf",
                       {piece(0, "alpha tax refund", 4, 4), piece(1, "beta tax owed", 4, 6)}, 2000, "pdf");
    text_doc = add_file("notes.txt", {piece(0, "tax notes for later")}, 1000);
  }
  int64_t pdf_doc = 0;
  int64_t text_doc = 0;
};

// Adds the prefix that failed tool calls carry, so the expected strings show only the message.
std::string err(const std::string& message) { return "error: " + message; }

TEST_F(ToolsTest, SearchDocumentsHeadersAndTexts) {
  add_sample();
  // Enrichment supplies the document type, which the header then shows in parentheses after the
  // path.
  ASSERT_TRUE(db->apply_enrichment(pdf_doc, {"tax_return", "", {}, {}, std::nullopt}, "llm", 1).ok());
  auto a = call_tool("search_documents", {{"query", "alpha"}, {"mode", "keyword"}});
  ASSERT_FALSE(a.is_error) << a.text;
  int64_t chunk = first_chunk_id("tax/return.pdf");
  // Pages 4 to 4 shrink to "p4", and 4 to 6 below becomes "p4-6". A file with neither type nor
  // pages, such as notes.txt, has a header that ends at its path.
  EXPECT_EQ(a.text, "1 result(s) for \"alpha\"\n\n[chunk " + std::to_string(chunk) + " | doc " +
                        std::to_string(pdf_doc) + "] tax/return.pdf (tax_return) p4\nalpha tax refund\n");

  auto b = call_tool("search_documents", {{"query", "beta"}});  // hybrid, no vectors: keyword alone
  EXPECT_NE(b.text.find("] tax/return.pdf (tax_return) p4-6\nbeta tax owed\n"), std::string::npos) << b.text;
  EXPECT_TRUE(b.text.ends_with("\n\n(keyword matches only: the index holds no vectors, so semantic search is off — "
                               "`quarry scan` says why)\n"))
      << b.text;
  EXPECT_EQ(a.text.find("keyword matches only"), std::string::npos);  // asked for keyword mode
  auto c = call_tool("search_documents", {{"query", "notes"}, {"mode", "hybrid"}});
  EXPECT_NE(c.text.find("] notes.txt\ntax notes for later\n"), std::string::npos) << c.text;
  // Having no matches is a plain answer, and the keyword-only note is not added to it even though
  // this search is hybrid with no vectors.
  EXPECT_EQ(call_tool("search_documents", {{"query", "zebra"}}).text, "No matches for \"zebra\".");
}

// The headers the tool writes are the ones an agent's citations read back: every hit's path,
// type and pages, for paths with brackets and words that look like pages.
TEST_F(ToolsTest, SearchHitHeadersReadBackAsTheHitsTheyName) {
  const int64_t bill = add_file("Scans/bill (2).pdf", {piece(0, "walnut receipt", 2, 3)}, 2000, "pdf");
  ASSERT_TRUE(db->apply_enrichment(bill, {"receipt", "", {}, {}, std::nullopt}, "llm", 1).ok());
  add_file("Old (copy)/plan p2.md", {piece(0, "walnut plan")}, 1000);
  auto found = call_tool("search_documents", {{"query", "walnut"}, {"mode", "keyword"}});
  ASSERT_FALSE(found.is_error) << found.text;
  std::vector<common::SearchHitHeader> headers;
  // Tries every line of the answer as a header. Chunk texts and the count line give nothing and
  // are passed over. When no further line feed is found, `end` becomes the text's size, so the
  // next start lies past it and the loop ends.
  size_t start = 0;
  while (start < found.text.size()) {
    const size_t end = std::min(found.text.find('\n', start), found.text.size());
    if (auto header = common::parse_search_hit_header(std::string_view(found.text).substr(start, end - start)))
      headers.push_back(*header);
    start = end + 1;
  }
  ASSERT_EQ(headers.size(), 2u) << found.text;
  // Sorted by path because the ranking of the two hits is not what is tested here.
  std::sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(headers[0].path, "Old (copy)/plan p2.md");
  // "(copy)" and "p2" belong to the path and must not be taken for a type or a page.
  EXPECT_EQ(headers[0].type, std::nullopt);
  EXPECT_EQ(headers[0].pages, std::nullopt);
  EXPECT_EQ(headers[1].path, "Scans/bill (2).pdf");
  EXPECT_EQ(headers[1].type, "receipt");
  EXPECT_EQ(headers[1].pages, "p2-3");
}

TEST_F(ToolsTest, SearchDocumentsArgumentsAndModes) {
  std::vector<chunk::ChunkPiece> many;
  // Sixty chunks share "common", more than the largest limit of 50, so the limit and not the data
  // decides the counts below.
  for (int i = 0; i < 60; ++i) many.push_back(piece(i, "common word " + std::to_string(i)));
  add_file("many.txt", many);
  // Has to be set before the first tool call builds the server; add_file does not build it.
  config.retrieval.result_limit = 3;
  // Gives the first word of the answer, the count in "3 result(s) ...". `args` is taken by value
  // so that keyword mode can be filled in when a case names no mode.
  auto count_of = [&](json args) {
    if (!args.contains("mode")) args["mode"] = "keyword";
    auto a = call_tool("search_documents", args);
    return a.text.substr(0, a.text.find(' '));
  };
  // Zero is raised to 1 and 500 lowered to 50, but a negative, fractional or string limit counts
  // as not given and takes the configured 3.
  EXPECT_EQ(count_of({{"query", "common"}, {"limit", 0}}), "1");
  EXPECT_EQ(count_of({{"query", "common"}, {"limit", 500}}), "50");
  EXPECT_EQ(count_of({{"query", "common"}, {"limit", -3}}), "3");
  EXPECT_EQ(count_of({{"query", "common"}, {"limit", 2.5}}), "3");
  EXPECT_EQ(count_of({{"query", "common"}, {"limit", "7"}}), "3");
  // A mode that is not a string counts as absent too, so the default applies; the key is present,
  // so the helper leaves it alone.
  EXPECT_EQ(count_of({{"query", "common"}, {"limit", 7}, {"mode", 3}}), "7");           // hybrid
  EXPECT_EQ(count_of({{"query", "common"}, {"limit", 50}, {"mode", "hybrid"}}), "30");  // fts_candidates

  struct Case {
    json args;
    std::string text;
  };
  // A string that names no mode is refused, and case matters. Semantic mode without vectors is an
  // error, whereas hybrid would go on with keywords alone.
  const Case failures[] = {
      {{{"query", "   "}}, err("'query' (non-empty string) is required")},
      {json::object(), err("'query' (non-empty string) is required")},
      {{{"query", 5}}, err("'query' (non-empty string) is required")},
      {{{"query", "x"}, {"mode", "Keyword"}}, err("unknown mode \"Keyword\" (hybrid, keyword, or semantic)")},
      {{{"query", "x"}, {"mode", "semantic"}}, err("no embeddings in the index; run `quarry scan`")},
  };
  for (const auto& f : failures) {
    auto a = call_tool("search_documents", f.args);
    EXPECT_TRUE(a.is_error) << f.args;
    EXPECT_EQ(a.text, f.text) << f.args;
  }
  // Arguments that are not an object count as absent.
  EXPECT_EQ(call_tool("search_documents", json::array({"common"})).text,
            err("'query' (non-empty string) is required"));
}

TEST_F(ToolsTest, EmbedderIsBuiltOnceAndOnlyWhenVectorsExist) {
  add_sample();
  int built = 0;
  // Counts the builds and passes on to the real factory, so the searches still work.
  services.make_embedder = [&](const Config& c, const std::filesystem::path& models) {
    ++built;
    return make_embedder(c, models);
  };
  // Fails for lack of vectors before an embedder is made, so the count stays 0.
  EXPECT_TRUE(call_tool("search_documents", {{"query", "alpha"}, {"mode", "semantic"}}).is_error);
  EXPECT_EQ(built, 0);
  // Written through the test's own connection after the server has started. The next search must
  // notice the vectors without a restart.
  embed_all();
  auto a = call_tool("search_documents", {{"query", "alpha refund"}, {"mode", "semantic"}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_NE(a.text.find("alpha tax refund"), std::string::npos) << a.text;
  EXPECT_FALSE(call_tool("search_documents", {{"query", "beta"}}).is_error);
  // The semantic search built the embedder and the hybrid one after it used the same one again.
  EXPECT_EQ(built, 1);
}

TEST_F(ToolsTest, VectorsOfAnotherEmbedderAreNotMixedIn) {
  add_sample();
  // The vectors come from the same hasher and would match well; only the model name they are
  // stored under differs, so the name alone must keep them out.
  embed_all("some-other-model");
  // Unlike an index without vectors, which is an error, this one gives an empty result.
  EXPECT_EQ(call_tool("search_documents", {{"query", "alpha refund"}, {"mode", "semantic"}}).text,
            "No matches for \"alpha refund\".");
  auto hybrid = call_tool("search_documents", {{"query", "alpha"}});
  // One hit, from the keyword side. Vector hits would have been able to add the other chunks.
  EXPECT_TRUE(hybrid.text.starts_with("1 result(s)")) << hybrid.text;
}

TEST_F(ToolsTest, EmbedderFailureIsTheToolsFailureAndIsRetried) {
  add_sample();
  embed_all();
  // embed_all makes its vectors with the hasher directly and does not read this setting. The
  // server, not built yet, will find vectors in the index and then fail to make an embedder for
  // the query.
  config.embeddings.provider = "nope";
  int built = 0;
  services.make_embedder = [&](const Config& c, const std::filesystem::path& models) {
    ++built;
    return make_embedder(c, models);
  };
  bool asked = false;
  // Only records that it was reached. It must not be: the embedder is made first, and its failure
  // is what the caller gets.
  services.ask = [&](IndexDb&, const Config&, Embedder*, std::string_view, const std::function<bool()>&) -> Result<std::string> {
    asked = true;
    return std::string("answer");
  };
  auto a = call_tool("search_documents", {{"query", "alpha"}});
  EXPECT_TRUE(a.is_error);
  EXPECT_TRUE(a.text.starts_with("error: unknown embeddings.provider \"nope\"")) << a.text;
  EXPECT_TRUE(call_tool("ask", {{"question", "why?"}}).is_error);
  EXPECT_FALSE(asked);
  // One attempt for the search and one for the question: a failure is not remembered, so a later
  // call can succeed once its cause is gone.
  EXPECT_EQ(built, 2);
  // Keyword mode needs no embedder and works in spite of the bad provider.
  EXPECT_FALSE(call_tool("search_documents", {{"query", "alpha"}, {"mode", "keyword"}}).is_error);
}

TEST_F(ToolsTest, GetChunkWindows) {
  std::vector<chunk::ChunkPiece> chunks;
  for (int i = 0; i < 30; ++i)
    chunks.push_back(piece(i, "part " + std::to_string(i), i == 2 ? std::optional<int64_t>(3) : std::nullopt,
                           i == 2 ? std::optional<int64_t>(5) : std::nullopt));
  int64_t doc = add_file("long.txt", chunks);
  auto rows = *db->document_chunks(doc);
  // Treats the position in `rows` as the chunk's sequence number, which relies on document_chunks
  // giving them in order.
  auto id = [&](int seq) { return rows[seq].id; };
  auto sid = [&](int seq) { return std::to_string(id(seq)); };

  auto a = call_tool("get_chunk", {{"chunk_id", id(2)}});
  // With no window given, one neighbour on each side is shown. The arrow marks the chunk asked
  // for, and only part 2 has pages, hence "p3-5" on it alone.
  EXPECT_EQ(a.text, "long.txt — chunks around " + sid(2) + ":\n\n  [chunk " + sid(1) +
                        "]\npart 1\n\n→ [chunk " + sid(2) + "] p3-5\npart 2\n\n  [chunk " + sid(3) +
                        "]\npart 3\n");
  EXPECT_EQ(call_tool("get_chunk", {{"chunk_id", id(4)}, {"before", 0}, {"after", 0}}).text,
            "long.txt — chunks around " + sid(4) + ":\n\n→ [chunk " + sid(4) + "]\npart 4\n");
  // `before` is cut from 100 to 20: from chunk 25 the window reaches back to 5 and leaves out 4.
  // The closing bracket in the searched text keeps one id from matching the start of a longer one.
  auto wide = call_tool("get_chunk", {{"chunk_id", id(25)}, {"before", 100}, {"after", 0}});
  EXPECT_NE(wide.text.find("[chunk " + sid(5) + "]"), std::string::npos);
  EXPECT_EQ(wide.text.find("[chunk " + sid(4) + "]"), std::string::npos);

  // The id must be a JSON integer; "3" as a string or 2.0 is refused as an argument. A negative
  // integer passes that check and fails as an unknown id.
  EXPECT_EQ(call_tool("get_chunk", {{"chunk_id", sid(2)}}).text, err("'chunk_id' (integer) is required"));
  EXPECT_EQ(call_tool("get_chunk", {{"chunk_id", 2.0}}).text, err("'chunk_id' (integer) is required"));
  EXPECT_EQ(call_tool("get_chunk", {{"chunk_id", 999999}}).text, err("no chunk with id 999999"));
  EXPECT_EQ(call_tool("get_chunk", {{"chunk_id", -4}}).text, err("no chunk with id -4"));
}

TEST_F(ToolsTest, GetDocumentHeadFactsAndPagedBody) {
  int64_t doc = add_file("r.pdf", {piece(0, "page three", 3, 3), piece(1, "more")}, 1000, "pdf");
  // The facts are printed in the order given here, "total" before "shop", while the tags come out
  // sorted.
  EnrichmentRecord record{"receipt",
                          "A receipt",
                          {{"total", "$12.50", "amount", 1}, {"shop", "Acme", "party", {}}},
                          {"b", "a"},
                          std::string("Receipt")};
  ASSERT_TRUE(db->apply_enrichment(doc, record, "llm", 1).ok());
  auto a = call_tool("get_document", {{"document_id", doc}});
  // The 27 characters are the page line with its line feed (11), "page three" with its own (11)
  // and "more" with its own (5). The second chunk has no pages and so gets no page line.
  EXPECT_EQ(a.text,
            "r.pdf [pdf]\ntitle: Receipt\ntype: receipt\ntags: a, b\nsummary: A receipt\nfacts:\n"
            "  total = $12.50 [amount]\n  shop = Acme [party]\n"
            "\n--- text (27 chars, showing 0..27) ---\n[page p3 ]\npage three\nmore\n");
  // Selection: id wins over path, a non-integer id yields to the path, the path is trimmed.
  int64_t other = add_file("other.txt", {piece(0, "x")});
  EXPECT_TRUE(
      call_tool("get_document", {{"document_id", doc}, {"rel_path", "other.txt"}}).text.starts_with("r.pdf"));
  EXPECT_TRUE(call_tool("get_document", {{"document_id", 1.5}, {"rel_path", " other.txt "}})
                  .text.starts_with("other.txt"));
  // No document has this id: only two were added, and the id lies 100 above the newer one.
  EXPECT_EQ(call_tool("get_document", {{"document_id", other + 100}}).text,
            err("no document with id " + std::to_string(other + 100)));
  EXPECT_EQ(call_tool("get_document", {{"rel_path", " gone.txt "}}).text,
            err("no indexed document at \"gone.txt\" — try list_documents or sync_status"));
  // A path of blanks is empty once trimmed and counts as not given.
  EXPECT_EQ(call_tool("get_document", {{"rel_path", "  "}}).text,
            err("'document_id' (integer) or 'rel_path' (string) is required"));
}

TEST_F(ToolsTest, GetDocumentPagesByCharacters) {
  std::vector<chunk::ChunkPiece> chunks;
  // Each chunk repeats a different letter, so neighbours share no text that could be joined as
  // overlap, and the end of the last page is recognisable by its "j".
  for (int i = 0; i < 10; ++i) chunks.push_back(piece(i, std::string(9999, static_cast<char>('a' + i))));
  int64_t doc = add_file("big.txt", chunks);  // body: 10 × (9,999 + LF) = 100,000 characters
  auto page = [&](std::optional<int64_t> offset) {
    json args = {{"document_id", doc}};
    if (offset) args["offset"] = *offset;
    return call_tool("get_document", args).text;
  };
  // A page holds 40,000 characters. The marker names the offset to ask for next, so a caller can
  // walk through at 0, 40000 and 80000.
  auto first = page(std::nullopt);
  EXPECT_NE(first.find("--- text (100000 chars, showing 0..40000) ---\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\n--- truncated; call again with offset=40000 for more ---\n"));
  // The last page is short, 20,000 characters, and ends with the text itself, without a marker.
  auto last = page(80000);
  EXPECT_NE(last.find("showing 80000..100000) ---\n"), std::string::npos);
  EXPECT_TRUE(last.ends_with(std::string(9999, 'j') + "\n"));
  // An offset equal to the length is already past the end, since offsets count from 0. The answer
  // says so and is not an empty page.
  EXPECT_TRUE(page(100000).ends_with("\n(offset 100000 is past the end; text is 100000 chars)\n"));

  // Each "é" is two bytes in UTF-8, so a page of 40,000 characters must hold 80,000 bytes.
  // Counting bytes would give half of that.
  std::string two_byte;
  for (int i = 0; i < 50000; ++i) two_byte += "é";
  int64_t wide = add_file("wide.txt", {piece(0, two_byte)});
  auto text = call_tool("get_document", {{"document_id", wide}}).text;
  std::string marker = "showing 0..40000) ---\n";
  auto start = text.find(marker) + marker.size();
  auto stop = text.find("\n--- truncated; call again with offset=40000");
  EXPECT_EQ(stop - start, 80000u);

  // A document without chunks is still found and says that it has no text.
  int64_t empty = add_file("empty.txt", {});
  EXPECT_TRUE(call_tool("get_document", {{"document_id", empty}}).text.ends_with("\n(no extracted text)\n"));
}

TEST_F(ToolsTest, SearchQueriesAreBounded) {
  add_sample();
  std::string repeated;
  for (int i = 0; i < 400; ++i) repeated += "tax ";  // 1,600 characters, one word
  // Repeats count once toward the limit on words, and 1,600 characters is within the 2,000
  // allowed, so this is simply a search for "tax" that finds all three sample chunks.
  EXPECT_TRUE(call_tool("search_documents", {{"query", repeated}}).text.starts_with("3 result(s)"));
  EXPECT_EQ(call_tool("search_documents", {{"query", std::string(2001, 'x')}}).text,
            err("query too long: 2001 characters, at most 2000 are searched"));
  std::string many;
  // "w0" to "w64" are 65 different words in only 250 characters, so the limit on words is reached
  // and not the one on length.
  for (int i = 0; i < 65; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_EQ(call_tool("search_documents", {{"query", many}, {"mode", "keyword"}}).text,
            err("query has more than 64 different words; search with fewer"));
}

// What a caller sends is bounded before it reaches the index, and never echoed whole: a text
// longer than its argument takes or holding a NUL is refused naming the argument, a value an
// error names is cut to its start, and a filter at its limit still runs.
TEST_F(ToolsTest, ArgumentsAreBoundedBeforeTheIndexAndNeverEchoedWhole) {
  add_sample();
  const std::string long_path(100'000, 'p');
  // The cut form keeps the first 200 characters and states the full length.
  const std::string cut_path = std::string(200, 'q') + "… (3000 characters)";
  // The explicit length of 10 keeps the text after the NUL; built from the literal alone, the
  // string would end at "tax".
  const std::string with_nul = std::string("tax\0refund", 10);
  struct Case {
    const char* tool;
    json args;
    std::string text;
  };
  // The two get_document rows differ in where they stop: 100,000 characters are refused at the
  // limit of 4,096, while 3,000 are looked up, not found, and echoed in the cut form. The
  // 5,000-character mode is refused for its length, before its value is compared with the known
  // modes. The filter of exactly 1,000 characters runs.
  const Case cases[] = {
      {"get_document", {{"rel_path", long_path}}, err("'rel_path' is 100000 characters long; at most 4096 are taken")},
      {"get_document", {{"rel_path", std::string(3000, 'q')}},
       err("no indexed document at \"" + cut_path + "\" — try list_documents or sync_status")},
      {"reindex_file", {{"rel_path", long_path}}, err("'rel_path' is 100000 characters long; at most 4096 are taken")},
      {"search_documents", {{"query", with_nul}}, err("'query' holds a NUL character (U+0000), which no query can hold")},
      {"search_documents", {{"query", "tax"}, {"mode", std::string(5000, 'K')}},
       err("'mode' is 5000 characters long; at most 100 are taken")},
      {"list_documents", {{"filter", std::string(1 << 20, 'f')}},
       err("'filter' is 1048576 characters long; at most 1000 are taken")},
      {"list_documents", {{"filter", std::string(1000, 'f')}}, "No documents match."},
      {"list_documents", {{"tag", with_nul}}, err("'tag' holds a NUL character (U+0000), which no tag can hold")},
      {"search_facts", {{"value_contains", std::string(1001, 'v')}},
       err("'value_contains' is 1001 characters long; at most 1000 are taken")},
      {"ask", {{"question", std::string(4001, 'a')}}, err("'question' is 4001 characters long; at most 4000 are taken")},
  };
  for (const Case& c : cases) {
    const ToolAnswer answer = call_tool(c.tool, c.args);
    // The arguments are cut in the failure output as well, since one of them is a megabyte long.
    EXPECT_EQ(answer.text, c.text) << c.tool << " " << c.args.dump().substr(0, 80);
    EXPECT_EQ(answer.is_error, c.text.starts_with("error: ")) << c.tool;
  }
  // A tool or method name is cut too.
  const auto unknown = server().tools_call(1, {{"arguments", json::object()}, {"name", std::string(10'000, 'n')}});
  EXPECT_EQ(unknown.at("error").at("message"), "unknown tool: " + std::string(200, 'n') + "… (10000 characters)");
  const auto method = server().handle({{"id", 1}, {"jsonrpc", "2.0"}, {"method", std::string(10'000, 'm')}}, {});
  ASSERT_TRUE(method.has_value());
  EXPECT_EQ(method->at("error").at("message"), "method not found: " + std::string(200, 'm') + "… (10000 characters)");
}

TEST_F(ToolsTest, GetDocumentReadsOverlappingChunksOnce) {
  // The same sizes go to the configuration and to chunk_text below, so the server's settings agree
  // with how the chunks were cut.
  config.index.chunk_target_tokens = 100;
  config.index.chunk_overlap_tokens = 20;
  std::string text;
  for (int p = 0; p < 30; ++p) {
    // Paragraphs vary from 8 to 16 words, and every word is unique ("word3_5"), so a word read
    // twice or lost at a chunk boundary changes the list compared at the end.
    for (int w = 0; w < 8 + p % 9; ++w) text += "word" + std::to_string(p) + "_" + std::to_string(w) + " ";
    text += "\n\n";
  }
  auto chunks = chunk::chunk_text(text, 100, 20);
  // Makes sure that there are several boundaries with overlap to test.
  ASSERT_GT(chunks.size(), 3u);
  int64_t doc = add_file("long.txt", chunks);
  auto answer = call_tool("get_document", {{"document_id", doc}}).text;
  // Skips the heading line; the 6 is the length of the searched text. The whole document is under
  // 4,000 characters, so it fits on one page and no marker follows.
  auto body = answer.substr(answer.find(") ---\n") + 6);
  // Compared word by word, as the blanks between paragraphs need not come back the same.
  EXPECT_EQ(text::split_whitespace(body), text::split_whitespace(text));
}

TEST_F(ToolsTest, ListDocuments) {
  // Indexed later than b/late.md (5000 against 4000) but modified earlier, so the expected order
  // shows that the list goes by indexing time.
  int64_t a = add_file("a/receipt.txt", {piece(0, "one"), piece(1, "two")}, 5000, "text", 1709967900000);
  ASSERT_TRUE(db->apply_enrichment(a, {"receipt", "", {}, {"z", "y"}, std::nullopt}, "llm", 1).ok());
  int64_t b = add_file("b/late.md", {piece(0, "x")}, 4000, "markdown", 1710027000000);
  auto list = call_tool("list_documents", json::object());
  // Times are in UTC to the minute, and tags are sorted. Type and tags are left out for the second
  // document, which has neither.
  EXPECT_EQ(list.text,
            "2 document(s), most recently indexed first\n- [doc " + std::to_string(a) +
                "] a/receipt.txt [text] (receipt) tags: y,z — 2 chunk(s), modified 2024-03-09 07:05\n"
                "- [doc " +
                std::to_string(b) + "] b/late.md [markdown] — 1 chunk(s), modified 2024-03-09 23:30\n");
  // The blanks around the filter are trimmed, or nothing would match.
  EXPECT_TRUE(call_tool("list_documents", {{"filter", " late "}}).text.starts_with("1 document(s)"));
  EXPECT_TRUE(
      call_tool("list_documents", {{"doc_type", "receipt"}, {"tag", "y"}}).text.starts_with("1 document(s)"));
  EXPECT_TRUE(call_tool("list_documents", {{"limit", 0}}).text.starts_with("1 document(s)"));
  EXPECT_EQ(call_tool("list_documents", {{"tag", "nope"}}).text, "No documents match.");

  for (int i = 0; i < 60; ++i) add_file("bulk/" + std::to_string(i) + ".txt", {piece(0, "b")});
  // There are 62 documents now: the default limit shows 50, while a limit of 1000 is enough for
  // all of them.
  EXPECT_TRUE(call_tool("list_documents", json::object()).text.starts_with("50 document(s)"));
  EXPECT_TRUE(call_tool("list_documents", {{"limit", 1000}}).text.starts_with("62 document(s)"));
}

TEST_F(ToolsTest, SearchFacts) {
  // Kept to compare with a later search whose filters match nothing, which must give the very same
  // text.
  const std::string none = call_tool("search_facts", json::object()).text;
  EXPECT_EQ(none.size(), 146u);
  EXPECT_TRUE(none.starts_with("No facts match. (Facts are populated by LLM enrichment;"));
  int64_t doc = add_file("r.pdf", {piece(0, "x")}, 1000, "pdf");
  ASSERT_TRUE(db->apply_enrichment(doc,
                                   {"receipt",
                                    "",
                                    {{"sale_price", "$300", "amount", 2}, {"buyer", "Ann", "party", {}}},
                                    {},
                                    std::nullopt},
                                   "llm", 1)
                  .ok());
  std::string d = std::to_string(doc);
  // "buyer" comes first though it was stored second. The page appears only for the fact that has
  // one.
  EXPECT_EQ(call_tool("search_facts", json::object()).text, "2 fact(s)\n- [doc " + d +
                                                                "] r.pdf: buyer = Ann [party]\n- [doc " + d +
                                                                "] r.pdf p2: sale_price = $300 [amount]\n");
  // The key matches as a part of "sale_price", and the kind is trimmed before it is compared.
  EXPECT_TRUE(
      call_tool("search_facts", {{"key", "price"}, {"kind", " amount "}}).text.starts_with("1 fact(s)"));
  // A kind outside the listed values, here by its capital letter, finds nothing and is not an
  // error.
  EXPECT_EQ(call_tool("search_facts", {{"kind", "Date"}}).text, none);
  EXPECT_TRUE(call_tool("search_facts", {{"limit", 0}}).text.starts_with("1 fact(s)"));
}

TEST_F(ToolsTest, SyncStatus) {
  // A new index has no line for the backlog or for any file status; those appear once there is
  // something recorded.
  EXPECT_EQ(call_tool("sync_status", json::object()).text,
            "Index status\nlast scan: never\nchunks: 0, embedded: 0\n");
  add_sample();
  embed_all();
  ASSERT_TRUE(
      db->upsert_unextracted_file("z.pdf", "pdf", 1, 1, FileStatus::Error, std::string("bad xref")).ok());
  ASSERT_TRUE(db->upsert_unextracted_file("y.mp3", "audio", 1, 1, FileStatus::Pending, std::nullopt).ok());
  ASSERT_TRUE(db->set_last_scan_ms(1709967900000).ok());
  // A recorded backlog of 0 prints "none", unlike one that was never recorded, which prints no
  // line.
  ASSERT_TRUE(db->set_index_backlog(0).ok());
  EXPECT_EQ(
      call_tool("sync_status", "ignored").text,
      "Index status\nlast scan: 2024-03-09 07:05\nerror: 1\nindexed: 2\npending: 1\nchunks: 3, embedded: 3\n"
      "file backlog: none\nrecent errors:\n- z.pdf: bad xref\n");
  ASSERT_TRUE(db->set_index_backlog(12).ok());
  EXPECT_NE(call_tool("sync_status", json::object()).text.find("\nfile backlog: 12 to index\n"),
            std::string::npos);
  ASSERT_TRUE(db->upsert_unextracted_file("x.ogg", "audio", 1, 1, FileStatus::Pending,
                                          std::string("transcription is off ([transcription] enabled = false)"))
                  .ok());
  // Two files are pending, but the count is 1: y.mp3 was stored without a reason, and only x.ogg
  // gives this one.
  EXPECT_NE(call_tool("sync_status", json::object())
                .text.find("\nfile backlog: 12 to index\npending because transcription is off ([transcription] "
                           "enabled = false): 1\n"),
            std::string::npos);
  // The count appears with the command that would carry out the removals; until then those files
  // stay searchable.
  ASSERT_TRUE(db->set_held_back_removals(40).ok());
  EXPECT_NE(call_tool("sync_status", json::object())
                .text.find("enabled = false): 1\nremovals held back: 40 file(s) the last scan no longer "
                           "saw are still searchable; if they were really deleted, run `quarry scan "
                           "--force-removals`\n"),
            std::string::npos);
}

// A document whose text was cut at the readers' cap says so where it is read and in the status.
TEST_F(ToolsTest, TextCutAtTheCapIsSaidByGetDocumentAndSyncStatus) {
  // The mark is set by hand on a short file, so no large text is needed; both tools go by what is
  // stored and not by the size of the text.
  add_sample();
  const std::string note = "indexed in part: the file holds more text than is indexed; only its first 2097152 "
                           "bytes of text can be searched or read\n";
  EXPECT_EQ(call_tool("get_document", {{"rel_path", "notes.txt"}}).text.find("indexed in part"), std::string::npos);
  EXPECT_EQ(call_tool("sync_status", json::object()).text.find("indexed in part"), std::string::npos);
  ASSERT_TRUE(db->set_text_cut("notes.txt", 2097152).ok());
  EXPECT_NE(call_tool("get_document", {{"rel_path", "notes.txt"}}).text.find("\n" + note), std::string::npos);
  // The note belongs to the one document and must not show on others.
  EXPECT_EQ(call_tool("get_document", {{"rel_path", "tax/return.pdf"}}).text.find("indexed in part"),
            std::string::npos);
  EXPECT_NE(call_tool("sync_status", json::object())
                .text.find("\nindexed in part: 1 file(s) hold more text than a file may give; the rest of their "
                           "text is not searchable\n"),
            std::string::npos);
  // Clearing the mark removes the note again.
  ASSERT_TRUE(db->set_text_cut("notes.txt", std::nullopt).ok());
  EXPECT_EQ(call_tool("get_document", {{"rel_path", "notes.txt"}}).text.find("indexed in part"), std::string::npos);
}

// A name that is not UTF-8 is shown with "\xNN" escapes, and that form finds it again.
TEST_F(ToolsTest, NamesThatAreNotUtf8AreShownEscapedAndFoundByThatForm) {
  // The two names differ only in the byte that is not UTF-8. If such bytes were shown as one
  // replacement character, the names would look alike and could not be told apart.
  add_file("col-\xFF.txt", {piece(0, "crimson colour chart")});
  add_file("col-\xFE.txt", {piece(0, "teal colour chart")});
  std::string given;
  services.reindex_path = [&](IndexDb&, const Config&, std::string_view p) -> Result<std::string> {
    // Copies the path, as the view need not outlive the call.
    given = std::string(p);
    return std::string("ok");
  };
  const auto listed = call_tool("list_documents", json::object()).text;
  EXPECT_NE(listed.find("] col-\\xFF.txt [text]"), std::string::npos) << listed;
  EXPECT_NE(listed.find("] col-\\xFE.txt [text]"), std::string::npos) << listed;
  const auto doc = call_tool("get_document", {{"rel_path", "col-\\xFE.txt"}});
  ASSERT_FALSE(doc.is_error) << doc.text;
  EXPECT_TRUE(doc.text.starts_with("col-\\xFE.txt [text]\n")) << doc.text;
  EXPECT_NE(doc.text.find("teal"), std::string::npos);
  EXPECT_NE(call_tool("search_documents", {{"query", "crimson"}, {"mode", "keyword"}}).text.find("] col-\\xFF.txt"),
            std::string::npos);
  EXPECT_EQ(call_tool("reindex_file", {{"rel_path", "col-\\xFF.txt"}}).text, "ok");
  // The service receives the raw byte and not the four characters that were typed.
  EXPECT_EQ(given, "col-\xFF.txt");
  // A name that really is written with a backslash stays as it is.
  add_file("lit-\\x41.txt", {piece(0, "literal")});
  // \x41 would stand for "A", so decoding every such form would look for "lit-A.txt". The name
  // exactly as given has to win when a file has it.
  EXPECT_EQ(call_tool("reindex_file", {{"rel_path", "lit-\\x41.txt"}}).text, "ok");
  EXPECT_EQ(given, "lit-\\x41.txt");
}

// The arguments are checked before the service is looked for: a bad argument gets its own message
// even though no service is set.
TEST_F(ToolsTest, AskAndReindexWithoutServicesFail) {
  EXPECT_EQ(call_tool("ask", {{"question", " "}}).text, err("'question' (non-empty string) is required"));
  EXPECT_EQ(call_tool("reindex_file", {{"rel_path", 3}}).text,
            err("'rel_path' (non-empty string) is required"));
  EXPECT_TRUE(call_tool("ask", {{"question", "q"}}).is_error);
  EXPECT_TRUE(call_tool("reindex_file", {{"rel_path", "a.txt"}}).is_error);
}

TEST_F(ToolsTest, AskAndReindexUseTheirServices) {
  // Reports whether it was given an embedder, and the question as it arrived.
  services.ask = [](IndexDb&, const Config&, Embedder* e, std::string_view q,
                    const std::function<bool()>&) -> Result<std::string> {
    return std::string(e == nullptr ? "no embedder: " : "embedder: ") + std::string(q);
  };
  services.reindex_path = [](IndexDb&, const Config&, std::string_view p) -> Result<std::string> {
    // The context is added around the cause, and the tool prints the outer text first: "could not
    // read bad: root cause".
    if (p == "bad") return common::fail(Error("root cause").context("could not read bad"));
    return "[" + std::string(p) + "]: status indexed, 0 chunk(s) embedded";
  };
  // The index has no vectors, so the embedder is null. The question arrives untrimmed, hence the
  // two spaces, although one made only of blanks is refused.
  EXPECT_EQ(call_tool("ask", {{"question", " why? "}}).text, "no embedder:  why? ");
  // The path also keeps its leading space on the way to the service, whereas get_document trims
  // the paths it looks up.
  EXPECT_EQ(call_tool("reindex_file", {{"rel_path", " a.txt"}}).text,
            "[ a.txt]: status indexed, 0 chunk(s) embedded");
  auto bad = call_tool("reindex_file", {{"rel_path", "bad"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text, "error: could not read bad: root cause");
}

TEST(ToolTextTest, TimesAndPageHeaders) {
  EXPECT_EQ(format_ms(0), "1970-01-01 00:00");
  EXPECT_EQ(format_ms(1709967900000), "2024-03-09 07:05");
  // Rounds down to the minute before the epoch; dividing toward zero would print 1970-01-01 00:00.
  EXPECT_EQ(format_ms(-1), "1969-12-31 23:59");
  // Times too far out to be shown as a date give a fixed text at both ends of the range.
  EXPECT_EQ(format_ms(INT64_MAX), "unknown time");
  EXPECT_EQ(format_ms(INT64_MIN), "unknown time");
  EXPECT_EQ(format_pages_header(3, 3), "[page p3 ]\n");
  EXPECT_EQ(format_pages_header(3, 5), "[page p3-5 ]\n");
  // Without an end page there is no header, even though the start is known.
  EXPECT_EQ(format_pages_header(3, std::nullopt), "");
  EXPECT_EQ(format_pages_header(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace quarry::mcp::testing
