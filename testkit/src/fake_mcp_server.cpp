/*
 * Answers MCP calls, JSON-RPC over POST /mcp, on top of the fake HTTP server. A request first
 * passes the overrides and the token check in handle, is then parsed and recorded, and is finally
 * answered by method name. Tests change tools and overrides through setters that share one mutex
 * with handle, so changes apply from the next request on.
 */
#include "testkit/fake_mcp_server.h"

namespace testkit {
namespace {

using nlohmann::json;

// Adds the envelope to a body that already holds a result or an error. Protocol errors also travel
// with HTTP status 200.
FakeHttpServer::Reply rpc(const json& id, json body) {
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  return FakeHttpServer::Reply(200, body.dump());
}

FakeHttpServer::Reply rpcError(const json& id, int code, const std::string& message) {
  return rpc(id, {{"error", {{"code", code}, {"message", message}}}});
}

}  // namespace

FakeMcpServer::FakeMcpServer(std::string token, int port) : token_(std::move(token)), http_(port) {
  http_.on("POST", "/mcp", [this](const FakeHttpServer::Request& request) { return handle(request); });
}

void FakeMcpServer::addTool(Tool tool, ToolHandler handler) {
  std::lock_guard lock(mutex_);
  tools_.emplace_back(std::move(tool), std::move(handler));
}

// Both arguments are free JSON, so a test can send content or an isError of the wrong type.
FakeMcpServer::ToolReply FakeMcpServer::ToolReply::parts(json content, json isError) {
  ToolReply reply;
  reply.result = json{{"content", std::move(content)}, {"isError", std::move(isError)}};
  return reply;
}

// An empty optional brings back the list built from the registered tools.
void FakeMcpServer::listResult(std::optional<json> result) {
  std::lock_guard lock(mutex_);
  listResult_ = std::move(result);
}

void FakeMcpServer::answerRaw(std::optional<FakeHttpServer::Reply> reply) {
  std::lock_guard lock(mutex_);
  rawReply_ = std::move(reply);
}

std::vector<json> FakeMcpServer::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

void FakeMcpServer::answerWith(std::optional<int> status) {
  std::lock_guard lock(mutex_);
  forcedStatus_ = status;
}

std::string FakeMcpServer::url() const { return http_.base_url() + "/mcp"; }

std::vector<std::string> FakeMcpServer::methods() const {
  std::lock_guard lock(mutex_);
  return methods_;
}

FakeHttpServer::Reply FakeMcpServer::handle(const FakeHttpServer::Request& request) {
  std::unique_lock lock(mutex_);
  // The order matters: a forced status beats even the token check, while a raw reply needs a valid
  // token. Requests answered by these steps do not appear in methods() or bodies().
  if (forcedStatus_) return FakeHttpServer::Reply(*forcedStatus_, "{}");
  if (!token_.empty() && request.header("Authorization") != "Bearer " + token_)
    return FakeHttpServer::Reply(401, R"({"error":"unauthorized"})");
  if (rawReply_) return *rawReply_;
  // The false argument makes bad input return a discarded value instead of throwing.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return rpcError(nullptr, -32700, "parse error");
  const json id = body.value("id", json());
  const std::string method = body.value("method", "");
  // Recorded before the method is examined, so unknown methods are listed too.
  methods_.push_back(method);
  bodies_.push_back(body);
  if (method == "initialize")
    return rpc(id, {{"result",
                     {{"protocolVersion", "2025-03-26"},
                      {"capabilities", {{"tools", json::object()}}},
                      {"serverInfo", {{"name", "fake-mcp"}, {"version", "1"}}}}}});
  if (method == "ping") return rpc(id, {{"result", json::object()}});
  if (method == "tools/list") {
    if (listResult_) return rpc(id, {{"result", *listResult_}});
    json list = json::array();
    for (const auto& [tool, handler] : tools_)
      list.push_back({{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}});
    return rpc(id, {{"result", {{"tools", list}}}});
  }
  if (method == "tools/call") {
    const json params = body.value("params", json::object());
    const std::string name = params.is_object() ? params.value("name", "") : "";
    // With duplicate names, the tool added first answers.
    for (const auto& [tool, handler] : tools_) {
      if (tool.name != name) continue;
      // Copied because tools_ may change once the lock is released; tool and handler refer into it
      // and must not be used after that. Running unlocked lets the handler call this server's
      // setters.
      const ToolHandler call = handler;
      lock.unlock();
      const ToolReply reply = call(params.value("arguments", json::object()));
      // An error takes precedence over a result, and plain text is used only when neither is set.
      if (reply.error) return rpc(id, {{"error", *reply.error}});
      if (reply.result) return rpc(id, {{"result", *reply.result}});
      return rpc(id, {{"result",
                       {{"content", json::array({{{"type", "text"}, {"text", reply.text}}})},
                        {"isError", reply.isError}}}});
    }
    return rpcError(id, -32602, "unknown tool: " + name);
  }
  return rpcError(id, -32601, "method not found: " + method);
}

}  // namespace testkit
