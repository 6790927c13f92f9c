#pragma once
// What one streamed chat completion hands its caller, piece by piece: answer text, reasoning
// text, then exactly one end: the tool calls the model asked for, or a plain finish.

#include <string>
#include <variant>
#include <vector>

namespace halyard {

// One tool call asked for by the model; a field the stream never supplied is empty.
struct InferenceToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the raw JSON text of the arguments exactly as streamed

  bool operator==(const InferenceToolCall&) const = default;
};

namespace chunks {

struct Token {  // a piece of answer text
  std::string text;
  // The model gave no answer and this is its reasoning, handed on as the answer (one Token just
  // before Finished): a tool round may ask again instead of showing a thought as an answer.
  bool fromReasoning = false;
  bool operator==(const Token&) const = default;
};
struct Thinking {  // a piece of reasoning text
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct ToolCalls {  // every tool call of the completion, once, at its end
  std::vector<InferenceToolCall> calls;
  bool operator==(const ToolCalls&) const = default;
};
struct Finished {  // the completion ended without tool calls
  bool operator==(const Finished&) const = default;
};

}  // namespace chunks

using InferenceChunk = std::variant<chunks::Token, chunks::Thinking, chunks::ToolCalls, chunks::Finished>;

}  // namespace halyard
