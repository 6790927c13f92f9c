// search_documents and get_chunk.

#include <string>

#include "common/search_hit.h"
#include "quarry/core/text.h"
#include "quarry/retrieve/hybrid.h"
#include "texts.h"
#include "tool_args.h"
#include "tool_context.h"

namespace quarry::mcp {
namespace {

constexpr uint64_t kMaxSearchLimit = 50;
constexpr uint64_t kMaxNeighbours = 20;

// Hybrid mode does without an embedder by searching with no vector and setting keyword_only, while
// semantic mode fails without one. Only the hybrid branch writes keyword_only, so the caller must
// set it beforehand.
Result<std::vector<SearchHit>> run_search(ToolContext& ctx, const std::string& query, uint32_t limit,
                                          const std::string& mode, bool& keyword_only) {
  if (mode == "keyword") return TRY(ctx.db.search(query, limit));
  if (mode == "hybrid") {
    // A copy, so the caller's limit replaces the configured result_limit for this search alone.
    RetrievalConfig settings = ctx.config().retrieval;
    settings.result_limit = limit;
    Embedder* embedder = TRY(ctx.embedder());
    keyword_only = embedder == nullptr;
    std::optional<QueryVector> vector;
    if (embedder != nullptr) vector = QueryVector{TRY(embedder->embed_query(query)), embedder->id()};
    return TRY(hybrid_search(ctx.db, query, vector, settings));
  }
  if (mode == "semantic") {
    Embedder* embedder = TRY(ctx.embedder());
    if (embedder == nullptr) return common::fail(Error("no embeddings in the index; run `quarry scan`"));
    QueryVector vector{TRY(embedder->embed_query(query)), embedder->id()};
    return TRY(semantic_search(ctx.db, vector, limit));
  }
  return common::fail(Error("unknown mode \"" + shown_argument(mode) + "\" (hybrid, keyword, or semantic)"));
}

}  // namespace

Result<std::string> tool_search_documents(ToolContext& ctx, const nlohmann::json& args) {
  auto query = arg_required_text(args, "query");
  if (!query) return common::fail(Error("'query' (non-empty string) is required"));
  // Checked before the search, so a refused query costs neither an embedding nor a database read.
  TRY_VOID(check_query(*query));
  auto limit = static_cast<uint32_t>(
      clamp_count(arg_count(args, "limit"), ctx.config().retrieval.result_limit, 1, kMaxSearchLimit));
  std::string mode = arg_string(args, "mode").value_or("hybrid");

  // Stays false when the caller asked for keyword mode: the closing note is for a hybrid search
  // that had to go without vectors.
  bool keyword_only = false;
  auto hits = TRY(run_search(ctx, *query, limit, mode, keyword_only));
  if (hits.empty()) return "No matches for \"" + *query + "\".";

  std::string out = std::to_string(hits.size()) + " result(s) for \"" + *query + "\"\n";
  for (const SearchHit& hit : hits) {
    auto full_text = TRY(ctx.db.chunk_text(hit.chunk_id));
    // A window with no neighbours on either side is just the hit's own chunk, read here for its
    // page range. If there is no such row, both pages stay unset.
    auto window = TRY(ctx.db.chunk_window(hit.chunk_id, 0, 0));
    std::optional<int64_t> first_page, last_page;
    if (window && !window->empty()) {
      first_page = window->front().page_start;
      last_page = window->front().page_end;
    }
    out += "\n" + common::format_search_hit_header(hit.chunk_id, hit.document_id, text::display_name(hit.rel_path),
                                                    hit.doc_type, first_page, last_page) + "\n";
    // The whole chunk is preferred; the snippet from the search stands in when no text is found
    // for its id.
    out += full_text ? *full_text : hit.snippet;
    out += "\n";
  }
  if (keyword_only) out += kKeywordOnlyNote;
  return out;
}

Result<std::string> tool_get_chunk(ToolContext& ctx, const nlohmann::json& args) {
  auto chunk_id = arg_integer(args, "chunk_id");
  if (!chunk_id) return common::fail(Error("'chunk_id' (integer) is required"));
  // Both default to one neighbour and may be 0. At the upper limit the window asks for 20 + 1 + 20
  // = 41 chunks.
  auto before = static_cast<uint32_t>(clamp_count(arg_count(args, "before"), 1, 0, kMaxNeighbours));
  auto after = static_cast<uint32_t>(clamp_count(arg_count(args, "after"), 1, 0, kMaxNeighbours));

  auto window = TRY(ctx.db.chunk_window(*chunk_id, before, after));
  // An unset window means the id is unknown, which is kept apart from a window that is merely
  // empty.
  if (!window) return common::fail(Error("no chunk with id " + std::to_string(*chunk_id)));

  std::string out;
  std::optional<DocumentInfo> doc;
  // The first row's document names the whole window. If that document is not found, the heading
  // simply starts without a name.
  if (!window->empty()) doc = TRY(ctx.db.document_by_id(window->front().document_id));
  if (doc) out = text::display_name(doc->rel_path) + " — ";
  out += "chunks around " + std::to_string(*chunk_id) + ":\n";
  for (const ChunkRow& row : *window) {
    out += "\n";
    // The arrow marks the chunk that was asked for; its neighbours get a space in the same column.
    out += row.id == *chunk_id ? "→" : " ";
    out += " [chunk " + std::to_string(row.id) + "]" + page_note(row.page_start, row.page_end) + "\n";
    out += row.text + "\n";
  }
  return out;
}

}  // namespace quarry::mcp
