/*
 * Turns the body of one tool-call block into arguments, and for the JSON format a name as well.
 * JSON is parsed in one go; the Gemma syntax takes two stages, first finding the text inside the
 * outer braces, then walking it with a single forward position. A nested object repeats both
 * stages on a parser of its own, after which the outer position is moved past it. Failures travel
 * up as empty optionals, so one unreadable Gemma value discards the whole object.
 */
#include "tessel/server/tool_parser/tool_body.h"

#include <array>

#include "common/unicode_case.h"

namespace tessel::server {
namespace {

constexpr std::string_view kCallOpen = "<|tool_call>";

std::string_view trim(std::string_view text) { return common::trim_unicode_whitespace(text); }

}  // namespace

std::optional<HermesCall> parse_hermes_json(std::string_view body) {
  // With exceptions off, bad text gives a discarded value, which has to be tested before anything
  // is read from it.
  auto value = nlohmann::ordered_json::parse(trim(body), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  // Starting from an empty object lets a call without usable arguments still count as a call.
  HermesCall call{name->get<std::string>(), ToolArguments::object()};
  auto args = value.find("arguments");
  if (args != value.end()) {
    if (args->is_object()) {
      call.arguments = std::move(*args);
    } else if (args->is_string()) {
      auto inner = nlohmann::ordered_json::parse(args->get_ref<const std::string&>(), nullptr, false);
      if (!inner.is_discarded() && inner.is_object()) call.arguments = std::move(inner);
    }
  }
  return call;
}

// The result is a view into the caller's text, which must outlive it. For {a:{b:1}}x the depth
// goes 1, 2, 1, and the brace met at depth 1 ends the walk with a:{b:1}.
std::optional<std::string_view> strip_matching_braces(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kGemmaStringSentinel)) {
      // The whole string is jumped over so that its braces change no depth. Without a closing
      // sentinel the end of the string is unknown and the walk fails.
      const size_t close = text.find(kGemmaStringSentinel, i + kGemmaStringSentinel.size());
      if (close == std::string_view::npos) return std::nullopt;
      i = close + kGemmaStringSentinel.size();
      continue;
    }
    if (i > 0 && rest.starts_with(kCallOpen)) return text.substr(1, i - 1);
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (depth == 1) return text.substr(1, i - 1);
      --depth;
    }
    ++i;
  }
  // A lone opening brace gives no result, unlike {}, whose inner text is empty but present.
  if (text.size() == 1) return std::nullopt;
  return text.substr(1);
}

void GemmaArgParser::skip_ws() {
  const std::string_view r = rest();
  const std::string_view trimmed = trim(r);
  // Only the start of the trimmed view is used: its distance from the start of r is the number of
  // leading blanks. Text that is all blank is handled by length, without relying on where an empty
  // view points.
  pos_ += trimmed.empty() ? r.size() : static_cast<size_t>(trimmed.data() - r.data());
}

std::optional<std::string> GemmaArgParser::parse_sentinel_string() {
  const size_t close = text_.find(kGemmaStringSentinel, pos_);
  if (close == std::string_view::npos) return std::nullopt;
  std::string out(text_.substr(pos_, close - pos_));
  pos_ = close + kGemmaStringSentinel.size();
  return out;
}

std::optional<ToolArguments> GemmaArgParser::parse_object() {
  ToolArguments args = ToolArguments::object();
  skip_ws();
  // Empty text is an empty object, so call:f{} is a call without arguments.
  if (pos_ >= text_.size()) return args;
  for (;;) {
    skip_ws();
    std::string key;
    if (rest().starts_with(kGemmaStringSentinel)) {
      pos_ += kGemmaStringSentinel.size();
      auto s = parse_sentinel_string();
      if (!s) return std::nullopt;
      key = std::move(*s);
    } else {
      // A bare key runs to the next colon. The position stays on that colon, because the check
      // below expects one after both forms of key.
      const size_t colon = text_.find(':', pos_);
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string_view k = trim(text_.substr(pos_, colon - pos_));
      if (k.empty()) return std::nullopt;
      key = std::string(k);
      pos_ = colon;
    }
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != ':') return std::nullopt;
    ++pos_;
    skip_ws();
    auto value = parse_value();
    if (!value) return std::nullopt;
    // A repeated key overwrites the earlier value but keeps its first place in the order.
    args[key] = std::move(*value);
    skip_ws();
    // A comma demands another key, so a trailing comma makes the object fail. Anything else ends
    // the object, even with text still unread.
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    return args;
  }
}

std::optional<nlohmann::ordered_json> GemmaArgParser::parse_value() {
  skip_ws();
  const std::string_view r = rest();
  if (r.starts_with(kGemmaStringSentinel)) {
    pos_ += kGemmaStringSentinel.size();
    auto s = parse_sentinel_string();
    if (!s) return std::nullopt;
    return nlohmann::ordered_json(std::move(*s));
  }
  if (r.starts_with("[")) return parse_array();
  if (r.starts_with("{")) {
    auto inner = strip_matching_braces(r);
    if (!inner) return std::nullopt;
    auto nested = GemmaArgParser(*inner).parse_object();
    if (!nested) return std::nullopt;
    // The position is still on the opening brace, so one plus the inner length reaches the closing
    // one: {a:1} at 0 has an inner length of 3, and after is 4. If no brace stands there, the
    // reader moves to the end of the text.
    const size_t after = pos_ + 1 + inner->size();
    pos_ = after < text_.size() && text_[after] == '}' ? after + 1 : text_.size();
    return nested;
  }
  return parse_bare();
}

std::optional<nlohmann::ordered_json> GemmaArgParser::parse_array() {
  ++pos_;  // "["
  auto array = nlohmann::ordered_json::array();
  for (;;) {
    // This check also runs after a comma, so [1,] reads as [1]. An array that runs out of text
    // fails.
    skip_ws();
    if (pos_ >= text_.size()) return std::nullopt;
    if (text_[pos_] == ']') {
      ++pos_;
      return array;
    }
    auto value = parse_value();
    if (!value) return std::nullopt;
    array.push_back(std::move(*value));
    skip_ws();
    if (pos_ >= text_.size()) return std::nullopt;
    if (text_[pos_] == ',') {
      ++pos_;
    } else if (text_[pos_] == ']') {
      ++pos_;
      return array;
    } else {
      return std::nullopt;
    }
  }
}

nlohmann::ordered_json GemmaArgParser::parse_bare() {
  static constexpr std::array<std::string_view, 4> kStops = {"<|tool_call>", "<tool_call|>", "<|channel>", "\n"};
  size_t end = text_.find_first_of(",]}", pos_);
  if (end == std::string_view::npos) end = text_.size();
  // Each search covers only the text already cut at end, and a miss returns the largest size_t, so
  // the minimum keeps the earliest stop.
  for (std::string_view stop : kStops) end = std::min(end, text_.substr(0, end).find(stop, pos_));
  const std::string_view token = trim(text_.substr(pos_, end - pos_));
  // The delimiter stays unread for the enclosing object or array to act on.
  pos_ = end;
  if (token == "true") return true;
  if (token == "false") return false;
  if (token == "null") return nullptr;
  if (!token.empty()) {
    // Only numbers are taken from the JSON parser: 12 becomes a number, 12abc does not parse and
    // stays text, and a token in plain quotes keeps them.
    auto number = nlohmann::ordered_json::parse(token, nullptr, false);
    if (!number.is_discarded() && number.is_number()) return number;
  }
  return std::string(token);
}

}  // namespace tessel::server
