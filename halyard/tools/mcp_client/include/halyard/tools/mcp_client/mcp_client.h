#pragma once
// One indexer's MCP service (quarry as "icloud", courier as "imessage"): JSON-RPC 2.0 requests
// POSTed on loopback with the bearer token, each standing alone (no handshake, no
// notifications). The service's tools are offered to the model under the namespace's prefix
// ("search_documents" becomes "icloud_search_documents"), and a call by that name comes back as
// an McpToolResult.
//
// Calls block on the calling thread (call them on a worker) and stop when their flag is
// cancelled. A client may be used from several threads at once: request ids are unique per
// client, counted from 1, and a failed request still uses up its id. Copies are the same client.
// Nothing is retried or cached; the client stays usable after any failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halyard/transcript/agent_event.h"
#include "halyard/tools/agent_types/call_error.h"
#include "halyard/base/foundation/agent_error.h"
#include "common/cancel_flag.h"

namespace halyard {

class McpClient {
 public:
  using ToolResult = McpToolResult;

  // The largest answer read; a longer one fails the call rather than filling memory.
  static constexpr size_t kMaxResponseBytes = size_t{16} << 20;

  // Fails with AgentError::config "bad MCP url: <address>" when the address is not an http or
  // https address. The address is used exactly as given (it includes the path).
  static AgentResult<McpClient> make(std::string ns, std::string url, std::optional<std::string> token);

  const std::string& ns() const;
  const std::string& url() const;

  // One JSON-RPC request; its "result" object (an empty object when the answer has none).
  // Failures: a status outside 200-299 ("<ns> MCP HTTP <status>"), an answer that is JSON but
  // not an object ("<ns> MCP: non-JSON response"), a JSON-RPC error ("<ns> MCP: <message>"), an
  // answer that is not JSON (the parser's text), or the transport's failure.
  CallResult<nlohmann::json> call(std::string_view method, const std::optional<nlohmann::json>& params,
                                  const common::CancelFlag* cancel = nullptr) const;

  // The service's tools as chat-completion function tools with prefixed names.
  CallResult<std::vector<nlohmann::json>> listTools(const common::CancelFlag* cancel = nullptr) const;

  // Calls a tool by its model-facing name (the prefix is cut off by length, not compared). A
  // result flagged as an error fails with its text, or "tool reported an error" without one.
  CallResult<ToolResult> callTool(std::string_view name, const nlohmann::json& arguments,
                                  const common::CancelFlag* cancel = nullptr) const;
  // The same, keeping only the text.
  CallResult<std::string> callToolText(std::string_view name, const nlohmann::json& arguments,
                                       const common::CancelFlag* cancel = nullptr) const;

 private:
  struct State;
  explicit McpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace halyard
