/*
 * Follows a request body through the reader and into the flat list of messages handed to the chat
 * template. One test compares the whole resulting list, the other the start of the refusal for
 * blocks that cannot be converted. The system text is worked out separately and passed in beside
 * the request, so callers have to supply both.
 */
#include "tessel/server/anthropic/conversation.h"

#include <gtest/gtest.h>

namespace tessel::server::anthropic {
namespace {

// Parses a body that is expected to be valid. A failure is recorded without stopping the test, and
// an empty request is returned so that the value of a failed result is never taken.
MessagesRequest read(const std::string& body) {
  auto r = read_messages_request(body);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text_with_path());
  return r.ok() ? std::move(r).value() : MessagesRequest{};
}

// Each template message as "role|content|calls|call id|name", absent members empty.
std::vector<std::string> lines(const std::vector<completion::OwnedTplMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // An absent member and a present but empty one give the same text, so this form cannot tell
    // the two apart.
    out.push_back(m.role + "|" + m.content + "|" + (m.tool_calls ? m.tool_calls->dump() : "") + "|" +
                  m.tool_call_id.value_or("") + "|" + m.name.value_or(""));
  }
  return out;
}

// One turn can give several template messages. In the results row the user turn becomes four: the
// text before, two tool messages and the text after. Result "t1" gets the name "f" from the call
// in the earlier assistant turn, while "t7" matches no call and stays unnamed.
TEST(MessagesConversation, TurnsBecomeTemplateMessages) {
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // Calls keep the key order of their input ("z" before "a"), a missing input becomes {}, and a
  // missing id is written as null. Text blocks whose text is not a string, and list entries that
  // are not objects, are passed over without an error.
  const Row rows[] = {
      {"text blocks joined, other blocks add nothing",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"text","text":"a"},
           {"type":"search_result","text":"x"},{"type":"text","text":7},5,{"type":"text","text":"b"}]}]})",
       {"user|ab|||"}},
      {"a system text comes first, also an empty one",
       R"({"model":"m","max_tokens":1,"system":[{"type":"image"}],"messages":[{"role":"user","content":"hi"}]})",
       {"system||||", "user|hi|||"}},
      {"an assistant turn with only a call, reasoning dropped",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"assistant","content":[
           {"type":"thinking","thinking":"plan","signature":"s"},{"type":"redacted_thinking","data":"x"},
           {"type":"tool_use","id":"t1","name":"f","input":{"z":1,"a":[2]}},{"type":"tool_use","name":"g"}]}]})",
       {R"(assistant||[{"id":"t1","type":"function","function":{"name":"f","arguments":{"z":1,"a":[2]}}},)"
        R"({"id":null,"type":"function","function":{"name":"g","arguments":{}}}]||)"}},
      {"results become tool messages named by their call, in block order",
       R"({"model":"m","max_tokens":1,"messages":[
           {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]},
           {"role":"user","content":[{"type":"text","text":"before"},
             {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"4"},{"type":"text","text":"2"}]},
             {"type":"tool_result","tool_use_id":"t7"},{"type":"text","text":"after"}]}]})",
       {R"(assistant||[{"id":"t1","type":"function","function":{"name":"f","arguments":{}}}]||)", "user|before|||",
        "tool|42||t1|f", "tool|||t7|", "user|after|||"}},
      {"a turn of results only gives no empty user message",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":true}]}]})",
       {"tool|ok||t1|"}},
      {"an empty turn still reaches the template",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[]},{"role":"other","content":""}]})",
       {"user||||", "other||||"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MessagesRequest request = read(row.body);
    // A system list holding only an image block yields a text that is present but empty, which is
    // why that row expects a leading "system||||". Without a system field no such message appears.
    auto messages = template_messages(request, system_text_of(request));
    ASSERT_TRUE(messages.ok()) << messages.error();
    EXPECT_EQ(lines(messages.value()), row.want);
  }
}

// Each refusal opens with the position of the block, counted from 0. A bad block nested in a tool
// result is reported at the ".content" of that result, without an index of its own.
TEST(MessagesConversation, BlocksThatCannotBeUsedAreRefused) {
  // Pairs of a content list and the text its refusal must begin with. In the first row the usable
  // text block sits at index 0, so the image is reported at index 1.
  const std::pair<std::string, std::string> rows[] = {
      {R"([{"type":"text","text":"a"},{"type":"image","source":{}}])",
       R"(messages[0].content[1]: content blocks of type "image" are not supported (the model reads text, tool_use )"
       R"(and tool_result blocks); send the message without it)"},
      {R"([{"type":"document"}])", R"(messages[0].content[0]: content blocks of type "document" are not supported)"},
      {R"([{"type":"input_audio","source":{"data":"AA"}}])",
       R"(messages[0].content[0]: content blocks of type "input_audio" are not supported)"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"image"}]}])",
       R"(messages[0].content[0].content: content blocks of type "image" are not supported)"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":5}])",
       R"(messages[0].content[0]: the "content" of a tool_result block must be a string or a list of blocks)"},
      {R"([{"type":"tool_result","content":"x"}])",
       R"(messages[0].content[0]: a tool_result block needs a string "tool_use_id")"},
      {R"([{"type":"tool_use","id":"t","input":{}}])",
       R"(messages[0].content[0]: a tool_use block needs a string "name")"},
      {R"([{"type":"tool_use","name":"f","input":"{}"}])",
       R"(messages[0].content[0]: the "input" of a tool_use block must be an object)"},
  };
  for (const auto& [content, want] : rows) {
    SCOPED_TRACE(content);
    // Each list is sent as a user turn, the tool_use rows included, so malformed calls are refused
    // there as well.
    MessagesRequest request =
        read(R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":)" + content + "}]}");
    auto messages = template_messages(request, std::nullopt);
    ASSERT_FALSE(messages.ok());
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. Rows may therefore leave off the tail of the message, as most do after "are not
    // supported".
    EXPECT_EQ(messages.error().rfind(want, 0), 0u) << messages.error();
  }
}

}  // namespace
}  // namespace tessel::server::anthropic
