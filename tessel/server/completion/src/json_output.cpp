/*
 * Locates JSON values in model text and turns a bare JSON object into a tool call. The locating
 * functions skip leading whitespace, a code fence and its json tag, then scan bytes without
 * validating the grammar. Only bare_json_to_tool_call() runs a real parser, over the whole trimmed
 * text. No state is kept between calls, and text that does not qualify gives an empty optional.
 */
#include "tessel/server/completion/json_output.h"

#include "common/json_strict.h"
#include "common/json_write.h"
#include "common/log.h"

namespace tessel::server::completion {
namespace {

constexpr const char* kTarget = "tessel_server::openai::generate";

// Form feed counts as space here although JSON's own whitespace leaves it out;
// bare_json_to_tool_call() trims it before parsing.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  return pos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_byte(char c) { return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

// The end (one past) of the string starting with the quote at `pos`, or none when unclosed.
std::optional<size_t> string_end(std::string_view text, size_t pos) {
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped byte, so \" does not close the string. A backslash as the last byte
      // ends the loop and the string counts as unclosed.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The end of the container opened at `pos`: only its own bracket kind is counted.
std::optional<size_t> container_end(std::string_view text, size_t pos, char open, char close) {
  int depth = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      auto end = string_end(text, i);
      if (!end) return std::nullopt;
      // The loop's ++i then lands just past the string, so brackets inside strings never change
      // the depth.
      i = *end - 1;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      // For {"a":{}} the depth goes 1, 2, 1, 0 and the result is 8, the full length.
      return i + 1;
    }
  }
  return std::nullopt;
}

// Needs pos < text.size() and a byte that can_start_json_value() accepts. With any other byte the
// number loop would give back pos itself, an empty value.
std::optional<size_t> value_end(std::string_view text, size_t pos) {
  const char c = text[pos];
  switch (c) {
    case '{': return container_end(text, pos, '{', '}');
    case '[': return container_end(text, pos, '[', ']');
    case '"': return string_end(text, pos);
    case 't':
    case 'f':
    case 'n': {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // Near the end of the text substr() comes back shorter, so a cut-off "tru" compares unequal
      // and gives none.
      if (text.substr(pos, word.size()) == word) return pos + word.size();
      return std::nullopt;
    }
    default: break;
  }
  // A dash without a digit after it is prose or a list marker, not a number.
  if (c == '-' && (pos + 1 >= text.size() || !is_digit(text[pos + 1]))) return std::nullopt;
  // A number has no closing byte: it ends at the first other byte or at the end of the text, so
  // "12" is complete as it stands.
  size_t end = pos;
  while (end < text.size() && is_number_byte(text[end])) ++end;
  return end;
}

std::optional<size_t> first_start_byte(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (can_start_json_value(text[i])) return i;
  return std::nullopt;
}

}  // namespace

bool can_start_json_value(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n';
}


// The result is an index into the whole text, fence included. Only the byte is tested, not whether
// a full value follows.
std::optional<size_t> json_value_start(std::string_view text) {
  size_t pos = skip_space(text, 0);
  if (text.substr(pos, 3) == "```") {
    pos += 3;
    // Without this step the n of "json" would pass as the start of null: "```json\n{" would give 6
    // instead of 8.
    if (text.substr(pos, 4) == "json") pos += 4;
  }
  for (size_t i = pos; i < text.size(); ++i)
    if (can_start_json_value(text[i])) return i;
  return std::nullopt;
}


// True when nothing but space, a fence and its tag has arrived; empty text also passes.
bool is_fence_prefix(std::string_view text) {
  size_t pos = skip_space(text, 0);
  if (text.substr(pos, 3) == "```") {
    pos += 3;
    if (text.substr(pos, 4) == "json") pos += 4;
  }
  return skip_space(text, pos) == text.size();
}

std::optional<std::string> extract_top_level_json_value(std::string_view text) {
  size_t pos = skip_space(text, 0);
  if (text.size() - pos > 2 && text.substr(pos, 3) == "```") {
    pos += 3;
    if (text.size() - pos > 3 && text.substr(pos, 4) == "json") pos += 4;
    pos = skip_space(text, pos);
  }
  while (pos < text.size()) {
    auto start = first_start_byte(text.substr(pos));
    if (!start) return std::nullopt;
    pos += *start;
    if (auto end = value_end(text, pos)) return std::string(text.substr(pos, *end - pos));
    // A candidate that does not complete costs one byte and the search goes on. In "the answer is
    // 4" the t and the n fail as words, and "4" is returned.
    ++pos;
  }
  return std::nullopt;
}

std::optional<ParsedToolCall> bare_json_to_tool_call(std::string_view text) {
  size_t begin = skip_space(text, 0);
  size_t end = text.size();
  while (end > begin && is_json_space(text[end - 1])) --end;
  // With KeepLast, a repeated "name" or "arguments" key takes its last value.
  auto parsed = common::json::parse_ordered(text.substr(begin, end - begin), common::json::DuplicateKeys::KeepLast);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const auto& object = *parsed;
  auto name = object.find("name");
  if (name == object.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  auto arguments = object.find("arguments");
  if (arguments == object.end()) return std::nullopt;
  ToolArguments args;
  if (arguments->is_object()) {
    args = *arguments;
  } else if (arguments->is_string()) {
    // Arguments may also come as a string that holds encoded JSON, so they are decoded a second
    // time and must again give an object.
    auto inner = common::json::parse_ordered(arguments->get_ref<const std::string&>(), common::json::DuplicateKeys::KeepLast);
    if (!inner.ok() || !inner->is_object()) {
      common::log(common::LogLevel::Warn, kTarget, "bare_json_to_tool_call: `arguments` string did not decode to a JSON object",
                  {{"other", inner.ok() ? common::json::dump(*inner) : inner.error().text()}});
      return std::nullopt;
    }
    args = std::move(inner).value();
  } else {
    common::log(common::LogLevel::Warn, kTarget, "bare_json_to_tool_call: `arguments` is neither object nor string",
                {{"other", common::json::dump(*arguments)}});
    return std::nullopt;
  }
  return ParsedToolCall{new_call_id(), name->get<std::string>(), std::move(args)};
}

}  // namespace tessel::server::completion
