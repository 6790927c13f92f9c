#pragma once
// JSON text with the system's number forms: floats in their shortest round-trip digits
// (see float_format.h; non-finite as null), strings escaped only where JSON requires it.

#include <string>

#include <nlohmann/json.hpp>

namespace common::json {

// indent < 0: compact, no white space. indent >= 0: one member or element per line with
// that many spaces per level and ": " after keys; empty containers stay "[]" and "{}".
std::string dump(const nlohmann::ordered_json& value, int indent = -1);
std::string dump(const nlohmann::json& value, int indent = -1);

// A JSON number that dump() writes with the float's own shortest digits (0.9f as 0.9, not
// 0.8999999761581421); null for a value that is not finite.
nlohmann::ordered_json f32_value(float value);

// Appends a quoted, escaped JSON string (ill-formed UTF-8 becomes U+FFFD).
void append_quoted(std::string& out, std::string_view text);

}  // namespace common::json
