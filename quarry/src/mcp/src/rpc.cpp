/*
 * Builds JSON-RPC 2.0 replies and converts messages between text and JSON; a failed parse comes
 * back as a description that parse_error_reply can wrap.
 */
#include "quarry/mcp/rpc.h"

#include "common/json_strict.h"
#include "common/json_write.h"

namespace quarry::mcp {

nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

nlohmann::json rpc_error(const nlohmann::json& id, int64_t code, std::string message) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = {{"code", code}, {"message", std::move(message)}};
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return reply;
}

std::string to_text(const nlohmann::json& value) { return common::json::dump(value); }

// When a key repeats within an object the last value wins: {"id":1,"id":2} is read as id 2.
common::Result<nlohmann::json, std::string> parse_message(std::string_view text) {
  auto parsed = common::json::parse_ordered(text, common::json::DuplicateKeys::KeepLast);
  if (!parsed.ok()) return common::fail(parsed.error().text());
  // Re-keyed into sorted objects: replies echo ids and arguments in the server's member order.
  return nlohmann::json(*parsed);
}

// The id is null because text that did not parse has no id to echo.
nlohmann::json parse_error_reply(std::string_view description) {
  return rpc_error(nullptr, kParseError, "parse error: " + std::string(description));
}

}  // namespace quarry::mcp
