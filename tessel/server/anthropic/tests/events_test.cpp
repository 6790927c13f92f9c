/*
 * Checks the events of a streamed answer: the blocks of text, thinking and tool calls, and the
 * records around them. Pieces are appended to a queue while a small block state remembers which
 * block is open and which index is in use. That state has to be carried from one call to the next,
 * because it decides whether a piece continues a block or must close it and start another. Events
 * are compared by their exact JSON text, so the order of members counts too.
 */
#include "tessel/server/anthropic/events.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "tessel/server/http/sse.h"

namespace tessel::server::anthropic {
namespace {

using Json = nlohmann::ordered_json;

// The arguments are parsed into JSON that keeps key order, so "z" before "a" is still so in the
// streamed partial_json.
ParsedToolCall call(std::string id, std::string name, std::string arguments) {
  return {std::move(id), std::move(name), Json::parse(arguments)};
}

// Each event as "name data", for whole-sequence comparison.
std::vector<std::string> lines(const EventQueue& queue) {
  std::vector<std::string> out;
  for (const auto& event : queue) out.push_back(event.name + " " + event.data);
  return out;
}

// The block bookkeeping over a sequence of pieces and calls: indices consecutive from 0,
// one open block at a time, tool calls whole.
TEST(MessagesEvents, BlockBookkeeping) {
  using Step = std::function<void(EventQueue&, BlockState&)>;
  // Each factory returns a step that holds its own copy of the text, since the step runs long
  // after the factory call has ended.
  const auto text = [](std::string t) -> Step {
    return [t](EventQueue& q, BlockState& b) { enqueue_text_or_thinking_delta(q, b, BlockKind::Text, t); };
  };
  const auto thinking = [](std::string t) -> Step {
    return [t](EventQueue& q, BlockState& b) { enqueue_text_or_thinking_delta(q, b, BlockKind::Thinking, t); };
  };
  // A tool call is queued in a single step, as its start, one delta and its stop; the name is "f"
  // throughout.
  const auto tool = [](std::string id, std::string arguments) -> Step {
    return [id, arguments](EventQueue& q, BlockState& b) { enqueue_tool_use_block(q, b, call(id, "f", arguments)); };
  };
  const std::string start_text = "content_block_start {\"type\":\"content_block_start\",\"index\":";
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
    // Empty when the sequence ends with a tool call, as such a block is closed in the step that
    // opened it.
    std::optional<BlockKind> open_after;
    // The index of the open block, or the next free index when none is open. After thinking and
    // then text it is 1, the text block still being open; after two tool calls it is 2, with
    // indices 0 and 1 used up.
    uint32_t index_after;
  };
  // A second piece of the same kind adds only a delta, while a change of kind first stops the open
  // block. A tool call after text stops block 0, takes index 1 for itself and leaves index 2 to
  // the text that follows. Empty arguments still send a delta holding "{}".
  const Row rows[] = {
      {"thinking then text",
       {thinking("hm"), thinking("m"), text("Hi")},
       {R"(content_block_start {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
        R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"m"}})",
        R"(content_block_stop {"type":"content_block_stop","index":0})",
        R"(content_block_start {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
        R"(content_block_delta {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})"},
       BlockKind::Text,
       1},
      {"text, a tool, text",
       {text("a"), tool("call_1", R"({"city":"Oslo","n":2})"), text("b")},
       {R"(content_block_start {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
        R"(content_block_stop {"type":"content_block_stop","index":0})",
        R"(content_block_start {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_1","name":"f","input":{}}})",
        R"(content_block_delta {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\":\"Oslo\",\"n\":2}"}})",
        R"(content_block_stop {"type":"content_block_stop","index":1})",
        R"(content_block_start {"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
        R"(content_block_delta {"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"b"}})"},
       BlockKind::Text,
       2},
      {"a tool first, another right after, no arguments",
       {tool("call_1", "{}"), tool("call_2", R"({"z":1,"a":2})")},
       {R"(content_block_start {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"call_1","name":"f","input":{}}})",
        R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"(content_block_stop {"type":"content_block_stop","index":0})",
        R"(content_block_start {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_2","name":"f","input":{}}})",
        R"(content_block_delta {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"z\":1,\"a\":2}"}})",
        R"(content_block_stop {"type":"content_block_stop","index":1})"},
       std::nullopt,
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The queue and the state start afresh for each row, so indices begin at 0 again.
    EventQueue queue;
    BlockState blocks;
    for (const auto& step : row.steps) step(queue, blocks);
    EXPECT_EQ(lines(queue), row.want);
    EXPECT_EQ(blocks.open_block, row.open_after);
    EXPECT_EQ(blocks.block_index, row.index_after);
  }
}

