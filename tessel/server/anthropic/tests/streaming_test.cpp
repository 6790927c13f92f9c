/*
 * Drives the streamed form of the messages endpoint against a scripted fake generator and checks
 * what reaches the client. A test sets a script, posts a request, turns the answer into a list of
 * events and compares it, mostly as the short lines made by summary(), with the expected sequence.
 * The request counters in the shared state are then read to see how the request was booked. The
 * two tests on early ends call the answer's stream function themselves with a writer of their own,
 * because they need to act in the middle of the stream.
 */
#include <gtest/gtest.h>

#include <functional>

#include "messages_fixture.h"
#include "tessel/server/async/clock.h"

namespace tessel::server::anthropic::testing {
namespace {

using testkit::FakeScript;
using testkit::FakeToken;

// The script followed by more tokens than the token channel holds: a generation that is
// still running when the answer ends.
std::vector<FakeToken> then_more(std::vector<FakeToken> tokens) {
  // Three channel capacities of extra tokens cannot all wait in the channel, so the generation
  // cannot run to its end unread. The text "never" would show up in the summary if a token after
  // the stop sequence were sent. Rows using this are marked cancelled and get a max_tokens of four
  // capacities, so that the output limit is not what ends them.
  tokens.insert(tokens.end(), 3 * engine::kTokenChannelCapacity, FakeToken{"never", false, 0, std::nullopt});
  return tokens;
}

// One line per event, enough to read a sequence at a glance: "start", "ping",
// "+0 text" (block start), "0 text=ab" (delta), "-0" (block stop), "end end_turn null 3"
// (message_delta), "stop", "error {type}".
std::vector<std::string> summary(const std::vector<SseRecord>& events) {
  std::vector<std::string> out;
  for (const auto& [name, data, text] : events) {
    // The event name and the type inside its data have to agree. A mismatch fails the test but the
    // summary goes on, so the whole sequence is still printed.
    EXPECT_EQ(data["type"], name);
    if (name == "message_start") {
      out.push_back("start");
    } else if (name == "ping") {
      out.push_back("ping");
    } else if (name == "content_block_start") {
      const Json& block = data["content_block"];
      std::string line = "+" + std::to_string(data["index"].get<int>()) + " " + block["type"].get<std::string>();
      // A tool block starts with an empty input, which dumps as "{}"; the arguments follow in the
      // deltas. Hence "+0 tool_use get_weather {}".
      if (block["type"] == "tool_use") line += " " + block["name"].get<std::string>() + " " + block["input"].dump();
      out.push_back(line);
    } else if (name == "content_block_delta") {
      const Json& delta = data["delta"];
      const std::string type = delta["type"];
      // Whatever is neither text nor thinking is read as a piece of tool input, so a new delta
      // type needs its own case here.
      const std::string value = type == "text_delta"       ? "text=" + delta["text"].get<std::string>()
                                : type == "thinking_delta" ? "thinking=" + delta["thinking"].get<std::string>()
                                                           : "json=" + delta["partial_json"].get<std::string>();
      out.push_back(std::to_string(data["index"].get<int>()) + " " + value);
    } else if (name == "content_block_stop") {
      out.push_back("-" + std::to_string(data["index"].get<int>()));
    } else if (name == "message_delta") {
      // The stop sequence is dumped as JSON, not read as a string, so that null and a quoted value
      // stay distinct: "end end_turn null 3" against "end stop_sequence "STOP" 3".
      out.push_back("end " + data["delta"]["stop_reason"].get<std::string>() + " " +
                    data["delta"]["stop_sequence"].dump() + " " +
                    std::to_string(data["usage"]["output_tokens"].get<int>()));
    } else if (name == "message_stop") {
      out.push_back("stop");
    } else if (name == "error") {
      out.push_back("error " + data["error"]["type"].get<std::string>());
    } else {
      // An unknown event is kept in the list, so it breaks the comparison instead of passing
      // unnoticed.
      out.push_back("? " + name);
    }
  }
  return out;
}

class MessagesStreaming : public MessagesFixture {};

// Runs a table of scripts through the endpoint and compares each whole event sequence, so a
// missing, extra or reordered event fails its row. Block indexes must count up from 0 without
// gaps, and a block must be closed before the next one opens.
TEST_F(MessagesStreaming, EventSequences) {
  struct Row {
    const char* name;
    FakeScript script;
    // Changes the request body just before it is posted; rows that need no change pass an empty
    // function, since it is called for every row.
    std::function<void(Json&)> edit;
    std::vector<std::string> want;  // after "start", "ping"
    bool cancelled = false;         // the generation was stopped before its end
  };
  // The list is captured by value because the returned function outlives this call's parameter.
  const auto stops = [](std::vector<std::string> s) { return [s](Json& b) { b["stop_sequences"] = s; }; };
  const auto with_tools = [](Json& b) { b["tools"] = Json::array({kWeather}); };
  // With the stop sequence "STOP" and the tokens "ab", "cST", "OPd", the client gets "ab" and "c";
  // "ST" has to be held back until "OP" completes the match, and the "d" after it is dropped. The
  // count is still 3, as it goes by generated tokens and not by sent text. In the same way an
  // empty piece and an unfinished call count without producing a delta. A held tail such as the
  // "ST" of "abST" comes out as its own delta when the generation ends without a match.
  const Row rows[] = {
      {"nothing generated", script_of({}), [](Json&) {}, {"+0 text", "-0", "end end_turn null 0", "stop"}},
      {"reasoning, then the answer",
       script_of({thought("hm"), thought("m"), piece("Hi"), piece("")}),
       [](Json&) {},
       {"+0 thinking", "0 thinking=hm", "0 thinking=m", "-0", "+1 text", "1 text=Hi", "-1", "end end_turn null 4",
        "stop"}},
      {"reasoning only: the text block is there, empty",
       script_of({thought("hm")}),
       [](Json&) {},
       {"+0 thinking", "0 thinking=hm", "-0", "+1 text", "-1", "end end_turn null 1", "stop"}},
      {"the output limit",
       script_of({piece("a")}, "length"),
       [](Json&) {},
       {"+0 text", "0 text=a", "-0", "end max_tokens null 1", "stop"}},
      {"a stop sequence over two tokens",
       script_of(then_more({piece("ab"), piece("cST"), piece("OPd")})),
       stops({"STOP"}),
       {"+0 text", "0 text=ab", "0 text=c", "-0", "end stop_sequence \"STOP\" 3", "stop"},
       true},
      {"a stop sequence at the very start",
       script_of(then_more({piece("STOP")})),
       stops({"STOP"}),
       {"+0 text", "-0", "end stop_sequence \"STOP\" 1", "stop"},
       true},
      {"a stop sequence inside the reasoning",
       script_of({thought("xSTOPx"), piece("ok")}),
       stops({"STOP"}),
       {"+0 thinking", "0 thinking=xSTOPx", "-0", "+1 text", "1 text=ok", "-1", "end end_turn null 2", "stop"}},
      {"a tail that could have begun a stop sequence",
       script_of({piece("abST")}),
       stops({"STOP"}),
       {"+0 text", "0 text=ab", "0 text=ST", "-0", "end end_turn null 1", "stop"}},
      {"only a tool call",
       script_of({piece(kXmlCall)}),
       with_tools,
       {"+0 tool_use get_weather {}", "0 json={\"days\":3}", "-0", "end tool_use null 1", "stop"}},
      {"text, a call, text",
       script_of({piece("Let me check."), piece(kXmlCall), piece("Done.")}),
       with_tools,
       {"+0 text", "0 text=Let me check.", "-0", "+1 tool_use get_weather {}", "1 json={\"days\":3}", "-1", "+2 text",
        "2 text=Done.", "-2", "end tool_use null 3", "stop"}},
      {"two calls in a row",
       script_of({piece(kXmlCall), piece(kXmlCall)}),
       with_tools,
       {"+0 tool_use get_weather {}", "0 json={\"days\":3}", "-0", "+1 tool_use get_weather {}", "1 json={\"days\":3}",
        "-1", "end tool_use null 2", "stop"}},
      {"a call, then a stop sequence",
       script_of({piece(kXmlCall), piece("aSTOP")}),
       [](Json& b) {
         b["tools"] = Json::array({kWeather});
         // A braced list with one string becomes a JSON array of one element, the form stops()
         // also produces.
         b["stop_sequences"] = {"STOP"};
       },
       {"+0 tool_use get_weather {}", "0 json={\"days\":3}", "-0", "+1 text", "1 text=a", "-1",
        "end stop_sequence \"STOP\" 2", "stop"}},
      {"an unfinished call is not sent",
       script_of({piece("a"), piece("<tool_call>\n<function=get_weather>")}),
       with_tools,
       {"+0 text", "0 text=a", "-0", "end end_turn null 2", "stop"}},
      {"a forced call",
       script_of({thought("hm"), piece("{\"name\": \"get_weather\", "), piece("\"arguments\": {\"days\": 2}}")}),
       [](Json& b) {
         b["tools"] = Json::array({kWeather});
         b["tool_choice"] = {{"type", "any"}};
         // "days" is also a key in the call's arguments. The row expects the full call and
         // "tool_use", so a stop sequence must not cut a forced call. The arguments, split over
         // two tokens in the script, are expected as one delta.
         b["stop_sequences"] = {"days"};
       },
       {"+0 thinking", "0 thinking=hm", "-0", "+1 tool_use get_weather {}", "1 json={\"days\":2}", "-1",
        "end tool_use null 3", "stop"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto generator = loaded("m");
    generator->set_script(row.script);
    // Read before the request, so that the check at the end of the row looks for one more drop
    // than before, whatever earlier rows left in the count.
    const size_t dropped = generator->dropped_streams();
    Json body = streamed(message());
    row.edit(body);
    // A generation still running when the answer ends: more tokens asked for than the channel holds.
    if (row.cancelled) body["max_tokens"] = 4 * engine::kTokenChannelCapacity;
    auto res = post(body);
    // A failed status ends the whole test, not just this row, because the events could not be read
    // from such an answer.
    ASSERT_EQ(res.status, 200) << res.body;
    auto events = events_of(res);
    std::vector<std::string> want = {"start", "ping"};
    want.insert(want.end(), row.want.begin(), row.want.end());
    EXPECT_EQ(summary(events), want);
    if (row.cancelled) {
      // Waits instead of comparing at once, since the generation may be dropped a little after the
      // last event has been read.
      EXPECT_TRUE(generator->wait_for_dropped_streams(dropped + 1));
    }
  }
}

// The first events, the headers, and the counters once the stream has ended: message_start
// tells the prompt's token count, message_delta the generated ones.
TEST_F(MessagesStreaming, PreludeHeadersAndUsage) {
  factory.set_script(FakeScript::of_pieces({"Hi", " there"}));
  auto res = post(streamed(message()), {{"x-request-id", "abc"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/event-stream");
  EXPECT_EQ(header(res, "cache-control"), "no-cache");
  EXPECT_EQ(header(res, "x-request-id"), "abc");
  auto events = events_of(res);
  // Taken from the request the generator received, so the expected count follows the chat template
  // and tokenizer instead of a fixed number.
  const uint32_t prompt = static_cast<uint32_t>(last_request().prompt_ids.size());
  ASSERT_GE(events.size(), 2u);
  // Compares the raw text, which also pins the key order and spacing. The message id is "msg_"
  // followed by the x-request-id sent above.
  EXPECT_EQ(events[0].text, R"({"type":"message_start","message":{"id":"msg_abc","type":"message",)"
                            R"("role":"assistant","content":[],"model":"m","stop_reason":null,)"
                            R"("stop_sequence":null,"usage":{"input_tokens":)" +
                                std::to_string(prompt) + R"(,"output_tokens":0}}})");
  EXPECT_EQ(events[1].text, R"({"type":"ping"})");
  EXPECT_TRUE(last_request().stream);
  EXPECT_EQ(state.tokens_in->load(), prompt);
  EXPECT_EQ(state.tokens_out->load(), 2u);
  EXPECT_EQ(state.requests_completed->load(), 1u);
  EXPECT_EQ(state.ttft_ring->samples.size(), 1u);
}

// A failure before the first token is an ordinary error answer; one after it ends the stream
// with the error event, the open block left open, no message_delta, no completion counted.
TEST_F(MessagesStreaming, FailuresBeforeAndDuringTheStream) {
  FakeScript first = FakeScript::of_pieces({"a", "b"});
  // Fails before any token, so no event has been sent and the status can still be an error.
  first.error_at = 0;
  first.error = [] { return Error::oom(OomPhase::LoadKvCache, 1024, 7, "no room"); };
  FakeScript later = FakeScript::of_pieces({"a", "b", "c"});
  // Fails after two tokens: "a" and "b" reach the client, "c" does not.
  later.error_at = 2;
  later.error = [] { return Error::oom(OomPhase::Generation, std::nullopt, std::nullopt, "no room"); };
  // The scripts are used up in order, one per request, so the two posts below must keep this
  // order.
  loaded("m")->queue_scripts({first, later});

  auto refused = post(streamed(message()));
  EXPECT_EQ(refused.status, 507);
  EXPECT_FALSE(refused.stream);
  EXPECT_EQ(header(refused, "Retry-After"), "5");
  Json error = Json::parse(refused.body)["error"];
  EXPECT_EQ(error["type"], "oom_kv_cache");
  EXPECT_EQ(error["requested_bytes"], 1024);
  EXPECT_EQ(error["peak_alloc_mb"], 7);
  EXPECT_EQ(state.errors->get(ApiError::OomKvCache), 1u);
  EXPECT_EQ(state.requests_failed->load(), 1u);
  // Without a first token there is no time to first token to record.
  EXPECT_TRUE(state.ttft_ring->samples.empty());

  auto res = post(streamed(message()));
  ASSERT_EQ(res.status, 200);
  auto events = events_of(res);
  EXPECT_EQ(summary(events),
            (std::vector<std::string>{"start", "ping", "+0 text", "0 text=a", "0 text=b", "error oom_mid_stream"}));
  EXPECT_EQ(events.back().data["error"]["message"], "oom during Generation: no room");
  EXPECT_EQ(state.errors->get(ApiError::OomMidStream), 1u);
  // The count runs on from the refused request: one failure there and one here.
  EXPECT_EQ(state.requests_failed->load(), 2u);
  EXPECT_EQ(state.requests_completed->load(), 0u);
  // Two tokens were sent, but the total takes in only completed generations.
  EXPECT_EQ(state.tokens_out->load(), 0u);
}

// A generation that dies without its final token is a failure, never an "end_turn" answer
// with what it had made: before any token an error answer, after some the error event.
TEST_F(MessagesStreaming, AStreamWithoutItsFinalTokenEndsWithTheErrorEvent) {
  for (size_t tokens : {0u, 2u}) {
    SCOPED_TRACE(tokens);
    // Both rounds expect counts of exactly 1, not 1 and then 2, so each round relies on counters
    // that start from 0.
    serve_dying_generations(tokens);
    auto res = post(streamed(message()));
    if (tokens == 0) {
      EXPECT_EQ(res.status, 503);
      EXPECT_EQ(Json::parse(res.body)["error"]["type"], "service_unavailable_error");
    } else {
      ASSERT_EQ(res.status, 200);
      auto events = events_of(res);
      EXPECT_EQ(summary(events), (std::vector<std::string>{"start", "ping", "+0 text", "0 text=x", "0 text=x",
                                                           "error service_unavailable_error"}));
      EXPECT_EQ(events.back().data["error"]["message"], "other: the generation ended before its final token");
    }
    EXPECT_EQ(state.errors->get(ApiError::Upstream), 1u);
    EXPECT_EQ(state.requests_failed->load(), 1u);
    EXPECT_EQ(state.requests_completed->load(), 0u);
  }
}

// A client that goes away ends the generation; nothing of the stream's end is counted.
TEST_F(MessagesStreaming, AClientThatLeavesStopsTheGeneration) {
  // Plays a client that takes the first write and is gone at the second. Both methods go by the
  // same counter, so the loss shows whether the stream looks at the result of a write or asks for
  // the connection.
  class LeavingWriter final : public common::http::StreamWriter {
   public:
    bool write(std::string_view) override { return ++writes < 2; }
    bool client_connected() override { return writes < 2; }
    int writes = 0;
  };
  FakeScript slow = FakeScript::of_pieces(std::vector<std::string>(50, "x"));
  // Fifty tokens at 5 ms take about 250 ms, so the generation is still running when the second
  // write fails.
  slow.per_token_delay = std::chrono::milliseconds(5);
  factory.set_script(slow);
  auto res = post(streamed(message()));
  ASSERT_TRUE(res.stream);
  LeavingWriter writer;
  res.stream(writer);
  res.stream = nullptr;  // the server drops the body
  EXPECT_TRUE(factory.generator("m")->wait_for_dropped_streams(1));
  // The script must not have run to its end; otherwise the drop would prove nothing about stopping
  // early.
  EXPECT_EQ(factory.generator("m")->finished_streams(), 0u);
  // Polled, because the request's place may be given back on another thread after the stream
  // returns.
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.in_flight->load() == 0; }));
  EXPECT_EQ(state.requests_completed->load(), 0u);
  EXPECT_EQ(state.tokens_in->load(), 0u);
  EXPECT_EQ(state.tokens_out->load(), 0u);
  // A client that leaves is counted neither as a completion nor as a failure.
  EXPECT_EQ(state.requests_failed->load(), 0u);
}

// When the server's stop reaches its limit, a running stream ends with an error event of this
// protocol's type, and its generation stops.
TEST_F(MessagesStreaming, TheServersStopEndsARunningStream) {
  FakeScript slow = FakeScript::of_pieces(std::vector<std::string>(400, "x"));
  // Four hundred tokens at 10 ms take about 4 s, long enough for the stop to arrive in the middle.
  slow.per_token_delay = std::chrono::milliseconds(10);
  factory.set_script(slow);
  auto res = post(streamed(message()));
  ASSERT_EQ(res.status, 200);
  // Triggers the server's stop from inside the stream: the first write cancels the flag, so at
  // least one piece of the stream is out by then. It keeps accepting data and reports a connected
  // client, so the end can only come from the server's side.
  class StoppingWriter final : public common::http::StreamWriter {
   public:
    explicit StoppingWriter(AppState& state) : state_(state) {}
    bool write(std::string_view data) override {
      out += data;
      state_.stop_cut.cancel();
      return true;
    }
    bool client_connected() override { return true; }
    std::string out;

   private:
    AppState& state_;
  };
  StoppingWriter writer(state);
  res.stream(writer);
  auto events = named_events(writer.out);
  ASSERT_FALSE(events.empty());
  // Only the last event is checked, as the number of deltas sent before the stop takes effect
  // depends on timing.
  EXPECT_EQ(events.back().name, "error");
  EXPECT_EQ(events.back().data["error"]["type"], "service_unavailable_error");
  // rfind with position 0 returns 0 only when the message begins with this text; what follows it
  // is left open.
  EXPECT_EQ(events.back().data["error"]["message"].get<std::string>().rfind("server is shutting down", 0), 0u);
  EXPECT_TRUE(factory.generator("m")->wait_for_dropped_streams(1));
}

}  // namespace
}  // namespace tessel::server::anthropic::testing
