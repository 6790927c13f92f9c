#pragma once
// Reads a chat completion's event stream as its bytes arrive: cuts it into lines, reads each
// "data:" line's JSON, and hands answer text, reasoning and, at the end, the tool calls or the
// finish to the handler. The stream ends at "[DONE]", at the first non-empty finish reason (no
// later line is read), or when the lines run out.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halyard/agent/inference_client/inference_client.h"
#include "halyard/agent/inference_client/reasoning_filter.h"

namespace halyard {

class CompletionReader {
 public:
  CompletionReader(const InferenceClient::ChunkHandler& onChunk, size_t maxLineBytes)
      : onChunk_(onChunk), maxLineBytes_(maxLineBytes) {}

  // Takes the next bytes; false when reading should stop (the stream has ended, or a line
  // grew past the cap).
  bool feed(std::string_view bytes);
  // The bytes ran out: a last line without a line end is read, then the end is delivered
  // unless it was already.
  void finish();

  bool ended() const { return ended_; }
  bool lineTooLong() const { return lineTooLong_; }

 private:
  void line(std::string_view text);
  void choice(const nlohmann::json& choice);
  void toolCallDelta(const nlohmann::json& delta);
  void end();

  const InferenceClient::ChunkHandler& onChunk_;
  size_t maxLineBytes_;
  std::string partial_;        // the current line so far
  bool afterCarriageReturn_ = false;  // a line feed right after it ends nothing more
  bool ended_ = false;
  bool lineTooLong_ = false;

  std::map<int64_t, InferenceToolCall> partialCalls_;  // by the call's index
  bool sawContent_ = false;
  bool finishedForTools_ = false;  // the finish reason was "tool_calls"
  ReasoningFilter reasoning_;
};

}  // namespace halyard
