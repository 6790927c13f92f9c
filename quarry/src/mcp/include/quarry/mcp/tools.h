#pragma once
// The eight MCP tools: their table for "tools/list" and the texts their answers are made of.
// Clients parse several of these texts, so their layout is an interface.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quarry::mcp {

// The tool table for "tools/list": each tool with "name", "description" and "inputSchema".
nlohmann::json tool_definitions();

// UTC time as "%Y-%m-%d %H:%M", or "unknown time" outside the representable dates.
std::string format_ms(int64_t ms);

// "[page p3 ]\n" or "[page p3-5 ]\n"; empty unless both pages are known.
std::string format_pages_header(std::optional<int64_t> first, std::optional<int64_t> last);

}  // namespace quarry::mcp
