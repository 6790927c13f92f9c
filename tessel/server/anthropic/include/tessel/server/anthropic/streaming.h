#pragma once
// The streamed Messages answer. generate_streaming waits for the first token (a failure before
// it is an ordinary error answer), then answers with message_start and ping, the events of
// every token item, and the closing events; MessagesStream turns the items into events.

#include <cstdint>
#include <optional>
#include <string>

#include "tessel/server/anthropic/events.h"
#include "tessel/server/completion/completion.h"
#include "tessel/server/engine/types.h"
#include "tessel/server/stop_matcher/stop_matcher.h"
#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server::anthropic {

// One stream's state: the open block, the stop matcher and tool-call parser of the answer, and
// what the closing events report.
class MessagesStream {
 public:
  MessagesStream(completion::CompletionContext context, const engine::GenerationRequest& request);

  // Appends the events of one token-stream item. The final token appends the closing events,
  // and so does a token that completes a stop sequence (the rest of the generation is not
  // wanted); an error appends the error event. After any of these the stream has ended.
  void handle(engine::GenerationItem item, EventQueue& out);
  // The token stream ended without its final token: a failure, ended with the error event.
  void end_unfinished(EventQueue& out);
  // Ends the stream with `event` (the answer was cut off); nothing else is sent or counted.
  void end_with(MessagesEvent event, EventQueue& out);

  bool ended() const { return ended_; }
  const completion::CompletionContext& context() const { return context_; }

 private:
  void handle_token(const engine::GenerationToken& token, EventQueue& out);
  void release_text(const std::string& text, bool thinking, EventQueue& out);
  void send_text(std::string_view text, EventQueue& out);
  void fail(const Error& error, EventQueue& out);
  void close(EventQueue& out);

  completion::CompletionContext context_;
  StopMatcher stop_matcher_;
  std::optional<ToolCallStreamParser> parser_;
  BlockState blocks_;
  std::string forced_call_;  // a forced tool call's answer, read as a whole at the end
  std::optional<std::string> finish_reason_;
  std::optional<std::string> stop_sequence_;
  uint32_t prompt_tokens_ = 0;
  uint32_t output_tokens_ = 0;
  bool saw_tool_use_ = false;
  bool text_started_ = false;  // a text block was opened
  bool ended_ = false;
};

// The event-stream answer of an admitted request, or the JSON error of a generation that
// failed (or ended) before its first token.
HttpResponse generate_streaming(completion::CompletionJob job);

}  // namespace tessel::server::anthropic
