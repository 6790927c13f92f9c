/*
 * Answers a tools/call request: it finds the named tool, checks its text arguments, leases a
 * database from the pool and runs the tool's handler. An unknown name gives a JSON-RPC error,
 * while a failure in the check, the lease or the handler gives an ordinary result with isError set
 * to true.
 */
#include "quarry/mcp/rpc.h"
#include "quarry/mcp/server.h"
#include "tool_args.h"
#include "tool_table.h"

namespace quarry::mcp {
namespace {

nlohmann::json tool_reply(const nlohmann::json& id, std::string text, bool is_error) {
  nlohmann::json content = nlohmann::json::array();
  content.push_back({{"text", std::move(text)}, {"type", "text"}});
  return rpc_result(id, {{"content", std::move(content)}, {"isError", is_error}});
}

}  // namespace

nlohmann::json McpServer::tools_call(const nlohmann::json& id, const nlohmann::json& params,
                                     const CallContext& call) {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  if (params.is_object()) {
    if (auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
    if (auto a = params.find("arguments"); a != params.end()) args = *a;
  }
  const ToolRow* tool = find_tool(name);
  if (tool == nullptr) return rpc_error(id, kInvalidParams, "unknown tool: " + shown_argument(name));

  // The lambda gives TRY a Result to return into, so each early failure ends up in text. The lease
  // ends with it, before the reply is built.
  auto run = [&]() -> Result<std::string> {
    TRY_VOID(check_text_arguments(*tool, args));
    auto lease = TRY(pool_.acquire());
    ToolContext ctx{*this, *lease, call};
    return tool->handler(ctx, args);
  };
  auto text = run();
  if (!text.ok()) return tool_reply(id, "error: " + text.error().display(), true);
  return tool_reply(id, std::move(*text), false);
}

}  // namespace quarry::mcp
