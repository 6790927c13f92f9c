/*
 * Holds wording as compile-time constants: kInstructions goes out in the initialize reply, the
 * descriptions go into the tool definitions, and the notes are for search results. The texts
 * mention tools, parameters and defaults that are defined elsewhere, and nothing checks that they
 * agree, so a change there needs a matching edit here.
 */
#pragma once
// Fixed texts that MCP clients read: the server's instructions and the tool descriptions.
// The document root here is ~/Documents, so the texts name it where the root is meant.

#include <string_view>

namespace quarry::mcp {

// Tools are named here as plain words, so renaming one in the tool table leaves this text pointing
// at a name that find_tool does not know. Adjacent literals are joined as they stand, so each
// piece needs its own trailing space.
inline constexpr std::string_view kInstructions =
    "Search over the user's local ~/Documents document index (OCR'd PDFs, images, text files). Start with "
    "search_documents to find documents by topic; use get_document to read a whole document once found, "
    "get_chunk "
    "to expand one search hit with neighboring text, and list_documents to browse by folder, type, or tag. "
    "search_facts queries structured key-value facts (dates, amounts, parties) where enrichment has "
    "extracted them. "
    "sync_status reports index freshness; reindex_file forces one path to re-ingest.";

// The default mode described here is the one the `mode` property calls hybrid.
inline constexpr std::string_view kSearchDocumentsDescription =
    "Search the local ~/Documents document index by topic. Returns matching chunks with chunk/document ids, "
    "file "
    "path, page range, and full chunk text, ranked by relevance. Default mode fuses keyword and semantic "
    "ranking.";
// The offset mentioned is the tool's `offset` property, counted in characters.
inline constexpr std::string_view kGetDocumentDescription =
    "Read one whole document: metadata (title, type, tags, summary, extracted facts) plus its full extracted "
    "text "
    "with page markers. Large documents are paged; follow the truncation note's offset to continue.";
// How many neighbors come along is set by `before` and `after`; at their stated default of 1 each,
// a hit in mid-document expands to three chunks.
inline constexpr std::string_view kGetChunkDescription =
    "Expand a search hit: one chunk plus neighboring chunks from the same document, in order.";
// The three filters match differently: the `filter` property is a substring, while `doc_type` and
// `tag` are described as exact.
inline constexpr std::string_view kListDocumentsDescription =
    "Browse indexed documents, most recently indexed first. Filter by path/title substring, doc_type, or "
    "tag.";
inline constexpr std::string_view kSearchFactsDescription =
    "Query structured facts extracted from documents (dates, dollar amounts, parties, addresses). Ideal for "
    "questions like 'what was the sale price' once enrichment has run; falls back gracefully when empty.";
inline constexpr std::string_view kSyncStatusDescription =
    "Index freshness: last scan time, file counts by status (indexed/pending/evicted/error), chunk and "
    "embedding "
    "counts, recent errors.";
inline constexpr std::string_view kAskDescription =
    "Server-side research: the LOCAL model iteratively searches the index, reads documents, and returns a "
    "synthesized answer citing file paths. Slower than search_documents and capped by the local model's "
    "ability "
    "— prefer searching and reasoning yourself when you can; use ask for one-shot factual lookups.";
inline constexpr std::string_view kReindexFileDescription =
    "Force one file to re-extract, re-chunk, and re-embed now (e.g. after it changed or previously errored).";
// Used for reindex_file, where the path is required; get_document words its own, because there the
// path is an alternative to document_id.
inline constexpr std::string_view kRelPathDescription = "Path relative to the ~/Documents root";

// After the hits of a hybrid search that had no vectors to compare.
inline constexpr std::string_view kKeywordOnlyNote =
    "\n(keyword matches only: the index holds no vectors, so semantic search is off — `quarry scan` says why)\n";

// Names the likely cause and the next tool to try, so that a client does not take an empty result
// as proof that the documents lack the fact.
inline constexpr std::string_view kNoFactsText =
    "No facts match. (Facts are populated by LLM enrichment; if the index is fresh, enrichment may not have "
    "run yet "
    "— fall back to search_documents.)";

}  // namespace quarry::mcp
