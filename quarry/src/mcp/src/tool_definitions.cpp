/*
 * Builds the tool list as JSON by hand: prop and prop_enum make the schema of one property, tool
 * wraps a set of them into a named entry with an input schema, and tool_definitions collects the
 * entries in an array. The limits and defaults appear only as words in the descriptions, so
 * nothing here enforces them.
 */
#include <initializer_list>

#include "quarry/mcp/tools.h"
#include "texts.h"

namespace quarry::mcp {
namespace {

using nlohmann::json;

// The string_views are copied into std::string, so the JSON owns its text.
json prop(std::string_view type, std::string_view description) {
  return {{"description", std::string(description)}, {"type", std::string(type)}};
}

// A prop with an "enum" array added, holding the values in the order given. The array is created
// first, so an empty list would still give "enum": [].
json prop_enum(std::string_view type, std::string_view description,
               std::initializer_list<const char*> values) {
  json p = prop(type, description);
  p["enum"] = json::array();
  for (const char* v : values) p["enum"].push_back(v);
  return p;
}

// `required` holds names that should also be keys of `properties`; nothing here compares the two,
// so a misspelled name would demand an argument that the schema does not describe.
json tool(std::string_view name, std::string_view description, json properties,
          std::initializer_list<const char*> required = {}) {
  json schema = {{"properties", std::move(properties)}, {"type", "object"}};
  // With nothing required the key is left out altogether rather than sent as an empty array, as
  // happens for list_documents.
  if (required.size() > 0) {
    schema["required"] = json::array();
    for (const char* r : required) schema["required"].push_back(r);
  }
  return {{"description", std::string(description)},
          {"inputSchema", std::move(schema)},
          {"name", std::string(name)}};
}

}  // namespace

// The push_back order is the order of the returned array. Property order is not kept:
// nlohmann::json sorts object keys, so `limit` comes before `query`.
json tool_definitions() {
  json tools = json::array();
  tools.push_back(tool(
      "search_documents", kSearchDocumentsDescription,
      {{"query", prop("string", "What to search for")},
       {"limit", prop("integer", "Max results (default from config, max 50)")},
       {"mode", prop_enum("string", "Retrieval mode (default hybrid)", {"hybrid", "keyword", "semantic"})}},
      {"query"}));
  // Neither document_id nor rel_path is marked required, since either one can name the document.
  tools.push_back(tool(
      "get_document", kGetDocumentDescription,
      {{"document_id", prop("integer", "Document id from search results")},
       {"rel_path", prop("string", "Path relative to the ~/Documents root (alternative to document_id)")},
       {"offset", prop("integer", "Character offset to continue a truncated read")}}));
  tools.push_back(tool("get_chunk", kGetChunkDescription,
                       {{"chunk_id", prop("integer", "Chunk id from search_documents")},
                        {"before", prop("integer", "Neighbor chunks before (default 1, max 20)")},
                        {"after", prop("integer", "Neighbor chunks after (default 1, max 20)")}},
                       {"chunk_id"}));
  tools.push_back(tool("list_documents", kListDocumentsDescription,
                       {{"filter", prop("string", "Substring of the path or title (e.g. a folder name)")},
                        {"doc_type", prop("string", "Exact document type from enrichment")},
                        {"tag", prop("string", "Exact tag from enrichment")},
                        {"limit", prop("integer", "Max documents (default 50, max 200)")}}));
  tools.push_back(
      tool("search_facts", kSearchFactsDescription,
           {{"key", prop("string", "Fact key substring (e.g. sale_price)")},
            {"kind", prop_enum("string", "Fact kind", {"date", "amount", "party", "address", "other"})},
            {"value_contains", prop("string", "Substring of the value")},
            {"limit", prop("integer", "Max facts (default 100, max 500)")}}));
  // An explicit empty object is needed: {} would make a JSON null, and "properties" would then be
  // null instead of an object.
  tools.push_back(tool("sync_status", kSyncStatusDescription, json::object()));
  tools.push_back(
      tool("ask", kAskDescription, {{"question", prop("string", "The question to research")}}, {"question"}));
  tools.push_back(tool("reindex_file", kReindexFileDescription,
                       {{"rel_path", prop("string", kRelPathDescription)}}, {"rel_path"}));
  return tools;
}

}  // namespace quarry::mcp
