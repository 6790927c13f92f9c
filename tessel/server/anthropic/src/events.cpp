/*
 * Builds the server-sent events of a streamed answer as JSON text and keeps the numbering of its
 * content blocks. The plain builders return one event each, while the enqueue functions append to
 * the caller's queue and update the caller's BlockState. At most one text or thinking block is
 * open at a time, and block_index names that block or, when none is open, the next one to start.
 * The caller sends the message start first and closes the last block itself.
 */
#include "tessel/server/anthropic/events.h"

#include "common/json_write.h"

namespace tessel::server::anthropic {
namespace {

using common::json::append_quoted;

std::string type_only(std::string_view type) {
  std::string data = R"({"type":)";
  append_quoted(data, type);
  data += '}';
  return data;
}

// {"type":"{type}","index":{index}, with the object still open.
std::string indexed(std::string_view type, uint32_t index) {
  std::string data = R"({"type":)";
  append_quoted(data, type);
  data += R"(,"index":)";
  data += std::to_string(index);
  return data;
}

// Both objects are closed here. With index 0, text_delta, text and Hi the data is
// {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}}.
MessagesEvent delta_event(uint32_t index, std::string_view delta_type, std::string_view key, std::string_view text) {
  std::string data = indexed("content_block_delta", index);
  data += R"(,"delta":{"type":)";
  append_quoted(data, delta_type);
  data += ',';
  append_quoted(data, key);
  data += ':';
  append_quoted(data, text);
  data += "}}";
  return {"content_block_delta", std::move(data)};
}

// The index moves on only when a block was really stopped, so calling this with nothing open
// leaves no gap in the numbering.
void close_open_block(EventQueue& queue, BlockState& blocks) {
  if (!blocks.open_block) return;
  queue.push_back(cb_stop_event(blocks.block_index));
  ++blocks.block_index;
  blocks.open_block.reset();
}

}  // namespace

MessagesEvent cb_start_event(BlockKind kind, uint32_t index) {
  std::string data = indexed("content_block_start", index);
  data += kind == BlockKind::Text ? R"(,"content_block":{"type":"text","text":""}})"
                                  : R"(,"content_block":{"type":"thinking","thinking":""}})";
  return {"content_block_start", std::move(data)};
}

MessagesEvent cb_stop_event(uint32_t index) {
  std::string data = indexed("content_block_stop", index);
  data += '}';
  return {"content_block_stop", std::move(data)};
}

void enqueue_text_or_thinking_delta(EventQueue& queue, BlockState& blocks, BlockKind kind, std::string_view text) {
  // An empty open_block differs from both kinds, so the first delta opens a block too. Thinking,
  // thinking, text gives start 0, two deltas on 0, stop 0, start 1 and a delta on 1.
  if (blocks.open_block != kind) {
    close_open_block(queue, blocks);
    queue.push_back(cb_start_event(kind, blocks.block_index));
    blocks.open_block = kind;
  }
  if (kind == BlockKind::Text) {
    queue.push_back(delta_event(blocks.block_index, "text_delta", "text", text));
  } else {
    queue.push_back(delta_event(blocks.block_index, "thinking_delta", "thinking", text));
  }
}

// The block is left open, without a delta. Its stop event is up to the caller, as for a block
// opened by a delta.
void enqueue_empty_text_block(EventQueue& queue, BlockState& blocks) {
  close_open_block(queue, blocks);
  queue.push_back(cb_start_event(BlockKind::Text, blocks.block_index));
  blocks.open_block = BlockKind::Text;
}

// A tool call arrives whole, so its start, single delta and stop are queued together. open_block
// stays empty afterwards, and text that follows starts a new block at the next index.
void enqueue_tool_use_block(EventQueue& queue, BlockState& blocks, const ParsedToolCall& call) {
  close_open_block(queue, blocks);
  std::string start = indexed("content_block_start", blocks.block_index);
  start += R"(,"content_block":{"type":"tool_use","id":)";
  append_quoted(start, call.id);
  start += R"(,"name":)";
  append_quoted(start, call.name);
  start += R"(,"input":{}}})";
  queue.push_back({"content_block_start", std::move(start)});
  // The arguments travel as a string holding JSON, so they are dumped first and then quoted again
  // by delta_event.
  queue.push_back(
      delta_event(blocks.block_index, "input_json_delta", "partial_json", common::json::dump(call.arguments)));
  queue.push_back(cb_stop_event(blocks.block_index));
  ++blocks.block_index;
}

MessagesEvent message_start_event(std::string_view message_id, std::string_view model, uint32_t input_tokens) {
  std::string data = R"({"type":"message_start","message":{"id":)";
  append_quoted(data, message_id);
  data += R"(,"type":"message","role":"assistant","content":[],"model":)";
  append_quoted(data, model);
  data += R"(,"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)";
  data += std::to_string(input_tokens);
  // The output count is not known yet; message_delta_event carries the final one.
  data += R"(,"output_tokens":0}}})";
  return {"message_start", std::move(data)};
}

MessagesEvent ping_event() { return {"ping", type_only("ping")}; }

MessagesEvent message_delta_event(std::string_view stop_reason, const std::optional<std::string>& stop_sequence,
                                  uint32_t output_tokens) {
  std::string data = R"({"type":"message_delta","delta":{"stop_reason":)";
  append_quoted(data, stop_reason);
  data += R"(,"stop_sequence":)";
  // An absent stop sequence is written as null, which differs from a quoted empty string.
  if (stop_sequence) {
    append_quoted(data, *stop_sequence);
  } else {
    data += "null";
  }
  data += R"(},"usage":{"output_tokens":)";
  data += std::to_string(output_tokens);
  data += "}}";
  return {"message_delta", std::move(data)};
}

MessagesEvent message_stop_event() { return {"message_stop", type_only("message_stop")}; }

MessagesEvent error_event(std::string_view type, std::string_view message) {
  std::string data = R"({"type":"error","error":{"type":)";
  append_quoted(data, type);
  data += R"(,"message":)";
  append_quoted(data, message);
  data += "}}";
  return {"error", std::move(data)};
}

}  // namespace tessel::server::anthropic
