#pragma once
// MCP over a byte stream pair: one JSON message per line in each direction.

#include <istream>
#include <ostream>

#include "quarry/core/error.h"
#include "quarry/mcp/server.h"

namespace quarry::mcp {

// Serves lines from `in` until it ends (a success). A line that is not valid UTF-8 or a read
// failure ends it with "could not read stdin"; a failed write ends it with the write error.
Result<void> serve_lines(McpServer& server, std::istream& in, std::ostream& out);

// serve_lines over the process's standard input and output.
Result<void> serve_stdio(McpServer& server);

}  // namespace quarry::mcp
