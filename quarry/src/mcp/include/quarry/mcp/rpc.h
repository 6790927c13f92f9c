#pragma once
// JSON-RPC 2.0 envelopes as the MCP service writes them: compact JSON, object members in
// ascending byte order of their names (nlohmann::json keeps its objects sorted that way).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarry::mcp {

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
// Of the range JSON-RPC leaves to servers: the HTTP request carried no valid bearer token.
inline constexpr int64_t kUnauthorized = -32001;
inline constexpr std::string_view kUnauthorizedMessage =
    "unauthorized: the request needs the header \"Authorization: Bearer <token>\" with this server's token "
    "(`quarry connect --token-only` prints it)";

// {"id":id,"jsonrpc":"2.0","result":result}
nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result);
// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}
nlohmann::json rpc_error(const nlohmann::json& id, int64_t code, std::string message);

// Compact JSON text of a reply.
std::string to_text(const nlohmann::json& value);

// One message as received. Repeated keys keep the last value; integers keep their exact
// 64-bit value and numbers with a fraction or exponent stay floating point. The failure is
// the reader's description of the fault.
common::Result<nlohmann::json, std::string> parse_message(std::string_view text);

// The -32700 reply for unreadable input; its id is null because none could be read.
nlohmann::json parse_error_reply(std::string_view description);

}  // namespace quarry::mcp
