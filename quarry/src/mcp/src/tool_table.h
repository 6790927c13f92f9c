#pragma once
// The MCP tools, one row each: name, description, input schema and handler. "tools/list" is
// made from the rows and "tools/call" finds its handler in them, so a tool is added by adding
// its row.

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "tool_context.h"

namespace quarry::mcp {

struct ToolProperty {
  std::string_view name;
  std::string_view type;  // JSON schema type
  std::string_view description;
  bool required = false;
  std::span<const std::string_view> values = {};  // the allowed values, when limited
  // The longest text taken, in characters (0 for numbers): a longer one is refused before the
  // tool runs, as is any text with a NUL in it, so neither reaches the index's queries.
  size_t max_chars = 0;
};

struct ToolRow {
  std::string_view name;
  std::string_view description;
  std::span<const ToolProperty> properties;  // in the order the schema lists them
  Result<std::string> (*handler)(ToolContext&, const nlohmann::json& args);
};

// Every tool, in the order "tools/list" gives them.
std::span<const ToolRow> tool_rows();

// The row of the tool with this exact name, or nullptr.
const ToolRow* find_tool(std::string_view name);

// Refuses a text argument of the row that is longer than its max_chars or holds a NUL.
Result<void> check_text_arguments(const ToolRow& row, const nlohmann::json& args);

}  // namespace quarry::mcp
