/*
 * Turns each client call into one HTTP POST and maps what comes back to a value or a CallError.
 * listTools and callTool build on call, which numbers the request, sends it and sorts failures in
 * a fixed order: transport, HTTP status, parsing, JSON-RPC error. callToolText builds on callTool
 * in turn. Copies share one State, of which the id counter alone changes once make has returned,
 * so concurrent calls need no lock.
 */
#include "halyard/tools/mcp_client/mcp_client.h"

#include <atomic>

#include "common/http/client.h"

namespace halyard {

using nlohmann::json;

struct McpClient::State {
  std::string ns;
  std::string url;
  std::optional<std::string> token;
  // Atomic because call runs on several threads at once; fetch_add returns the old value, so the
  // first request gets 1.
  std::atomic<int64_t> nextID{1};
};

namespace {

// The longest silence a request waits through: a tool such as a research question may think for
// a while, but a service that says nothing for a minute has gone.
constexpr std::chrono::seconds kRequestIdleTimeout{60};

// The part's type is not looked at: a string under "text" is enough. The flag, not an empty text,
// marks the first part, so "" followed by "x" gives "\nx".
std::string textOfParts(const json& content) {
  std::string text;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    const auto found = part.find("text");
    if (found == part.end() || !found->is_string()) continue;
    if (!first) text += "\n";
    text += found->get_ref<const std::string&>();
    first = false;
  }
  return text;
}

std::vector<std::string> imagesOfParts(const json& content) {
  std::vector<std::string> images;
  for (const auto& part : content) {
    // Reading type as json rather than as a string lets a number or null there compare unequal
    // instead of throwing.
    if (!part.is_object() || part.value("type", json()) != "image") continue;
    const auto data = part.find("data");
    if (data == part.end() || !data->is_string() || data->get_ref<const std::string&>().empty()) continue;
    const auto mime = part.find("mimeType");
    const std::string type = mime != part.end() && mime->is_string() ? mime->get<std::string>() : "image/jpeg";
    images.push_back("data:" + type + ";base64," + data->get<std::string>());
  }
  return images;
}

}  // namespace

AgentResult<McpClient> McpClient::make(std::string ns, std::string url, std::optional<std::string> token) {
  if (!common::http_client::is_http_url(url)) return common::fail(AgentError::config("bad MCP url: " + url));
  auto state = std::make_shared<State>();
  state->ns = std::move(ns);
  state->url = std::move(url);
  state->token = std::move(token);
  return McpClient(std::move(state));
}

const std::string& McpClient::ns() const { return state_->ns; }
const std::string& McpClient::url() const { return state_->url; }

CallResult<json> McpClient::call(std::string_view method, const std::optional<json>& params,
                                 const common::CancelFlag* cancel) const {
  const std::string& ns = state_->ns;
  json body = {{"jsonrpc", "2.0"}, {"id", state_->nextID.fetch_add(1)}, {"method", method}};
  if (params) body["params"] = *params;

  common::http_client::Request request;
  request.method = "POST";
  request.url = state_->url;
  request.headers = {{"Content-Type", "application/json"}};
  if (state_->token) request.headers.emplace_back("Authorization", "Bearer " + *state_->token);
  request.idle_timeout = kRequestIdleTimeout;
  request.max_body_bytes = kMaxResponseBytes;
  try {
    // dump throws when a string is not valid UTF-8; the id is spent by then, and nothing has been
    // sent.
    request.body = body.dump();
  } catch (const json::exception& e) {
    return common::fail(CallError(CallError::Kind::malformed, e.what()));
  }

  auto sent = common::http_client::send(request, cancel);
  if (!sent.ok()) {
    if (sent.error().kind == common::http_client::Error::Kind::bodyTooLarge)
      return common::fail(CallError(AgentError::service(ns + " MCP: response longer than 16 MiB")));
    return common::fail(CallError::fromHttp(sent.error()));
  }
  const common::http_client::Response& response = *sent;
  // Checked before parsing, so an HTML page sent with a 500 is reported by its status. A 204
  // passes here and then fails to parse, its body being empty.
  if (response.status() < 200 || response.status() > 299)
    return common::fail(CallError(AgentError::service(ns + " MCP HTTP " + std::to_string(response.status()))));

  json answer;
  try {
    answer = json::parse(response.body);
  } catch (const json::exception& e) {
    return common::fail(CallError(CallError::Kind::malformed, e.what()));
  }
  if (!answer.is_object()) return common::fail(CallError(AgentError::service(ns + " MCP: non-JSON response")));
  const auto error = answer.find("error");
  // An error that is not an object, such as null or "x", is ignored and the result is used.
  if (error != answer.end() && error->is_object()) {
    const auto message = error->find("message");
    const std::string text = message != error->end() && message->is_string() ? message->get<std::string>() : "error";
    return common::fail(CallError(AgentError::service(ns + " MCP: " + text)));
  }
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return json::object();
  return std::move(*result);
}

CallResult<std::vector<json>> McpClient::listTools(const common::CancelFlag* cancel) const {
  const json result = TRY(call("tools/list", std::nullopt, cancel));
  std::vector<json> tools;
  const auto listed = result.find("tools");
  if (listed == result.end() || !listed->is_array()) return tools;
  for (const auto& tool : *listed) {
    if (!tool.is_object()) continue;
    const auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) continue;
    const auto description = tool.find("description");
    const auto schema = tool.find("inputSchema");
    // A missing or mistyped description or schema gets a default, while a tool without a string
    // name has been dropped above. The prefix added here is what callTool cuts off again.
    json function = {
        {"name", state_->ns + "_" + name->get<std::string>()},
        {"description", description != tool.end() && description->is_string() ? *description : json("")},
        {"parameters", schema != tool.end() && schema->is_object()
                           ? *schema
                           : json{{"type", "object"}, {"properties", json::object()}}},
    };
    tools.push_back({{"type", "function"}, {"function", std::move(function)}});
  }
  return tools;
}

CallResult<McpToolResult> McpClient::callTool(std::string_view name, const json& arguments,
                                              const common::CancelFlag* cancel) const {
  // One more for the underscore: for "icloud" it is 7, which leaves "search_documents" of
  // "icloud_search_documents". A name of 7 characters or fewer is then sent as an empty name.
  const size_t prefix = state_->ns.size() + 1;
  const std::string mcpName(name.size() > prefix ? name.substr(prefix) : std::string_view());
  const json result = TRY(call("tools/call", json{{"name", mcpName}, {"arguments", arguments}}, cancel));
  const auto listed = result.find("content");
  const json content = listed != result.end() && listed->is_array() ? *listed : json::array();
  McpToolResult out{textOfParts(content), {}};
  const auto isError = result.find("isError");
  // get<bool> would throw on another type, so the string "true" or null is no flag. Images are
  // gathered after this check, so a failed result drops them.
  if (isError != result.end() && isError->is_boolean() && isError->get<bool>())
    return common::fail(CallError(AgentError::service(out.text.empty() ? "tool reported an error" : out.text)));
  out.imageDataURIs = imagesOfParts(content);
  return out;
}

CallResult<std::string> McpClient::callToolText(std::string_view name, const json& arguments,
                                                const common::CancelFlag* cancel) const {
  McpToolResult result = TRY(callTool(name, arguments, cancel));
  return std::move(result.text);
}

}  // namespace halyard
