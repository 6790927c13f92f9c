#pragma once
// An MCP service over HTTP as the indexers serve it: JSON-RPC 2.0 requests POSTed to /mcp with
// a bearer token, no handshake needed. It answers "initialize", "ping", "tools/list" (the tools
// added, in order) and "tools/call" (through each tool's handler); a request without the right
// "Authorization: Bearer <token>" gets 401. For tests of the app's MCP client and of code that
// asks whether a service answers.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/fake_http_server.h"

namespace testkit {

class FakeMcpServer {
 public:
  struct Tool {
    std::string name;
    std::string description;
    nlohmann::json inputSchema = {{"type", "object"}};
  };
  struct ToolReply {
    std::string text;
    bool isError = false;
  };
  using ToolHandler = std::function<ToolReply(const nlohmann::json& arguments)>;

  // An empty token accepts every request. Port 0 takes a free one; another port that cannot be
  // bound throws.
  explicit FakeMcpServer(std::string token, int port = 0);

  void addTool(Tool tool, ToolHandler handler);
  // From now on every request is answered with this status and an empty JSON object instead
  // (nothing: answer normally again).
  void answerWith(std::optional<int> status);

  int port() const { return http_.port(); }
  // "http://127.0.0.1:<port>/mcp"
  std::string url() const;
  // Every request received, accepted or not.
  std::vector<FakeHttpServer::Request> requests() const { return http_.requests(); }
  // The "method" of each accepted JSON-RPC request, in order.
  std::vector<std::string> methods() const;

 private:
  FakeHttpServer::Reply handle(const FakeHttpServer::Request& request);

  std::string token_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Tool, ToolHandler>> tools_;
  std::optional<int> forcedStatus_;
  std::vector<std::string> methods_;
  FakeHttpServer http_;  // last: it stops (and calls no handler) before the rest goes
};

}  // namespace testkit
