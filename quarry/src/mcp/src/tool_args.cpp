/*
 * Reads typed values out of a tool call's JSON arguments, each reader going through member() and
 * giving nullopt for anything missing or of the wrong kind. Two further helpers shorten caller
 * text for messages and bound counts.
 */
#include "tool_args.h"

#include <limits>

#include "quarry/core/text.h"

namespace quarry::mcp {
namespace {

// The pointer refers into `args`, so it is good only while `args` lives unchanged.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<int64_t> arg_integer(const nlohmann::json& args, std::string_view key) {
  const auto* v = member(args, key);
  if (v == nullptr) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values: 9223372036854775808
  // would otherwise be converted to a negative number instead of counting as absent.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> arg_count(const nlohmann::json& args, std::string_view key) {
  const auto* v = member(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Only signed values get this far; 5 stored as signed is taken, -1 counts as absent.
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::string> arg_string(const nlohmann::json& args, std::string_view key) {
  const auto* v = member(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> arg_required_text(const nlohmann::json& args, std::string_view key) {
  auto s = arg_string(args, key);
  if (!s || text::trim(*s).empty()) return std::nullopt;
  return s;
}

std::optional<std::string> arg_filter(const nlohmann::json& args, std::string_view key) {
  auto s = arg_string(args, key);
  if (!s) return std::nullopt;
  auto trimmed = text::trim(*s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Counts characters, not bytes, so the cut does not split a multi-byte one: 250 characters become
// the first 200 followed by "… (250 characters)".
std::string shown_argument(std::string_view value) {
  constexpr size_t kShownChars = 200;
  const size_t chars = text::char_count(value);
  if (chars <= kShownChars) return std::string(value);
  return std::string(text::prefix_chars(value, kShownChars)) + "… (" + std::to_string(chars) + " characters)";
}

// Only a value above zero is held to `max`; `fallback` and `zero_as` are returned as given. With
// fallback 50, zero_as 1 and max 200: absent gives 50, 0 gives 1, 900 gives 200.
uint64_t clamp_count(std::optional<uint64_t> value, uint64_t fallback, uint64_t zero_as, uint64_t max) {
  if (!value) return fallback;
  if (*value == 0) return zero_as;
  return *value > max ? max : *value;
}

}  // namespace quarry::mcp
