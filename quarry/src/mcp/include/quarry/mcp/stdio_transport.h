#pragma once
// MCP over a byte stream pair: one JSON message per line in each direction.

#include <cstddef>
#include <istream>
#include <ostream>

#include "quarry/core/error.h"
#include "quarry/mcp/server.h"

namespace quarry::mcp {

// The longest message line read, as for an HTTP body; a longer line is skipped and answered
// with an Invalid Request error.
inline constexpr size_t kStdioLineLimit = 4 * 1024 * 1024;

// Serves lines from `in` until it ends (a success). A line that is not valid UTF-8 or a read
// failure ends it with "could not read stdin"; a failed write ends it with the write error.
Result<void> serve_lines(McpServer& server, std::istream& in, std::ostream& out,
                         size_t line_limit = kStdioLineLimit);

// serve_lines over the process's standard input and output.
Result<void> serve_stdio(McpServer& server);

}  // namespace quarry::mcp
