/*
 * Runs JSON chat requests through read_chat_request and checks what the normalize functions make
 * of them. Messages become owned template messages whose view() is what the template side reads,
 * user messages yield image and audio lists, and the logit_bias map becomes pairs of token id and
 * value. Malformed content parts and tool arguments are tolerated, while a bad logit_bias entry
 * fails with an exact error text.
 */
#include "tessel/server/openai/normalize.h"

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "testkit/result_checks.h"

namespace tessel::server::openai {
namespace {


// Wraps one message in a minimal request so that it passes through the real reader. A refused
// request records a failure without stopping the test, and the default message returned then keeps
// at(0) from being reached on an error.
ChatMessage message_from(const std::string& json) {
  auto r = read_chat_request(R"({"model":"m","messages":[)" + json + "]}");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text_with_path());
  return r.ok() ? r->messages.at(0) : ChatMessage{};
}

TEST(Normalize, ContentFlattensToText) {
  struct Case {
    const char* message;
    const char* text;
  };
  // Text parts join with no separator, so "Hello" and "world" around an image give "Helloworld".
  // In the last case the number, the capitalised type, the part with no type and the bare string
  // are all skipped, leaving "!".
  const Case cases[] = {
      {R"({"role":"user"})", ""},
      {R"({"role":"user","content":"plain"})", "plain"},
      {R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x"}}]})", ""},
      {R"({"role":"user","content":[{"type":"text","text":"Hello"},{"type":"image_url","image_url":{"url":"u"}},
          {"type":"text","text":"world"}]})",
       "Helloworld"},
      {R"({"role":"user","content":[{"type":"text","text":5},{"type":"Text","text":"x"},{"text":"y"},"z",
          {"type":"text","text":"!"}]})",
       "!"},
  };
  for (const auto& c : cases) {
    auto owned = to_template_message(message_from(c.message));
    EXPECT_EQ(owned.content, c.text) << c.message;
    EXPECT_EQ(owned.view().content, c.text);
  }
}

TEST(Normalize, ToolCallsBecomeTemplateObjects) {
  auto owned = to_template_message(message_from(R"({"role":"assistant","name":"bot","tool_calls":[
      {"function":{"name":"a","arguments":"not json"}},
      {"id":"c1","type":"custom","function":{"name":"b","arguments":" [1,{\"z\":1,\"a\":2}] "}},
      {"function":{"name":"c","arguments":"{\"k\":1} x"}}]})"));
  // Stops the test here if the list is absent, since the next check dereferences it.
  ASSERT_TRUE(owned.tool_calls);
  // Arguments arrive as a string and must parse as a whole: outer spaces are fine, but the
  // trailing x after {"k":1} turns the result into {}. A missing id becomes null and a missing
  // type "function". Comparing the dump also pins key order, z before a.
  EXPECT_EQ(owned.tool_calls->dump(),
            R"([{"id":null,"type":"function","function":{"name":"a","arguments":{}}},)"
            R"({"id":"c1","type":"custom","function":{"name":"b","arguments":[1,{"z":1,"a":2}]}},)"
            R"({"id":null,"type":"function","function":{"name":"c","arguments":{}}}])");
  EXPECT_EQ(owned.name, "bot");
  // The view points into the owned message, so the owner has to outlive it.
  EXPECT_EQ(owned.view().tool_calls, &*owned.tool_calls);

  // An empty list stays present as [], whereas a message without the field gives no list and a
  // null pointer in the view.
  auto empty = to_template_message(message_from(R"({"role":"assistant","tool_calls":[]})"));
  EXPECT_EQ(empty.tool_calls->dump(), "[]");
  auto none = to_template_message(message_from(R"({"role":"tool","tool_call_id":"c1","content":"4"})"));
  EXPECT_FALSE(none.tool_calls);
  EXPECT_EQ(none.view().tool_calls, nullptr);
  EXPECT_EQ(none.view().tool_call_id, "c1");
}

