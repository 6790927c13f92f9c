#pragma once
// An MCP service over HTTP as the indexers serve it: JSON-RPC 2.0 requests POSTed to /mcp with
// a bearer token, no handshake needed. It answers "initialize", "ping", "tools/list" (the tools
// added, in order) and "tools/call" (through each tool's handler); a request without the right
// "Authorization: Bearer <token>" gets 401. For tests of the app's MCP client and of code that
// asks whether a service answers.
//
// Beyond well-formed text results, a tool can answer with any result object (image parts, an
// "isError" that is not a boolean, no "content") or a JSON-RPC error; the tool list and every
// answer can be replaced outright (a 500, a body that is not JSON, an error without a message).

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
    // When set, sent as the whole "result" instead of the text and isError above.
    std::optional<nlohmann::json> result;
    // When set, the request is answered with this JSON-RPC "error" member instead of a result.
    std::optional<nlohmann::json> error;

    // A result of these content parts, e.g. {{"type","text"},{"text","a"}} or an image part.
    static ToolReply parts(nlohmann::json content, nlohmann::json isError = false);
    static ToolReply rpcError(nlohmann::json error) { return {{}, false, std::nullopt, std::move(error)}; }
  };
  using ToolHandler = std::function<ToolReply(const nlohmann::json& arguments)>;

  // An empty token accepts every request. Port 0 takes a free one; another port that cannot be
  // bound throws.
  explicit FakeMcpServer(std::string token, int port = 0);

  void addTool(Tool tool, ToolHandler handler);
  // "tools/list" answers with this "result" instead of the tools added (nothing: the tools).
  void listResult(std::optional<nlohmann::json> result);
  // From now on every request is answered with this status and an empty JSON object instead
  // (nothing: answer normally again).
  void answerWith(std::optional<int> status);
  // From now on every request that passes the token check gets this reply as it is (nothing:
  // answer normally again).
  void answerRaw(std::optional<FakeHttpServer::Reply> reply);

  int port() const { return http_.port(); }
  // "http://127.0.0.1:<port>/mcp"
  std::string url() const;
  // Every request received, accepted or not.
  std::vector<FakeHttpServer::Request> requests() const { return http_.requests(); }
  // The "method" of each accepted JSON-RPC request, in order.
  std::vector<std::string> methods() const;
  // Each accepted request body as parsed JSON, in order.
  std::vector<nlohmann::json> bodies() const;

 private:
  FakeHttpServer::Reply handle(const FakeHttpServer::Request& request);

  std::string token_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Tool, ToolHandler>> tools_;
  std::optional<nlohmann::json> listResult_;
  std::optional<int> forcedStatus_;
  std::optional<FakeHttpServer::Reply> rawReply_;
  std::vector<std::string> methods_;
  std::vector<nlohmann::json> bodies_;
  FakeHttpServer http_;  // last: it stops (and calls no handler) before the rest goes
};

}  // namespace testkit
