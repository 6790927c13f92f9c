#pragma once
// The streamed answer of a chat request: server-sent events of chat.completion.chunk records.
// generate_streaming waits for the first token (a failure before it is an ordinary JSON error),
// then answers with the role chunk, the events of every token item and "[DONE]";
// handle_streaming_token turns one item into its events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/server/engine/types.h"
#include "tessel/server/completion/completion.h"
#include "tessel/server/openai/logprob_ledger.h"
#include "tessel/server/openai/response.h"
#include "tessel/server/stop_matcher/stop_matcher.h"
#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server::openai {

// One stream's state, owned by its event source.
struct StreamState {
  std::string id;  // "chatcmpl-" and the request id
  std::string model;
  uint64_t created = 0;
  std::string json_prefix;  // JSON-output mode: text held until the first JSON value starts
  std::string bare_json;    // bare-JSON tool-call mode: the whole answer
  StopMatcher stop_matcher{{}};
  std::optional<ToolCallStreamParser> parser;
  uint32_t next_tool_index = 0;
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  bool tool_call_sent = false;
  bool json_output = false;
  bool json_prefix_resolved = false;
  bool include_usage = false;
  bool bare_json_mode = false;
  bool stop_matched = false;
  // Log-probability entries of text the stop matcher holds; offsets in bytes offered to it.
  LogprobLedger ledger;
  // Entries of tokens whose text has not reached the client otherwise (held by the tool-call
  // parser or before the first JSON value, or no text yet): they go with the next text out, or
  // with the last chunk, so every token's entry is sent once and in order.
  std::vector<engine::ChatLogprobContent> waiting_logprobs;
  size_t offered = 0;
  size_t delivered = 0;
  // What the end of the stream reports to, and its timing.
  completion::CompletionContext context;
  uint64_t ttft_ms = 0;
  completion::TokenClock clock;
};

// The state of a new stream over `request` (its stop strings, tools and prompt length).
StreamState make_stream_state(const completion::CompletionContext& context, const engine::GenerationRequest& request);

// The events (their data) of one token-stream item. Never fails.
std::vector<std::string> handle_streaming_token(engine::GenerationItem item, StreamState& state);

ChatCompletionChunk make_content_chunk(const StreamState& state, std::optional<std::string> content,
                                       std::optional<std::string> reasoning, bool with_finish_reason,
                                       std::optional<std::string> finish_reason, std::optional<ChatLogprobs> logprobs);
ChatCompletionChunk make_tool_call_chunk(const StreamState& state, ToolCall call);
std::string chunk_to_event(const ChatCompletionChunk& chunk);

// The SSE answer of an admitted streaming request, or the JSON error of a generation that
// failed before its first token.
HttpResponse generate_streaming(completion::CompletionJob job);

}  // namespace tessel::server::openai
