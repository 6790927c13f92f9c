/*
 * Parses a tool call's arguments and cleans the text values at the top level; numbers, arrays and
 * nested objects pass through unchanged.
 */
#include "halyard/agent/tools/argument_cleaning.h"

#include <array>
#include <string_view>

namespace halyard {
namespace {

// ":thought\n" must stay ahead of "\n<|", as they share a newline: in ":thought\n<|" the reverse
// order would leave ":thought" behind.
constexpr std::array<std::string_view, 5> kMarkers{"<|tool_call>", "<tool_call|>", "<|channel>", ":thought\n", "\n<|"};

}  // namespace

nlohmann::json stripControlTokens(const nlohmann::json& value) {
  if (!value.is_string()) return value;
  const std::string& original = value.get_ref<const std::string&>();
  std::string_view text = original;
  for (std::string_view marker : kMarkers) {
    const size_t at = text.find(marker);
    if (at != std::string_view::npos) text = text.substr(0, at);
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return value;
  return std::string(text);
}

nlohmann::json cleanedArguments(std::string_view argumentsText) {
  // The final false turns parse exceptions off, so bad JSON comes back as a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(argumentsText.begin(), argumentsText.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  for (auto& [key, value] : parsed.items()) value = stripControlTokens(value);
  return parsed;
}

}  // namespace halyard
