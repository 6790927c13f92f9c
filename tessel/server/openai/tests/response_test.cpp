/*
 * Compares the JSON text that to_json and append_json write with full expected strings, so key
 * order, omitted keys and number formatting are all pinned. The structs are filled by hand, first
 * as a whole answer, then as stream chunks and single log-probability entries. The last two tests
 * go one step back: they build small tokenizers from JSON text and check how resolve_logprobs
 * turns token ids into the text and bytes that such entries carry.
 */
#include "tessel/server/openai/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessel::server::openai {
namespace {

ChatLogprobContent entry(std::string token, float logprob, std::vector<TopLogprob> top = {}) {
  // The bytes are copied before the token is moved from on the next line; the other way round they
  // would come from a moved-from string. "hi" gives 104 and 105.
  std::vector<uint8_t> bytes(token.begin(), token.end());
  return ChatLogprobContent{std::move(token), logprob, std::move(bytes), std::move(top)};
}

TEST(ChatResponse, BlockingBodies) {
  ChatCompletionsResponse r;
  r.id = "chatcmpl-req-1";
  r.created = 1700000000;
  r.model = "qwen";
  Choice choice;
  choice.message.content = "Hi \"there\"\n";
  choice.finish_reason = "stop";
  // push_back stores a copy, so the later changes have to go through r.choices[0].
  r.choices.push_back(choice);
  r.usage = Usage{5, 2, 7};
  // An unset `logprobs` is written as null, while `reasoning_content` and `tool_calls` are left
  // out altogether.
  EXPECT_EQ(to_json(r),
            R"({"id":"chatcmpl-req-1","object":"chat.completion","created":1700000000,"model":"qwen","choices":[)"
            R"({"index":0,"message":{"role":"assistant","content":"Hi \"there\"\n"},"finish_reason":"stop",)"
            R"("logprobs":null}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");

  // Reasoning and tool calls only when produced; content stays, empty, beside tool calls.
  r.choices[0].message.content.clear();
  r.choices[0].message.reasoning_content = "think";
  // The arguments object becomes a string in the answer: it is written compactly with "z" still
  // before "a", and its quotes are then escaped as part of the body.
  r.choices[0].message.tool_calls = std::vector<ToolCall>{
      to_response_tool_call(ParsedToolCall{"call_1", "get", nlohmann::ordered_json::parse(R"({"z":1,"a":[0.5,"x"]})")}, 0)};
  r.choices[0].finish_reason = "tool_calls";
  // The entry has no candidates, and its `top_logprobs` is written as an empty list rather than
  // left out.
  r.choices[0].logprobs = ChatLogprobs{{entry("hi", -0.25f)}};
  EXPECT_EQ(to_json(r),
            R"({"id":"chatcmpl-req-1","object":"chat.completion","created":1700000000,"model":"qwen","choices":[)"
            R"({"index":0,"message":{"role":"assistant","content":"","reasoning_content":"think","tool_calls":[)"
            R"({"index":0,"id":"call_1","type":"function","function":{"name":"get","arguments":"{\"z\":1,\"a\":[0.5,\"x\"]}"}}]},)"
            R"("finish_reason":"tool_calls","logprobs":{"content":[{"token":"hi","logprob":-0.25,"bytes":[104,105],)"
            R"("top_logprobs":[]}]}}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");
}

