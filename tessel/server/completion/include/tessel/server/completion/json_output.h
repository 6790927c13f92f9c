#pragma once
// Reading a model's answer as JSON where the request asked for JSON: the first complete JSON
// value in the text (fences and prose around it left out), and one bare JSON tool call.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server::completion {

// Whether the byte can begin a JSON value: { [ " - 0-9 t f n.
bool can_start_json_value(char c);

// The offset of the first byte that can begin a JSON value after leading white space and a
// ``` or ```json fence (whose letters are no value), or none.
std::optional<size_t> json_value_start(std::string_view text);

// Whether the text is, in this order, optional white space, optionally three backticks
// (optionally followed by "json") and optional white space: what a fenced answer puts before
// its value.
bool is_fence_prefix(std::string_view text);

// The bytes of the first complete JSON value in the text, unvalidated: leading white space and
// a ``` or ```json fence are skipped, then values are tried from the first byte that can begin
// one; an unfinished attempt resumes the search at the next byte. Objects and arrays are
// closed by counting their own brackets outside strings.
std::optional<std::string> extract_top_level_json_value(std::string_view text);

// An object with a non-empty string "name" and "arguments" as an object, or as the text of
// one, becomes a call with a fresh id; anything else gives none (with a warning for the
// arguments cases).
std::optional<ParsedToolCall> bare_json_to_tool_call(std::string_view text);

}  // namespace tessel::server::completion
