/*
 * Runs hand-built generation items through handle_streaming_token, one at a time, and checks the
 * chunks a client would get. The Stream helper owns the StreamState, which has to live across the
 * calls because held-back text and token counts carry over from one piece to the next, and it
 * collects the parsed events. A test usually feeds text pieces and then final_token, which
 * releases what is still held and brings the finish reason; the last test feeds an engine error
 * instead.
 */
#include "tessel/server/openai/streaming.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace tessel::server::openai {
namespace {

using completion::CompletionContext;
using completion::ParserMode;
using engine::GenerationItem;
using engine::GenerationToken;
using Json = nlohmann::json;

engine::ChatLogprobContent entry(const std::string& token) {
  engine::ChatLogprobContent e;
  e.token = token;
  e.logprob = -0.5f;
  return e;
}

GenerationToken piece(std::string text, bool logprob = false, bool thinking = false) {
  GenerationToken t;
  // The entry takes its copy of the text before the next line moves it away.
  if (logprob) t.logprob = entry(text);
  t.text = std::move(text);
  t.is_thinking = thinking;
  return t;
}

// The final item has no text. Its reason is only the engine's view: a matched stop string or a
// tool call replaces it in the chunk the client gets.
GenerationToken final_token(std::string reason = "stop") {
  GenerationToken t;
  t.is_final = true;
  t.finish_reason = std::move(reason);
  return t;
}

// One stream's state and the events it produced, parsed.
struct Stream {
  explicit Stream(std::vector<std::string> stops = {}, ParserMode mode = {}, bool include_usage = false) {
    CompletionContext context;
    context.model_id = "m";
    context.request_id = "abc";
    context.parser = mode;
    context.include_usage = include_usage;
    engine::GenerationRequest request;
    // Three ids, which the usage test sees again as 3 prompt tokens.
    request.prompt_ids = {1, 2, 3};
    request.stop = std::move(stops);
    state = make_stream_state(context, request);
  }

  void feed(GenerationItem item) {
    // One item can give no event or several. Each is parsed as bare JSON, so stream framing around
    // the data would make parse throw. Json sorts its keys, so comparisons here do not depend on
    // key order.
    for (auto& data : handle_streaming_token(std::move(item), state)) events.push_back(Json::parse(data));
  }
  // Does not end the stream; the caller feeds final_token itself.
  void feed_all(const std::vector<std::string>& pieces, bool logprobs = false) {
    for (const auto& p : pieces) feed(piece(p, logprobs));
  }

  // The concatenated answer text, and the log-probability tokens in the order they came.
  std::string content() const {
    std::string out;
    // An error event has no `choices` and the usage chunk has an empty list, so both are passed
    // over before the first choice is indexed.
    for (const auto& e : events)
      if (e.contains("choices") && !e["choices"].empty() && e["choices"][0]["delta"].contains("content"))
        out += e["choices"][0]["delta"]["content"].get<std::string>();
    return out;
  }
  std::vector<std::string> logprob_tokens() const {
    std::vector<std::string> out;
    // Chunks without log-probabilities carry a null here and are skipped as well.
    for (const auto& e : events)
      if (e.contains("choices") && !e["choices"].empty() && !e["choices"][0]["logprobs"].is_null())
        for (const auto& c : e["choices"][0]["logprobs"]["content"]) out.push_back(c["token"]);
    return out;
  }
  // A usage chunk comes after the chunk with the finish reason, so in that case the last event but
  // one is read. There must be at least one event.
  Json finish_reason() const { return events.back().contains("usage") ? events[events.size() - 2]["choices"][0]["finish_reason"] : events.back()["choices"][0]["finish_reason"]; }

