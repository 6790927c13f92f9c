#pragma once
// What one tool call works with: its own index connection, the configuration, the server's
// shared embedder and the ingest/research operations.

#include <nlohmann/json.hpp>
#include <string>

#include "quarry/core/error.h"
#include "quarry/mcp/server.h"

namespace quarry::mcp {

struct ToolContext {
  McpServer& server;
  IndexDb& db;
  const CallContext& call;

  const Config& config() const { return server.config(); }
  Result<Embedder*> embedder() const { return server.embedder(db); }
};

// Each gives the tool's text, or the failure its reply reports after "error: ".
Result<std::string> tool_search_documents(ToolContext& ctx, const nlohmann::json& args);
Result<std::string> tool_get_chunk(ToolContext& ctx, const nlohmann::json& args);
Result<std::string> tool_get_document(ToolContext& ctx, const nlohmann::json& args);
Result<std::string> tool_list_documents(ToolContext& ctx, const nlohmann::json& args);
Result<std::string> tool_search_facts(ToolContext& ctx, const nlohmann::json& args);
Result<std::string> tool_sync_status(ToolContext& ctx, const nlohmann::json& args);
Result<std::string> tool_ask(ToolContext& ctx, const nlohmann::json& args);
Result<std::string> tool_reindex_file(ToolContext& ctx, const nlohmann::json& args);

// " p3" or " p3-5" when both pages are known, else empty.
std::string page_note(std::optional<int64_t> start, std::optional<int64_t> end);

}  // namespace quarry::mcp
