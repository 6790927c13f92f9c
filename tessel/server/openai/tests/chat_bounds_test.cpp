/*
 * Tests the size limits that check_chat_bounds puts on a chat request, mostly by going one past a
 * limit and then back to it. One test walks through the counts and the audio size and shows which
 * field is reported first; the other covers the estimate made from the total text.
 */
#include "tessel/server/openai/chat_bounds.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace tessel::server::openai {
namespace {

ChatMessage text_message(std::string text) {
  ChatMessage m;
  m.role = "user";
  m.content = MessageContent{std::move(text)};
  return m;
}

ChatMessage parts_message(std::vector<RawJson> parts) {
  ChatMessage m;
  m.role = "user";
  m.content = MessageContent{std::move(parts)};
  return m;
}

RawJson audio_part(size_t base64_length) {
  return RawJson{{"type", "input_audio"}, {"input_audio", {{"data", std::string(base64_length, 'A')}}}};
}

// Gives an empty string for a passed check, so a comparison with a field name also fails when no
// limit was hit.
std::string failed_field(const BoundResult& r) { return r.ok() ? "" : std::string(r.error().field); }

TEST(ChatBounds, ChecksRunInOrderAndStopAtTheFirst) {
  common::LogCapture quiet;
  ChatCompletionsRequest request;
  EXPECT_TRUE(check_chat_bounds(request).ok());  // no messages: the handler refuses that itself

  // Messages and tools are both one over their limits of 4096 and 128, and the report names
  // messages, which shows the order.
  request.messages.assign(4097, text_message("x"));
  request.tools = std::vector<Tool>(129);
  EXPECT_EQ(failed_field(check_chat_bounds(request)), "messages");
  request.messages.resize(4096);
  EXPECT_EQ(failed_field(check_chat_bounds(request)), "tools");
  request.tools->resize(128);
  EXPECT_TRUE(check_chat_bounds(request).ok());

  request.messages.resize(3);
  request.messages[2].tool_calls = std::vector<RequestToolCall>(257);
  auto calls = check_chat_bounds(request);
  EXPECT_EQ(failed_field(calls), "tool_calls");
  request.messages[2].tool_calls->clear();  // an empty list is checked and passes
  EXPECT_TRUE(check_chat_bounds(request).ok());

  request.messages[1] = parts_message(std::vector<RawJson>(1025, RawJson::object()));
  EXPECT_EQ(failed_field(check_chat_bounds(request)), "content_parts");
  // Four base64 characters carry three bytes, so 22369623 characters stand for 16777217 bytes, one
  // more than 16 MiB. The small audio part before it passes, and the logged index 2 counts from
  // zero.
  request.messages[1] = parts_message({RawJson::object(), audio_part(8), audio_part(22369623)});
  auto audio = check_chat_bounds(request);
  ASSERT_EQ(failed_field(audio), "input_audio");
  EXPECT_EQ(audio.error().got, 16777217u);
  auto events = quiet.find("bounded-input limit exceeded");
  EXPECT_EQ(*events.back().field("part_idx"), "2");
}

TEST(ChatBounds, TextTotalCountsTextOnly) {
  common::LogCapture quiet;
  ChatCompletionsRequest request;
  // 3145730 bytes of text pass; images, audio, non-string text and tool calls add nothing.
  request.messages = {text_message(std::string(3145000, 'a')),
                      parts_message({RawJson{{"type", "text"}, {"text", std::string(730, 'b')}},
                                     RawJson{{"type", "text"}, {"text", 5}},
                                     RawJson{{"type", "image_url"}, {"image_url", {{"url", std::string(5000, 'c')}}}},
                                     audio_part(9000)}),
                      ChatMessage{"assistant", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  // The estimate matches one token for three bytes, rounded down: 3145000 + 730 = 3145730 bytes
  // give 1048576, exactly the limit. The single byte added next makes 3145731, which gives
  // 1048577.
  EXPECT_TRUE(check_chat_bounds(request).ok());
  request.messages.push_back(text_message("d"));
  auto total = check_chat_bounds(request);
  ASSERT_EQ(failed_field(total), "total_input_tokens_estimate");
  EXPECT_EQ(total.error().message(), "input too large: field `total_input_tokens_estimate` has 1048577, max is 1048576");
}

}  // namespace
}  // namespace tessel::server::openai
