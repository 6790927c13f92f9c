#include "tool_table.h"

#include <array>

#include "quarry/mcp/tools.h"
#include "texts.h"

namespace quarry::mcp {
namespace {

constexpr std::array<std::string_view, 3> kSearchModes = {"hybrid", "keyword", "semantic"};
constexpr std::array<std::string_view, 5> kFactKinds = {"date", "amount", "party", "address", "other"};

constexpr ToolProperty kSearchDocuments[] = {
    {"query", "string", "What to search for", true},
    {"limit", "integer", "Max results (default from config, max 50)"},
    {"mode", "string", "Retrieval mode (default hybrid)", false, kSearchModes},
};
constexpr ToolProperty kGetDocument[] = {
    {"document_id", "integer", "Document id from search results"},
    {"rel_path", "string", "Path relative to the ~/Documents root (alternative to document_id)"},
    {"offset", "integer", "Character offset to continue a truncated read"},
};
constexpr ToolProperty kGetChunk[] = {
    {"chunk_id", "integer", "Chunk id from search_documents", true},
    {"before", "integer", "Neighbor chunks before (default 1, max 20)"},
    {"after", "integer", "Neighbor chunks after (default 1, max 20)"},
};
constexpr ToolProperty kListDocuments[] = {
    {"filter", "string", "Substring of the path or title (e.g. a folder name)"},
    {"doc_type", "string", "Exact document type from enrichment"},
    {"tag", "string", "Exact tag from enrichment"},
    {"limit", "integer", "Max documents (default 50, max 200)"},
};
constexpr ToolProperty kSearchFacts[] = {
    {"key", "string", "Fact key substring (e.g. sale_price)"},
    {"kind", "string", "Fact kind", false, kFactKinds},
    {"value_contains", "string", "Substring of the value"},
    {"limit", "integer", "Max facts (default 100, max 500)"},
};
constexpr ToolProperty kAsk[] = {{"question", "string", "The question to research", true}};
constexpr ToolProperty kReindexFile[] = {{"rel_path", "string", kRelPathDescription, true}};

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

}  // namespace

std::span<const ToolRow> tool_rows() { return kTools; }

const ToolRow* find_tool(std::string_view name) {
  for (const ToolRow& row : kTools)
    if (row.name == name) return &row;
  return nullptr;
}

nlohmann::json tool_definitions() {
  nlohmann::json tools = nlohmann::json::array();
  for (const ToolRow& row : kTools)
    tools.push_back({{"description", row.description}, {"inputSchema", schema_of(row)}, {"name", row.name}});
  return tools;
}

}  // namespace quarry::mcp
