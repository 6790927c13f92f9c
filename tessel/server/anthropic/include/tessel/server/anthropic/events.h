#pragma once
// The event records of a streamed Messages answer and the content-block bookkeeping that turns
// text pieces, reasoning pieces and tool calls into them. Blocks are numbered from 0 in the
// order they start; at most one is open at a time, and only a text or thinking block stays
// open between pieces: a tool call is always a whole block of three events.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server::anthropic {

// One server-sent event: its name and its data, compact JSON on one line.
struct MessagesEvent {
  std::string name;
  std::string data;
};

using EventQueue = std::deque<MessagesEvent>;

enum class BlockKind : uint8_t { Text, Thinking };

// Which block is open and the index of the open block, or of the next one when none is.
struct BlockState {
  std::optional<BlockKind> open_block;
  uint32_t block_index = 0;
};

// content_block_start of an empty text or thinking block.
MessagesEvent cb_start_event(BlockKind kind, uint32_t index);
MessagesEvent cb_stop_event(uint32_t index);

// One non-empty piece of text or reasoning: opens its kind's block (closing the other kind's)
// when needed, then one delta with the piece as it is.
void enqueue_text_or_thinking_delta(EventQueue& queue, BlockState& blocks, BlockKind kind, std::string_view text);

// An empty text block, left open: the text block of an answer that has no text (an open block
// is closed first).
void enqueue_empty_text_block(EventQueue& queue, BlockState& blocks);

// One tool call as a whole block: start (with an empty "input"), one input_json_delta holding
// all of its arguments, stop. An open block is closed first.
void enqueue_tool_use_block(EventQueue& queue, BlockState& blocks, const ParsedToolCall& call);

// The first event: the message with empty content, null stop reason and sequence, and the
// usage so far (the prompt's tokens, none generated).
MessagesEvent message_start_event(std::string_view message_id, std::string_view model, uint32_t input_tokens);
MessagesEvent ping_event();
MessagesEvent message_delta_event(std::string_view stop_reason, const std::optional<std::string>& stop_sequence,
                                  uint32_t output_tokens);
MessagesEvent message_stop_event();
MessagesEvent error_event(std::string_view type, std::string_view message);

}  // namespace tessel::server::anthropic