// Generated text with quotes, backslashes, line breaks and other characters is escaped, so the
// framed event has exactly one data line and its JSON reads back to the same text.
TEST(MessagesEvents, AnEventIsOneDataLineWhateverTheText) {
  // Mixes characters that JSON must escape with multi-byte ones. The space after \x01 ends the hex
  // escape, which would otherwise take in any hex digits that follow.
  const std::string piece = "say \"hi\"\\\n\r\tthen\x01 é 🙂";
  EventQueue queue;
  BlockState blocks;
  enqueue_text_or_thinking_delta(queue, blocks, BlockKind::Text, piece);
  // The first piece gives two events, the block start and the delta; the delta at index 1 is the
  // one examined.
  ASSERT_EQ(queue.size(), 2u);
  const std::string framed = sse_event(queue[1].name, queue[1].data);
  EXPECT_EQ(framed.rfind("event: content_block_delta\ndata: {", 0), 0u) << framed;
  // The first line break comes right after the event name, so nothing else is on that line.
  EXPECT_EQ(framed.find('\n'), std::string("event: content_block_delta").size());
  // Three line breaks in all: one ends the event line, one ends the data line, and one forms the
  // blank line that closes the event. A raw line break from the text would raise the count and cut
  // the data short.
  EXPECT_EQ(std::count(framed.begin(), framed.end(), '\n'), 3) << framed;
  EXPECT_TRUE(framed.ends_with("}\n\n"));
  // Reading the JSON back proves that escaping lost or changed nothing.
  EXPECT_EQ(Json::parse(queue[1].data)["delta"]["text"], piece);
}

TEST(MessagesEvents, MessageRecords) {
  // At the start the stop fields are null and the output count is 0; the closing message_delta
  // supplies the real values.
  EXPECT_EQ(message_start_event("msg_r1", "m", 12).data,
            R"({"type":"message_start","message":{"id":"msg_r1","type":"message","role":"assistant","content":[],)"
            R"("model":"m","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":0}}})");
  EXPECT_EQ(ping_event().data, R"({"type":"ping"})");
  EXPECT_EQ(
      message_delta_event("end_turn", std::nullopt, 3).data,
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":3}})");
  // The matched stop sequence is reported with its line breaks escaped, and an output count of 0
  // is still written out.
  EXPECT_EQ(
      message_delta_event("stop_sequence", "\n\n", 0).data,
      R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence","stop_sequence":"\n\n"},"usage":{"output_tokens":0}})");
  EXPECT_EQ(message_stop_event().data, R"({"type":"message_stop"})");
  EXPECT_EQ(error_event("oom_mid_stream", "out of memory").data,
            R"({"type":"error","error":{"type":"oom_mid_stream","message":"out of memory"}})");
  // The event name travels outside the JSON and the type inside it, so the two must agree. The
  // message_delta and error events are compared by their data alone.
  for (const auto& event : {message_start_event("a", "b", 0), ping_event(), message_stop_event()})
    EXPECT_EQ(Json::parse(event.data)["type"], event.name);
}

}  // namespace
}  // namespace tessel::server::anthropic
