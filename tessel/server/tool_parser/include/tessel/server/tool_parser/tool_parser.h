#pragma once
// Takes tool calls out of generated text while it streams. Plain text is passed on as soon as
// it cannot be the start of call markup; only a possible marker beginning is held back. Three
// markups, by model family:
//   Xml     <tool_call><function=NAME><parameter=KEY>VALUE</parameter>…</function></tool_call>
//   Hermes  <tool_call>{"name": …, "arguments": {…}}</tool_call>
//   Gemma   <|tool_call>call:NAME{key:value,…}<tool_call|>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/models/family/family.h"
#include "tessel/server/tool_parser/tool_body.h"

namespace tessel::server {

// A per-family fact: the family rows say which format a family's calls take by default.
using models::family::ToolCallFormat;

// The format a model writes its calls in, from its chat template source, else its family row's
// by the architecture name; none when the text is to pass through untouched.
std::optional<ToolCallFormat> detect_tool_call_format(std::optional<std::string_view> template_source,
                                                      std::string_view architecture);

// "call_" and 32 lowercase hex digits of a random version-4 UUID.
std::string new_call_id();

struct ParsedToolCall {
  std::string id;
  std::string name;  // never empty
  ToolArguments arguments;
};

// JSON kinds a tool declares for its parameters, read from the "type" of each property of its
// parameter schema. The Xml markup carries every value as text; a value whose parameter is
// declared as a number, integer, boolean, array or object is read as JSON of that kind.
class XmlParamTypes {
 public:
  void declare(const std::string& tool, const nlohmann::json& parameters);
  // The value for `key` of `tool`: JSON of a declared kind when the text parses as one,
  // otherwise the text as a string.
  nlohmann::ordered_json convert(const std::string& tool, const std::string& key, std::string text) const;

 private:
  std::map<std::string, std::map<std::string, uint8_t>, std::less<>> kinds_;  // tool -> key -> kind bits
};

class ToolCallStreamParser {
 public:
  explicit ToolCallStreamParser(ToolCallFormat format) : format_(format) {}

  // Declares a tool's parameter schema, so that typed Xml values keep their types.
  void declare_tool(const std::string& name, const nlohmann::json& parameters) { param_types_.declare(name, parameters); }

  // Feeds one piece of generated text; then take the outputs.
  void push(std::string_view text);
  // Ends the stream: completes or repairs a call cut off where that is possible. Once only.
  void finalize();

  std::string take_text() { return std::exchange(text_out_, {}); }
  std::vector<ParsedToolCall> take_calls() { return std::exchange(calls_out_, {}); }

  ToolCallFormat format() const { return format_; }
  bool finalized() const { return finalized_; }
  const std::string& buffer() const { return buffer_; }

 private:
  enum class State : uint8_t { Text, InToolCall, InFunction, InParameter, InBlock };
  struct InFlightCall {
    std::string name;
    ToolArguments params = ToolArguments::object();
  };

  void push_xml();
  void push_block();
  void hold_back();
  void complete_xml_call();
  void parse_block(std::string_view body);
  void repair_hermes();

  ToolCallFormat format_;
  State state_ = State::Text;
  std::string text_out_;
  std::vector<ParsedToolCall> calls_out_;
  std::string buffer_;
  std::optional<InFlightCall> in_flight_;
  std::string param_key_;    // InParameter: the parameter being read
  std::string param_value_;  // InParameter: its text so far
  bool finalized_ = false;
  XmlParamTypes param_types_;
};

}  // namespace tessel::server
