/*
 * Writes chat completion answers and stream chunks as JSON text straight into one string, without
 * building a document tree first. A small writer opens its object when constructed and closes it
 * when destroyed, so C++ scopes give the nesting: whatever is appended while a writer lives lands
 * inside its braces. The append_json overloads call one another from the choices down to single
 * log-probability entries, and the two to_json functions start the chain. Members appear in the
 * order of the calls.
 */
#include "tessel/server/openai/response.h"

#include <chrono>

#include "common/float_format.h"
#include "common/json_write.h"

namespace tessel::server::openai {
namespace {

using common::json::append_quoted;

// Members are written in order; the writer adds the separators.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // A copy would write a second closing brace when destroyed.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Returns the output string so that the caller can append the value, and exactly one value must
  // follow. The first call writes "index": and the next one ,"finish_reason": with its comma in
  // front.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_quoted(out_, name);
    out_ += ':';
    return out_;
  }
  void text(std::string_view name, std::string_view value) { append_quoted(key(name), value); }
  void number(std::string_view name, uint64_t value) { key(name) += std::to_string(value); }
  void f32(std::string_view name, float value) { key(name) += common::json_number(value); }
  // An absent value leaves the member out altogether, whereas nullable_text keeps the member and
  // writes null.
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  void nullable_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      key(name) += "null";
    }
  }

 private:
  // The string must outlive the writer, whose destructor still appends to it.
  std::string& out_;
  bool first_ = true;
};

// Declared ahead of append_list because a template looks up plain names where it is defined, and
// argument-dependent lookup does not reach into an unnamed namespace.
void append_json(std::string& out, const TopLogprob& entry);
void append_json(std::string& out, const Choice& choice);
void append_json(std::string& out, const StreamChoice& choice);
// The public writers too: the log-probability records live in the engine's namespace, where
// argument-dependent lookup would not find them.
using server::openai::append_json;

template <class T>
void append_list(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    append_json(out, items[i]);
  }
  out += ']';
}

// Writes decimal numbers rather than characters: the bytes of "Hi" become [72,105].
void append_bytes(std::string& out, const std::vector<uint8_t>& bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

void append_json(std::string& out, const TopLogprob& entry) {
  ObjectWriter o(out);
  o.text("token", entry.token);
  o.f32("logprob", entry.logprob);
  if (entry.bytes) append_bytes(o.key("bytes"), *entry.bytes);
}

// The key is already written when this runs, so an absent value must still produce something, here
// null.
void append_logprobs(std::string& out, const std::optional<ChatLogprobs>& logprobs) {
  if (!logprobs) {
    out += "null";
    return;
  }
  ObjectWriter o(out);
  append_list(o.key("content"), logprobs->content);
}

// Absent calls leave the member out; a list that is present but empty would be written as [].
void append_tool_calls(ObjectWriter& o, const std::optional<std::vector<ToolCall>>& calls) {
  if (calls) append_list(o.key("tool_calls"), *calls);
}

void append_json(std::string& out, const ChoiceMessage& m) {
  ObjectWriter o(out);
  o.text("role", m.role);
  // Written even when empty, as when a tool call has taken the place of the text.
  o.text("content", m.content);
  o.optional_text("reasoning_content", m.reasoning_content);
  append_tool_calls(o, m.tool_calls);
}

// Every member is optional, so a delta that holds nothing becomes {}.
void append_json(std::string& out, const ChunkDelta& d) {
  ObjectWriter o(out);
  o.optional_text("role", d.role);
  o.optional_text("content", d.content);
  o.optional_text("reasoning_content", d.reasoning_content);
  append_tool_calls(o, d.tool_calls);
}

// A choice of the blocking answer or of a chunk: the same members around its message or delta.
template <class Body>
void append_choice(std::string& out, uint32_t index, std::string_view body_key, const Body& body,
                   const std::optional<std::string>& finish_reason, const std::optional<ChatLogprobs>& logprobs) {
  ObjectWriter o(out);
  o.number("index", index);
  append_json(o.key(body_key), body);
  o.nullable_text("finish_reason", finish_reason);
  append_logprobs(o.key("logprobs"), logprobs);
}

void append_json(std::string& out, const Choice& c) {
  append_choice(out, c.index, "message", c.message, c.finish_reason, c.logprobs);
}

void append_json(std::string& out, const StreamChoice& c) {
  append_choice(out, c.index, "delta", c.delta, c.finish_reason, c.logprobs);
}

}  // namespace

void append_json(std::string& out, const ToolCall& call) {
  ObjectWriter o(out);
  o.number("index", call.index);
  o.text("id", call.id);
  o.text("type", call.type);
  // Declared after the outer writer and so destroyed before it, which closes the inner object
  // first.
  ObjectWriter function(o.key("function"));
  function.text("name", call.function.name);
  function.text("arguments", call.function.arguments);
}

void append_json(std::string& out, const ChatLogprobContent& entry) {
  ObjectWriter o(out);
  o.text("token", entry.token);
  o.f32("logprob", entry.logprob);
  if (entry.bytes) append_bytes(o.key("bytes"), *entry.bytes);
  // Written as [] when there are no alternatives, unlike bytes, which is left out when absent.
  append_list(o.key("top_logprobs"), entry.top_logprobs);
}

void append_json(std::string& out, const Usage& usage) {
  ObjectWriter o(out);
  o.number("prompt_tokens", usage.prompt_tokens);
  o.number("completion_tokens", usage.completion_tokens);
  o.number("total_tokens", usage.total_tokens);
}

std::string to_json(const ChatCompletionsResponse& response) {
  std::string out;
  {
    // The inner block ends the writer before the return. Without it the result could be moved out
    // before the destructor adds the last brace.
    ObjectWriter o(out);
    o.text("id", response.id);
    o.text("object", response.object);
    o.number("created", response.created);
    o.text("model", response.model);
    append_list(o.key("choices"), response.choices);
    append_json(o.key("usage"), response.usage);
  }
  return out;
}

std::string to_json(const ChatCompletionChunk& chunk) {
  std::string out;
  {
    ObjectWriter o(out);
    o.text("id", chunk.id);
    o.text("object", chunk.object);
    o.number("created", chunk.created);
    o.text("model", chunk.model);
    append_list(o.key("choices"), chunk.choices);
    // Unlike the blocking answer, a chunk carries usage only when it is set.
    if (chunk.usage) append_json(o.key("usage"), *chunk.usage);
  }
  return out;
}

uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

ToolCall to_response_tool_call(const ParsedToolCall& parsed, uint32_t index) {
  ToolCall call;
  call.index = index;
  call.id = parsed.id;
  call.function.name = parsed.name;
  // The arguments go out as text holding JSON, so {"a":1} appears in the body as the string
  // "{\"a\":1}".
  call.function.arguments = common::json::dump(parsed.arguments);
  return call;
}

}  // namespace tessel::server::openai