TEST(ChatResponse, StreamChunks) {
  ChatCompletionChunk chunk;
  chunk.id = "chatcmpl-x";
  chunk.created = 3;
  chunk.model = "m";
  StreamChoice piece;
  piece.delta.content = "tok";
  chunk.choices = {piece};
  // The part shared by the chunks below, up to the value of `choices`; each check appends only
  // what differs.
  const std::string head = R"({"id":"chatcmpl-x","object":"chat.completion.chunk","created":3,"model":"m","choices":)";
  EXPECT_EQ(to_json(chunk), head + R"([{"index":0,"delta":{"content":"tok"},"finish_reason":null,"logprobs":null}]})");

  // Content that was never set leaves `delta` as an empty object, so this chunk carries the finish
  // reason alone.
  StreamChoice last;
  last.finish_reason = "length";
  chunk.choices = {last};
  EXPECT_EQ(to_json(chunk), head + R"([{"index":0,"delta":{},"finish_reason":"length","logprobs":null}]})");

  StreamChoice first;
  first.delta.role = "assistant";
  // An empty string is a set value and is written, unlike the unset content above.
  first.delta.content = "";
  // The second argument comes out as the call's `index`, and empty arguments become the string
  // "{}", not "".
  first.delta.tool_calls = std::vector<ToolCall>{to_response_tool_call(ParsedToolCall{"c", "f", nlohmann::ordered_json::object()}, 1)};
  chunk.choices = {first};
  EXPECT_EQ(to_json(chunk), head + R"([{"index":0,"delta":{"role":"assistant","content":"","tool_calls":[)"
                                   R"({"index":1,"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
                                   R"("finish_reason":null,"logprobs":null}]})");

  // With no choices the list is still written, as `[]`, followed by `usage`, a key the earlier
  // chunks do not have because it was not set.
  chunk.choices.clear();
  chunk.usage = Usage{1, 2, 3};
  EXPECT_EQ(to_json(chunk), head + R"([],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
}

TEST(ChatResponse, LogprobNumbers) {
  struct Case {
    float logprob;
    const char* text;
  };
  // JSON has no infinity or NaN, so both become null. The other numbers are written with the
  // digits a float needs: -0.1f widened to a double would come out as -0.10000000149011612. Whole
  // numbers keep their ".0".
  const Case cases[] = {
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
      {0.0f, "0.0"},
      {-1.0f, "-1.0"},
      {-0.1f, "-0.1"},
      {-12.345678f, "-12.345678"},
      {-1e-7f, "-1e-7"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The same number goes into the entry and its candidate, so both places are checked. The bytes
    // are nullopt in both, and the expected text has no `bytes` key.
    append_json(out, ChatLogprobContent{"a", c.logprob, std::nullopt, {TopLogprob{"b", c.logprob, std::nullopt}}});
    EXPECT_EQ(out, std::string(R"({"token":"a","logprob":)") + c.text + R"(,"top_logprobs":[{"token":"b","logprob":)" +
                       c.text + "}]}");
  }
}

TEST(ChatResponse, ResolveLogprobsNamesEveryCandidate) {
  // Id 3 is claimed twice, by "x" in the vocabulary and by the added token "<end>", and id 99 is
  // unknown to both.
  auto tok = tokenizer::Tokenizer::from_json_text(
      R"({"added_tokens": [{"id": 3, "content": "<end>", "special": true}],
          "model": {"type": "BPE", "vocab": {"h": 0, "i": 1, "hi": 2, "x": 3}, "merges": ["h i"]}})");
  ASSERT_TRUE(tok.ok()) << tok.error().message;
  models::StepLogprobs step;
  step.token_id = 2;
  step.logprob = -0.5f;
  step.top = {{2, -0.5f}, {3, -1.0f}, {99, -2.0f}};
  ChatLogprobContent e = resolve_logprobs(step, 2, **tok);
  EXPECT_EQ(e.token, "hi");
  EXPECT_EQ(e.bytes, (std::vector<uint8_t>{104, 105}));
  ASSERT_EQ(e.top_logprobs.size(), 3u);
  EXPECT_EQ(e.top_logprobs[0].token, "hi");
  EXPECT_EQ(e.top_logprobs[1].token, "<end>");  // the added token wins over the vocabulary
  EXPECT_EQ(e.top_logprobs[2].token, "<unk:99>");
  // The placeholder is treated like real text: the bytes are those of its eight characters.
  EXPECT_EQ(e.top_logprobs[2].bytes, (std::vector<uint8_t>{'<', 'u', 'n', 'k', ':', '9', '9', '>'}));
  EXPECT_EQ(e.top_logprobs[2].logprob, -2.0f);

  // Without candidates the list stays empty; the chosen token is not put into it.
  step.top.clear();
  EXPECT_TRUE(resolve_logprobs(step, 2, **tok).top_logprobs.empty());
}

TEST(ChatResponse, ResolveLogprobsGivesTheDecodedTextAndBytes) {
  // Byte-level vocabularies spell a space "Ġ" and a newline "Ċ"; SentencePiece ones a space "▁",
  // which their decoder drops at the start of a text. Entries carry what the token adds to the
  // answer.
  auto byte_level = tokenizer::Tokenizer::from_json_text(
      R"({"model": {"type": "BPE", "vocab": {"Ġhi": 0, "Ċ": 1, "âĤ": 2}, "merges": []},
          "decoder": {"type": "ByteLevel"}})");
  ASSERT_TRUE(byte_level.ok()) << byte_level.error().message;
  models::StepLogprobs step;
  step.top = {{0, -0.1f}, {1, -0.2f}, {2, -0.3f}};
  ChatLogprobContent e = resolve_logprobs(step, 0, **byte_level);
  EXPECT_EQ(e.token, " hi");
  EXPECT_EQ(e.bytes, (std::vector<uint8_t>{' ', 'h', 'i'}));
  EXPECT_EQ(e.top_logprobs[1].token, "\n");
  EXPECT_EQ(e.top_logprobs[1].bytes, (std::vector<uint8_t>{'\n'}));
  // The two bytes behind id 2 begin a three-byte UTF-8 character and do not form one alone, so the
  // text becomes U+FFFD, the replacement character.
  EXPECT_EQ(e.top_logprobs[2].token, "\xEF\xBF\xBD");  // the start of "—" alone

  auto metaspace = tokenizer::Tokenizer::from_json_text(
      R"({"model": {"type": "BPE", "vocab": {"▁hello": 0}, "merges": []},
          "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true}})");
  ASSERT_TRUE(metaspace.ok()) << metaspace.error().message;
  // The old candidates have to go, because this second vocabulary knows id 0 only.
  step.top.clear();
  // The space is kept although the token stands alone, which is where the decoder would drop it.
  EXPECT_EQ(resolve_logprobs(step, 0, **metaspace, TokenizerKind::SpmStrip).token, " hello");
}

}  // namespace
}  // namespace tessel::server::openai
