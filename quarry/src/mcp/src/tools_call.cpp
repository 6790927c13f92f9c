#include <array>
#include <string_view>
#include <utility>

#include "quarry/mcp/rpc.h"
#include "quarry/mcp/server.h"
#include "tool_context.h"

namespace quarry::mcp {
namespace {

using ToolFn = Result<std::string> (*)(ToolContext&, const nlohmann::json&);

constexpr std::array<std::pair<std::string_view, ToolFn>, 8> kTools = {{
    {"search_documents", tool_search_documents},
    {"get_document", tool_get_document},
    {"get_chunk", tool_get_chunk},
    {"list_documents", tool_list_documents},
    {"search_facts", tool_search_facts},
    {"sync_status", tool_sync_status},
    {"ask", tool_ask},
    {"reindex_file", tool_reindex_file},
}};

nlohmann::json tool_reply(const nlohmann::json& id, std::string text, bool is_error) {
  nlohmann::json content = nlohmann::json::array();
  content.push_back({{"text", std::move(text)}, {"type", "text"}});
  return rpc_result(id, {{"content", std::move(content)}, {"isError", is_error}});
}

}  // namespace

nlohmann::json McpServer::tools_call(const nlohmann::json& id, const nlohmann::json& params) {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  if (params.is_object()) {
    if (auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
    if (auto a = params.find("arguments"); a != params.end()) args = *a;
  }
  ToolFn fn = nullptr;
  for (const auto& [tool_name, tool_fn] : kTools) {
    if (tool_name == name) fn = tool_fn;
  }
  if (fn == nullptr) return rpc_error(id, kInvalidParams, "unknown tool: " + name);

  auto run = [&]() -> Result<std::string> {
    auto lease = TRY(pool_.acquire());
    ToolContext ctx{*this, *lease};
    return fn(ctx, args);
  };
  auto text = run();
  if (!text.ok()) return tool_reply(id, "error: " + text.error().display(), true);
  return tool_reply(id, std::move(*text), false);
}

}  // namespace quarry::mcp