  StreamState state;
  std::vector<Json> events;
};

TEST(StreamingToken, DeltasCarryContentOrReasoningOnly) {
  Stream s;
  // The thinking piece counts as a completion token just like the answer piece, which makes two in
  // all.
  s.feed(piece("hmm", false, true));
  s.feed(piece("Hi"));
  s.feed(final_token());
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0]["choices"][0]["delta"], Json::parse(R"({"reasoning_content":"hmm"})"));
  EXPECT_EQ(s.events[1]["choices"][0]["delta"], Json::parse(R"({"content":"Hi"})"));
  EXPECT_EQ(s.events[2]["choices"][0]["delta"], Json::object());
  EXPECT_EQ(s.events[2]["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(s.events[1]["id"], "chatcmpl-abc");
  EXPECT_EQ(s.events[1]["object"], "chat.completion.chunk");
  EXPECT_EQ(s.state.completion_tokens, 2u);  // the final item is no token
}

TEST(StreamingToken, StopStringSplitAcrossPiecesIsHeldBackAndDropped) {
  Stream s({"END"});
  // "EN" could begin "END", so it must not go out with "hello ". The "D" of the next piece
  // completes the match, and "END", " more" and " after" are all dropped.
  s.feed_all({"hello EN", "D more", " after"});
  s.feed(final_token("length"));
  EXPECT_EQ(s.content(), "hello ");
  // The matched stop string decides: "stop" replaces the engine's "length".
  EXPECT_EQ(s.finish_reason(), "stop");
  // All three pieces count, even " after", which came when the answer was already cut.
  EXPECT_EQ(s.state.completion_tokens, 3u);
}

// Each entry leaves with the first text of its token the client gets; none past a stop.
TEST(StreamingToken, LogprobEntriesFollowTheTextTheClientReceives) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> stops;
    std::string want_content;
    std::vector<std::string> want_tokens;
  };
  // In the second case "E" may begin "END" and waits; "x" rules that out, so both go out with
  // their entries. In the fourth, "a" is sent and brings the entry of "aE", while "ND" adds no
  // text and loses its own. In the last, "EN" is never completed, so the final item releases it.
  const Case cases[] = {
      {"no stop strings: one entry per piece", {"a", "b"}, {}, "ab", {"a", "b"}},
      {"held text keeps its entry when released", {"ab", "E", "x"}, {"END"}, "abEx", {"ab", "E", "x"}},
      {"entries past the cut are dropped", {"ab", "EN", "D", "zz"}, {"END"}, "ab", {"ab"}},
      {"a token straddling the cut keeps its entry", {"aE", "ND"}, {"END"}, "a", {"aE"}},
      {"held text flushed at the end keeps its entry", {"ab", "EN"}, {"END"}, "abEN", {"ab", "EN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream for each case, because held text and counts live in the state.
    Stream s(c.stops);
    s.feed_all(c.pieces, true);
    s.feed(final_token());
    EXPECT_EQ(s.content(), c.want_content);
    EXPECT_EQ(s.logprob_tokens(), c.want_tokens);
  }
}

TEST(StreamingToken, JsonOutputDropsTextBeforeTheFirstValue) {
  for (const auto& [prefix, message] : std::vector<std::pair<std::string, std::string>>{
           {"```json\n", "suppressed fence/whitespace prefix"},
           {"Sure, here: ", "non-fence pre-text before JSON; dropped"}}) {
    common::LogCapture capture;
    common::set_min_log_level(common::LogLevel::Debug);
    Stream s({}, ParserMode{std::nullopt, false, true});
    // Everything before the first brace is dropped, be it a code fence or a sentence; from there
    // on the text arrives unchanged although it is split over two pieces.
    s.feed_all({prefix, "{\"a\"", ": 1}"});
    s.feed(final_token());
    // The level goes back before the checks, which read what the capture already holds.
    common::set_min_log_level(common::LogLevel::Info);
    EXPECT_EQ(s.content(), "{\"a\": 1}");
    EXPECT_TRUE(capture.contains(common::LogLevel::Debug, message)) << prefix;
    EXPECT_FALSE(capture.contains(common::LogLevel::Debug, "kept"));
  }
}

TEST(StreamingToken, BareJsonModeSendsOneToolCallOrTheWholeText) {
  Stream good({}, ParserMode{std::nullopt, true, true});
  good.feed_all({"```json\n{\"name\": \"lookup\", ", "\"arguments\": \"{}\"}\n```"});
  // Nothing is sent while the text is incomplete, because only the whole of it shows whether it is
  // a tool call.
  EXPECT_TRUE(good.events.empty());
  good.feed(final_token());
  ASSERT_EQ(good.events.size(), 2u);
  const auto& call = good.events[0]["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(call["index"], 0);
  EXPECT_EQ(call["function"]["name"], "lookup");
  // The arguments were already a JSON string in the model's text and are passed on as they are,
  // not quoted a second time.
  EXPECT_EQ(call["function"]["arguments"], "{}");
  EXPECT_EQ(good.finish_reason(), "tool_calls");

  common::LogCapture capture;
  Stream bad({}, ParserMode{std::nullopt, true, true});
  bad.feed_all({"no json ", "here"});
  bad.feed(final_token());
  // Both pieces were held until the end, then sent as ordinary content, with the engine's own
  // finish reason.
  EXPECT_EQ(bad.content(), "no json here");
  EXPECT_EQ(bad.finish_reason(), "stop");
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "could not parse constrained output; returning as content"));
}

TEST(StreamingToken, ToolCallsEndStopStringMatching) {
  Stream s({"STOP"}, ParserMode{ToolCallFormat::Hermes, false, false});
  // The stop string stands in the text after the call, so without the switch the answer would be
  // cut to "then ".
  s.feed_all({"<tool_call>{\"name\": \"f\", \"arguments\": {\"x\": 1}}</tool_call>", "then STOP here"});
  s.feed(final_token());
  ASSERT_GE(s.events.size(), 3u);
  // The model wrote an object with a space after the colon; the client gets it as compact text.
  EXPECT_EQ(s.events[0]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], R"({"x":1})");
  EXPECT_EQ(s.content(), "then STOP here");
  EXPECT_EQ(s.finish_reason(), "tool_calls");
}

TEST(StreamingToken, UsageChunkClosesTheAnswerWhenAsked) {
  Stream s({}, {}, true);
  s.feed_all({"a", "b"});
  s.feed(final_token());
  const Json& usage = s.events.back();
  EXPECT_TRUE(usage["choices"].empty());
  // Three prompt ids and two pieces make 5; the final item is not counted.
  EXPECT_EQ(usage["usage"], Json::parse(R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})"));
  Stream without;
  without.feed(final_token());
  EXPECT_FALSE(without.events.back().contains("usage"));
}

TEST(StreamingToken, AnEngineErrorBecomesOneErrorEventAndIsCounted) {
  Stream s;
  s.feed(piece("partial"));
  // An item holds either a token or an error; this one takes the place of the final token.
  s.feed(GenerationItem(Error::oom(OomPhase::Generation, std::nullopt, std::nullopt, "no room")));
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1]["error"]["type"], "oom_mid_stream");
  // The event has `error` as its single key, so a client finds no choices and no finish reason in
  // it.
  EXPECT_EQ(s.events[1].size(), 1u);
  // The counters are reached through the stream's own context. The failure is counted once by kind
  // and once as a failed request, and the request does not count as completed.
  const AppState& app = s.state.context.state;
  EXPECT_EQ(app.errors->get(ApiError::OomMidStream), 1u);
  EXPECT_EQ(app.requests_failed->load(), 1u);
  EXPECT_EQ(app.requests_completed->load(), 0u);
}

}  // namespace
}  // namespace tessel::server::openai
