/*
 * Keeps the tools as constant tables from which both the advertised schemas and the argument
 * checks are made. Each ToolRow points at its array of ToolProperty and at its handler; find_tool
 * looks a row up by name, check_text_arguments tests a call's strings against that row, and
 * tool_definitions turns the rows into JSON. The data is constexpr and never changes, so threads
 * can read it without a lock.
 */
#include "tool_table.h"

#include <array>

#include "quarry/core/text.h"
#include "quarry/mcp/tools.h"
#include "texts.h"
#include "tool_args.h"

namespace quarry::mcp {
namespace {

// Named arrays, because ToolProperty::values is a span that owns nothing: the values must outlive
// the tables that refer to them.
constexpr std::array<std::string_view, 3> kSearchModes = {"hybrid", "keyword", "semantic"};
constexpr std::array<std::string_view, 5> kFactKinds = {"date", "amount", "party", "address", "other"};

// A query's own limit (kMaxQueryChars) is said by the search; a path is at most what the
// system takes (PATH_MAX bytes); a filter is a name or a few words, and SQLite refuses LIKE
// patterns of 50,000 bytes and more.
constexpr size_t kMaxQueryText = 100'000;
constexpr size_t kMaxPathChars = 4096;
// Counted in characters, which take at most four bytes in UTF-8, so 1000 of them come to 4000
// bytes at most, far below SQLite's pattern limit.
constexpr size_t kMaxFilterChars = 1000;
// Well above the longest mode name, so a mistyped mode passes the length check and only oversized
// text is stopped by it.
constexpr size_t kMaxModeChars = 100;
constexpr size_t kMaxQuestionChars = 4000;

// Fields go by position: name, type, description, required, values, max_chars. Integer rows stop
// early and take the defaults: optional, no value list, max_chars 0.
constexpr ToolProperty kSearchDocuments[] = {
    {"query", "string", "What to search for", true, {}, kMaxQueryText},
    {"limit", "integer", "Max results (default from config, max 50)"},
    {"mode", "string", "Retrieval mode (default hybrid)", false, kSearchModes, kMaxModeChars},
};
// Both ways of naming the document are optional in the schema, so a call with neither still passes
// check_text_arguments.
constexpr ToolProperty kGetDocument[] = {
    {"document_id", "integer", "Document id from search results"},
    {"rel_path", "string", "Path relative to the ~/Documents root (alternative to document_id)", false, {},
     kMaxPathChars},
    {"offset", "integer", "Character offset to continue a truncated read"},
};
constexpr ToolProperty kGetChunk[] = {
    {"chunk_id", "integer", "Chunk id from search_documents", true},
    {"before", "integer", "Neighbor chunks before (default 1, max 20)"},
    {"after", "integer", "Neighbor chunks after (default 1, max 20)"},
};
constexpr ToolProperty kListDocuments[] = {
    {"filter", "string", "Substring of the path or title (e.g. a folder name)", false, {}, kMaxFilterChars},
    {"doc_type", "string", "Exact document type from enrichment", false, {}, kMaxFilterChars},
    {"tag", "string", "Exact tag from enrichment", false, {}, kMaxFilterChars},
    {"limit", "integer", "Max documents (default 50, max 200)"},
};
// `kind` carries a value list as well as a length limit; the list reaches clients as the schema's
// enum, while check_text_arguments looks only at length and NUL.
constexpr ToolProperty kSearchFacts[] = {
    {"key", "string", "Fact key substring (e.g. sale_price)", false, {}, kMaxFilterChars},
    {"kind", "string", "Fact kind", false, kFactKinds, kMaxFilterChars},
    {"value_contains", "string", "Substring of the value", false, {}, kMaxFilterChars},
    {"limit", "integer", "Max facts (default 100, max 500)"},
};
constexpr ToolProperty kAsk[] = {{"question", "string", "The question to research", true, {}, kMaxQuestionChars}};
constexpr ToolProperty kReindexFile[] = {{"rel_path", "string", kRelPathDescription, true, {}, kMaxPathChars}};

// Row order is the order clients see. sync_status has an empty property span, so its schema gets
// an empty "properties" object and its arguments are not checked.
constexpr ToolRow kTools[] = {
    {"search_documents", kSearchDocumentsDescription, kSearchDocuments, tool_search_documents},
    {"get_document", kGetDocumentDescription, kGetDocument, tool_get_document},
    {"get_chunk", kGetChunkDescription, kGetChunk, tool_get_chunk},
    {"list_documents", kListDocumentsDescription, kListDocuments, tool_list_documents},
    {"search_facts", kSearchFactsDescription, kSearchFacts, tool_search_facts},
    {"sync_status", kSyncStatusDescription, {}, tool_sync_status},
    {"ask", kAskDescription, kAsk, tool_ask},
    {"reindex_file", kReindexFileDescription, kReindexFile, tool_reindex_file},
};

// Makes the input schema from a row. "enum" and "required" are written only when they have
// content: for get_chunk "required" is ["chunk_id"], for list_documents the key is missing.
nlohmann::json schema_of(const ToolRow& row) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const ToolProperty& p : row.properties) {
    nlohmann::json property = {{"description", p.description}, {"type", p.type}};
    if (!p.values.empty()) {
      property["enum"] = nlohmann::json::array();
      for (auto value : p.values) property["enum"].push_back(value);
    }
    properties[std::string(p.name)] = std::move(property);
    if (p.required) required.push_back(p.name);
  }
  nlohmann::json schema = {{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Run at compile time by the static_assert below. A string property with max_chars 0 would be
// skipped by check_text_arguments, so the build stops on it, and equally on an integer property
// that has a limit.
constexpr bool texts_are_bounded() {
  for (const ToolRow& row : kTools)
    for (const ToolProperty& p : row.properties)
      if ((p.type == "string") != (p.max_chars > 0)) return false;
  return true;
}
static_assert(texts_are_bounded(), "every string property of a tool has its max_chars, and only those");

}  // namespace

std::span<const ToolRow> tool_rows() { return kTools; }

// Stops at the first offending property in row order, testing for NUL before length. A required
// argument that is absent is not reported here, nor is an argument the row does not list.
Result<void> check_text_arguments(const ToolRow& row, const nlohmann::json& args) {
  for (const ToolProperty& p : row.properties) {
    if (p.max_chars == 0) continue;
    const auto value = arg_string(args, p.name);
    // Absent and non-string values both pass; treating them as missing is left to the handler.
    if (!value) continue;
    if (value->find('\0') != std::string::npos)
      return common::fail(Error("'" + std::string(p.name) + "' holds a NUL character (U+0000), which no " +
                                std::string(p.name) + " can hold"));
    // The limit itself is allowed: a question of 4000 characters passes, one of 4001 is refused
    // with both numbers in the message.
    if (const size_t chars = text::char_count(*value); chars > p.max_chars)
      return common::fail(Error("'" + std::string(p.name) + "' is " + std::to_string(chars) +
                                " characters long; at most " + std::to_string(p.max_chars) + " are taken"));
  }
  return {};
}

// Compares names exactly, case included. The pointer refers to the static table, so it stays valid
// for the whole run and must not be freed.
const ToolRow* find_tool(std::string_view name) {
  for (const ToolRow& row : kTools)
    if (row.name == name) return &row;
  return nullptr;
}

// Builds a new array on each call, one entry per row, so a row added to kTools is listed with no
// change here.
nlohmann::json tool_definitions() {
  nlohmann::json tools = nlohmann::json::array();
  for (const ToolRow& row : kTools)
    tools.push_back({{"description", row.description}, {"inputSchema", schema_of(row)}, {"name", row.name}});
  return tools;
}

}  // namespace quarry::mcp
