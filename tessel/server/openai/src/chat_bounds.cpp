/*
 * Holds a chat request to the size limits on messages, tools, tool calls, content parts and audio
 * clips, then judges the total text size by a token estimate. The first limit broken ends the walk
 * with its error, so later messages go unexamined.
 */
#include "tessel/server/openai/chat_bounds.h"

#include <limits>

#include "tessel/server/completion/content.h"

namespace tessel::server::openai {

using namespace completion;
namespace {

// Stops at the largest size_t instead of wrapping, since a wrapped total would look small to the
// estimate.
size_t saturating_add(size_t a, size_t b) {
  size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<size_t>::max();
  return sum;
}

}  // namespace

BoundResult check_chat_bounds(const ChatCompletionsRequest& request) {
  if (!request.messages.empty()) TRY_VOID(check_messages(request.messages.size()));
  if (request.tools) TRY_VOID(check_tools(request.tools->size()));
  size_t text_bytes = 0;
  for (size_t msg_idx = 0; msg_idx < request.messages.size(); ++msg_idx) {
    const ChatMessage& message = request.messages[msg_idx];
    if (message.tool_calls) TRY_VOID(check_tool_calls(message.tool_calls->size(), msg_idx));
    // Tool calls are counted before this skip, so a message holding nothing else is still bounded.
    if (!message.content) continue;
    if (const std::string* text = message.content->text()) {
      text_bytes = saturating_add(text_bytes, text->size());
      continue;
    }
    const auto& parts = *message.content->parts();
    TRY_VOID(check_content_parts(parts.size(), msg_idx));
    for (size_t part_idx = 0; part_idx < parts.size(); ++part_idx) {
      const RawJson& part = parts[part_idx];
      // Audio is limited clip by clip and stays out of the text total.
      if (const std::string* data = audio_data(part)) {
        TRY_VOID(check_input_audio_bytes(data->size(), part_idx));
      } else if (const std::string* text = part_text(part)) {
        text_bytes = saturating_add(text_bytes, text->size());
      }
    }
  }
  return check_total_input_tokens_estimate(text_bytes);
}

}  // namespace tessel::server::openai