TEST(Normalize, ImageAndAudioPartsAreTakenAsWritten) {
  auto message = message_from(R"({"role":"user","content":[
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},
      {"type":"image_url","image_url":"https://example.com/a.png"},
      {"type":"input_image","image_url":{"url":"x"}},
      {"type":"input_image","image_url":"/etc/passwd"},
      {"type":"image_url","image_url":{"url":"DATA:image/png;base64,BB"}},
      {"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}},
      {"type":"input_audio","input_audio":{"data":5}},
      {"type":"input_audio","data":"x"}]})");
  const auto& parts = *message.content->parts();
  auto images = extract_image_parts(parts);
  // Each type accepts one shape: image_url needs an object holding url, input_image a plain
  // string. The two swapped forms drop out, leaving three of five.
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].text, "data:image/png;base64,AAAA");
  EXPECT_TRUE(images[0].data_uri);
  // A path or URL is passed on marked, never opened here.
  EXPECT_EQ(images[1].text, "/etc/passwd");
  EXPECT_FALSE(images[1].data_uri);
  // The data: prefix matches in any letter case, here DATA:.
  EXPECT_TRUE(images[2].data_uri);
  EXPECT_EQ(extract_audio_parts(parts), std::vector<std::string>{"UklGRg=="});
}

TEST(Normalize, MediaComesFromUserMessagesOnly) {
  auto request = read_chat_request(R"({"model":"m","messages":[
      {"role":"system","content":[{"type":"image_url","image_url":{"url":"data:s"}}]},
      {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:u1"}},
                                {"type":"input_audio","input_audio":{"data":"a1"}}]},
      {"role":"assistant","content":[{"type":"input_image","image_url":"data:a"}]},
      {"role":"User","content":[{"type":"image_url","image_url":{"url":"data:x"}}]},
      {"role":"user","content":"data:text"},
      {"role":"user","content":[{"type":"input_image","image_url":"data:u2"}]}]})");
  ASSERT_TRUE(request.ok());
  RequestMedia media = extract_request_media(request->messages);
  // Roles match exactly, so "User" contributes nothing, and string content starting with data:
  // remains text. Message order is kept.
  ASSERT_EQ(media.images.size(), 2u);
  EXPECT_EQ(media.images[0].text, "data:u1");
  EXPECT_EQ(media.images[1].text, "data:u2");
  EXPECT_EQ(media.audio, std::vector<std::string>{"a1"});
}

TEST(Normalize, LogitBiasKeysAreTokenIds) {
  auto bias = parse_logit_bias(std::map<std::string, float>{{"5", 1.0f}, {"05", 2.0f}, {"+5", 3.0f}, {"4294967295", -1.0f}});
  ASSERT_TRUE(bias.ok());
  // "5", "05" and "+5" all name token 5 yet stay separate entries, so the size is 4, not 2.
  // 4294967295 is the largest u32; one more is refused below.
  EXPECT_EQ(bias->size(), 4u);
  for (const auto& [id, value] : *bias) EXPECT_TRUE(id == 5 || id == 4294967295u) << id << " " << value;
  EXPECT_TRUE(parse_logit_bias(std::nullopt)->empty());

  for (const char* key : {"-5", "5.0", "", "+", "4294967296", " 5", "a\"b"}) {
    auto bad = parse_logit_bias(std::map<std::string, float>{{key, 1.0f}});
    ASSERT_FALSE(bad.ok()) << key;
    EXPECT_EQ(bad.error(), "logit_bias key " + common::json::debug_quoted(key) + " is not a valid token id (u32)");
  }
  // Spells the escaped key out literally, because the loop above builds its expected text with
  // debug_quoted.
  ASSERT_ERROR_AND_MOVE(failure1, parse_logit_bias(std::map<std::string, float>{{"a\"b", 1.0f}}));
  EXPECT_EQ(failure1, "logit_bias key \"a\\\"b\" is not a valid token id (u32)");
  // JSON cannot write infinity, but a number beyond the f32 range reads as one.
  auto request = read_chat_request(R"({"model":"m","messages":[],"logit_bias":{"7":-1e39}})");
  ASSERT_TRUE(request.ok());
  ASSERT_ERROR_AND_MOVE(failure2, parse_logit_bias(request->logit_bias));
  // Minus infinity is also below -100, so this text shows that the finite check comes before the
  // range check.
  EXPECT_EQ(failure2, "logit_bias[7] = -inf is not finite");
  // The ends are the bias a client may give; beyond them the value is refused, named.
  EXPECT_TRUE(parse_logit_bias(std::map<std::string, float>{{"1", -100.0f}, {"2", 100.0f}}).ok());
  // Values print as the shortest float text, 1e23 without the extra digits a double would show,
  // and whole numbers keep their .0.
  for (const auto& [value, text] : {std::pair{1e23f, "1e23"}, {100.5f, "100.5"}, {-101.0f, "-101.0"}}) {
    auto bad = parse_logit_bias(std::map<std::string, float>{{"9", value}});
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error(), std::string("logit_bias[9] = ") + text + " is outside [-100, 100]");
  }
}

}  // namespace
}  // namespace tessel::server::openai
