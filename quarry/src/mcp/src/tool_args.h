#pragma once
// Reading tool arguments. When "arguments" is not an object every property counts as absent;
// a value of the wrong kind counts as absent too, so the tool's default or refusal applies.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::mcp {

// A JSON integer within the signed 64-bit range (5.0 is not one).
std::optional<int64_t> arg_integer(const nlohmann::json& args, std::string_view key);
// A JSON whole number within the unsigned 64-bit range.
std::optional<uint64_t> arg_count(const nlohmann::json& args, std::string_view key);
// A string that is not empty once trimmed; returned untrimmed.
std::optional<std::string> arg_required_text(const nlohmann::json& args, std::string_view key);
// A string, trimmed; none when nothing is left.
std::optional<std::string> arg_filter(const nlohmann::json& args, std::string_view key);
// The raw string value, if the property is one.
std::optional<std::string> arg_string(const nlohmann::json& args, std::string_view key);

// A value from the caller as a message shows it: whole up to 200 characters, else its start,
// "…" and how long it was, so that no message grows with what was sent.
std::string shown_argument(std::string_view value);

// Clamps a count: absent gives `fallback`, 0 gives `zero_as`, above `max` gives `max`.
uint64_t clamp_count(std::optional<uint64_t> value, uint64_t fallback, uint64_t zero_as, uint64_t max);

}  // namespace quarry::mcp
