#pragma once
// Readers of one tool-call block's body: the JSON object of the Hermes-style format, and
// Gemma's compact argument syntax, where strings sit between two copies of the sentinel
// <|"|> and keys are bare words. Pure functions; every failure is an absent result.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessel::server {

using ToolArguments = nlohmann::ordered_json;  // an object; members keep the order they were read in

inline constexpr std::string_view kGemmaStringSentinel = "<|\"|>";

struct HermesCall {
  std::string name;  // may be empty here; the stream parser refuses empty names
  ToolArguments arguments;
};

// One JSON object with a string "name"; "arguments" as an object or as the text of one (anything
// else gives no arguments). Only white space may surround the object.
std::optional<HermesCall> parse_hermes_json(std::string_view body);

// The text inside the outer braces of `text` (which must start with "{"). Braces inside sentinel
// strings do not count; a nested "<|tool_call>" ends the walk; a missing closing brace gives the
// rest of the text.
std::optional<std::string_view> strip_matching_braces(std::string_view text);

// Reads the text inside a Gemma call's braces. The position only moves forward and stays on a
// character boundary.
class GemmaArgParser {
 public:
  explicit GemmaArgParser(std::string_view text) : text_(text) {}

  std::optional<ToolArguments> parse_object();
  std::optional<nlohmann::ordered_json> parse_value();
  // The text up to the next sentinel, which is consumed; the reader stands just past an opening one.
  std::optional<std::string> parse_sentinel_string();
  // Skips Unicode white space.
  void skip_ws();

  size_t position() const { return pos_; }

 private:
  std::string_view rest() const { return text_.substr(pos_); }
  std::optional<nlohmann::ordered_json> parse_array();
  nlohmann::ordered_json parse_bare();

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace tessel::server
