// get_document, list_documents and search_facts.

#include <string>

#include "quarry/chunk/chunker.h"
#include "quarry/core/text.h"
#include "quarry/mcp/tools.h"
#include "texts.h"
#include "tool_args.h"
#include "tool_context.h"

namespace quarry::mcp {
namespace {

// Counted in characters, as offset and total are in tool_get_document, not in bytes.
constexpr size_t kDocumentPageChars = 40'000;
constexpr uint64_t kMaxListed = 200;
constexpr uint64_t kMaxFacts = 500;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// An integer document_id wins: rel_path is read only when no id was given, so an id that matches
// nothing fails even if rel_path would have matched.
Result<DocumentInfo> find_document(ToolContext& ctx, const nlohmann::json& args) {
  if (auto id = arg_integer(args, "document_id")) {
    auto doc = TRY(ctx.db.document_by_id(*id));
    if (!doc) return common::fail(Error("no document with id " + std::to_string(*id)));
    return std::move(*doc);
  }
  if (auto rel_path = arg_filter(args, "rel_path")) {
    auto doc = TRY(ctx.db.document_by_path(*rel_path));
    // A name that is not UTF-8 was shown with escapes; it comes back in that form.
    if (!doc) {
      // The name as written was tried first, so a file whose real name merely looks escaped is
      // still found. The second query runs only when unescaping changed the name.
      const std::string raw = text::name_from_display(*rel_path);
      if (raw != *rel_path) doc = TRY(ctx.db.document_by_path(raw));
    }
    if (!doc) {
      return common::fail(
          Error("no indexed document at \"" + shown_argument(*rel_path) + "\" — try list_documents or sync_status"));
    }
    return std::move(*doc);
  }
  return common::fail(Error("'document_id' (integer) or 'rel_path' (string) is required"));
}

}  // namespace

// Repeats the header lines and facts on every page and then adds one page of text. The whole body
// is rebuilt on each call, so an offset from an earlier reply fits only while the document's
// chunks are unchanged.
Result<std::string> tool_get_document(ToolContext& ctx, const nlohmann::json& args) {
  DocumentInfo doc = TRY(find_document(ctx, args));
  uint64_t offset = arg_count(args, "offset").value_or(0);

  std::string out = text::display_name(doc.rel_path) + " [" + doc.kind + "]\n";
  if (doc.title) out += "title: " + *doc.title + "\n";
  if (doc.doc_type) out += "type: " + *doc.doc_type + "\n";
  if (!doc.tags.empty()) out += "tags: " + join(doc.tags, ", ") + "\n";
  if (doc.summary) out += "summary: " + *doc.summary + "\n";
  if (auto kept = TRY(ctx.db.text_cut(doc.id)))
    out += "indexed in part: the file holds more text than is indexed; only its first " + std::to_string(*kept) +
           " bytes of text can be searched or read\n";

  auto facts = TRY(ctx.db.facts_for_document(doc.id));
  if (!facts.empty()) {
    out += "facts:\n";
    for (const FactRow& f : facts) out += "  " + f.key + " = " + f.value + " [" + f.kind + "]\n";
  }

  // Each chunk after the first begins with the tail of the one before it; the text is read
  // back without those repeats.
  std::string body;
  auto chunks = TRY(ctx.db.document_chunks(doc.id));
  // Points into chunks, at the last chunk that was not a summary. Summaries are skipped before it
  // is set, so the overlap is taken between neighbouring text chunks.
  const ChunkRow* previous = nullptr;
  for (const ChunkRow& chunk : chunks) {
    if (chunk.is_summary) continue;
    // Page headers and the newline after each chunk go into body, so they count towards total and
    // the offsets a caller pages by.
    body += format_pages_header(chunk.page_start, chunk.page_end);
    body += previous == nullptr
                ? std::string_view(chunk.text)
                : chunk::after_overlap(previous->text, chunk.text, ctx.config().index.chunk_overlap_tokens);
    body += "\n";
    previous = &chunk;
  }
  // Holds the byte position of each character and, as its last entry, the end of the body. That is
  // why total is one less than its size and offsets[total] is still a valid index.
  std::vector<size_t> offsets = text::char_offsets(body);
  const uint64_t total = offsets.size() - 1;

  // Each text chunk adds at least a newline, so this means there was none. It is tested before the
  // offset, so such a document gets the same answer whatever offset was asked for.
  if (total == 0) {
    out += "\n(no extracted text)\n";
  } else if (offset < total) {
    // With total 90000 and offset 40000, end is 80000 and the closing note names offset=80000.
    // That call shows 80000..90000 and adds no note.
    uint64_t end = std::min<uint64_t>(total, offset + kDocumentPageChars);
    out += "\n--- text (" + std::to_string(total) + " chars, showing " + std::to_string(offset) + ".." +
           std::to_string(end) + ") ---\n";
    // Both cuts fall on character boundaries, so a multi-byte character is never split between two
    // pages.
    out.append(body, offsets[offset], offsets[end] - offsets[offset]);
    if (end < total)
      out += "\n--- truncated; call again with offset=" + std::to_string(end) + " for more ---\n";
  } else {
    out += "\n(offset " + std::to_string(offset) + " is past the end; text is " + std::to_string(total) +
           " chars)\n";
  }
  return out;
}

Result<std::string> tool_list_documents(ToolContext& ctx, const nlohmann::json& args) {
  // 50 documents when no limit is given, and kMaxListed at most, so the cast to uint32_t loses
  // nothing.
  auto limit = static_cast<uint32_t>(clamp_count(arg_count(args, "limit"), 50, 1, kMaxListed));
  auto docs = TRY(ctx.db.list_documents(arg_filter(args, "filter"), arg_filter(args, "doc_type"),
                                        arg_filter(args, "tag"), limit));
  if (docs.empty()) return std::string("No documents match.");

  // Counts the rows that came back under the limit, so it is not a total of all matches in the
  // index.
  std::string out = std::to_string(docs.size()) + " document(s), most recently indexed first\n";
  for (const DocumentInfo& d : docs) {
    out += "- [doc " + std::to_string(d.id) + "] " + text::display_name(d.rel_path) + " [" + d.kind + "]";
    if (d.doc_type) out += " (" + *d.doc_type + ")";
    if (!d.tags.empty()) out += " tags: " + join(d.tags, ",");
    out += " — " + std::to_string(d.chunk_count) + " chunk(s), modified " + format_ms(d.mtime_ms) + "\n";
  }
  return out;
}

Result<std::string> tool_search_facts(ToolContext& ctx, const nlohmann::json& args) {
  auto limit = static_cast<uint32_t>(clamp_count(arg_count(args, "limit"), 100, 1, kMaxFacts));
  auto facts = TRY(ctx.db.search_facts(arg_filter(args, "key"), arg_filter(args, "kind"),
                                       arg_filter(args, "value_contains"), limit));
  if (facts.empty()) return std::string(kNoFactsText);

  std::string out = std::to_string(facts.size()) + " fact(s)\n";
  for (const FactRow& f : facts) {
    // The number after "doc" is what get_document takes as document_id, so a caller can go from a
    // fact to its source.
    out += "- [doc " + std::to_string(f.document_id) + "] " + text::display_name(f.rel_path);
    if (f.page) out += " p" + std::to_string(*f.page);
    out += ": " + f.key + " = " + f.value + " [" + f.kind + "]\n";
  }
  return out;
}

}  // namespace quarry::mcp
