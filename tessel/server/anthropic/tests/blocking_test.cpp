/*
 * Tests the blocking form of the messages route, where the whole answer comes back as one JSON
 * reply. Scripted fake generators stand in for the engine, and each test posts a request through
 * the fixture and then checks the reply and the server's counters. The cases cover normal endings,
 * engine failures, streams that die early and clients that leave. A last test checks the mapping
 * of finish reasons on its own, without a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "common/log.h"
#include "messages_fixture.h"
#include "tessel/server/anthropic/answer.h"

namespace tessel::server::anthropic::testing {
namespace {

using testkit::FakeScript;
using testkit::FakeToken;

// Gives these tests a suite name of their own; the set-up is the fixture's.
class MessagesBlocking : public MessagesFixture {};

// The answer's blocks, stop reason and stop sequence for each way a generation can end.
TEST_F(MessagesBlocking, ContentAndStopReasons) {
  // One generation and what its reply must hold. The script is what the fake engine produces, and
  // edit changes the default request body before it is posted.
  struct Row {
    const char* name;
    FakeScript script;
    std::function<void(Json&)> edit;
    const char* want_content;  // JSON, with tool ids left out
    const char* want_stop_reason;
    // A JSON value rather than a string, so that nullptr can stand for a null stop sequence.
    Json want_stop_sequence;
  };
  const Row rows[] = {
      {"plain text", script_of({piece("Hel"), piece("lo")}), [](Json&) {}, R"([{"type":"text","text":"Hello"}])",
       "end_turn", nullptr},
      {"reasoning first", script_of({thought("hm"), piece("Hi")}), [](Json&) {},
       R"([{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hi"}])", "end_turn", nullptr},
      {"reasoning only", script_of({thought("hm")}), [](Json&) {},
       R"([{"type":"thinking","thinking":"hm"},{"type":"text","text":""}])", "end_turn", nullptr},
      {"nothing generated", script_of({}), [](Json&) {}, R"([{"type":"text","text":""}])", "end_turn", nullptr},
      {"the output limit", script_of({piece("a")}, "length"), [](Json&) {}, R"([{"type":"text","text":"a"}])",
       "max_tokens", nullptr},
      {"a finish reason outside the table", script_of({piece("a")}, "weird"), [](Json&) {},
       R"([{"type":"text","text":"a"}])", "error", nullptr},
      {"five letters then the stop sequence", script_of({piece("abcde"), piece("STOP"), piece("more")}),
       [](Json& b) { b["stop_sequences"] = {"STOP"}; }, R"([{"type":"text","text":"abcde"}])", "stop_sequence", "STOP"},
      {"the earliest of two", script_of({piece("aYbXX")}),
       [](Json& b) {
         // In aYbXX the Y is at offset 1 and XX at offset 3. The earlier match wins although XX is
         // listed first, so only a is left.
         b["stop_sequences"] = {"XX", "Y"};
       },
       R"([{"type":"text","text":"a"}])", "stop_sequence", "Y"},
      {"one offset: the one listed first", script_of({piece("zabcd")}),
       [](Json& b) {
         // Both sequences match zabcd at offset 1, so the order of the list decides: ab is
         // reported, though abc would match as well.
         b["stop_sequences"] = {"ab", "abc"};
       },
       R"([{"type":"text","text":"z"}])", "stop_sequence", "ab"},
      {"one offset, the longer listed first", script_of({piece("zabcd")}),
       [](Json& b) {
         // The same text with the list turned round now reports abc. The text before the match is
         // z in both rows, so only stop_sequence tells them apart.
         b["stop_sequences"] = {"abc", "ab"};
       },
       R"([{"type":"text","text":"z"}])", "stop_sequence", "abc"},
      {"empty stop sequences are skipped", script_of({piece("ab")}), [](Json& b) { b["stop_sequences"] = {""}; },
       R"([{"type":"text","text":"ab"}])", "end_turn", nullptr},
      {"a stop sequence in the reasoning cuts nothing", script_of({thought("xSTOPx"), piece("ok")}),
       [](Json& b) { b["stop_sequences"] = {"STOP"}; },
       R"([{"type":"thinking","thinking":"xSTOPx"},{"type":"text","text":"ok"}])", "end_turn", nullptr},
      {"tool calls only, cut by length", script_of({piece(kXmlCall)}, "length"),
       [](Json& b) { b["tools"] = Json::array({kWeather}); },
       R"([{"type":"tool_use","name":"get_weather","input":{"days":3}}])", "tool_use", nullptr},
      {"reasoning, text and a call; the stop sequence is not applied",
       script_of({thought("plan"), piece("Let me STOP check."), piece(kXmlCall)}),
       [](Json& b) {
         b["tools"] = Json::array({kWeather});
         // STOP does occur in the text, yet with tools in the request the text comes back whole
         // and the call after it is kept.
         b["stop_sequences"] = {"STOP"};
       },
       R"([{"type":"thinking","thinking":"plan"},{"type":"text","text":"Let me STOP check."},)"
       R"({"type":"tool_use","name":"get_weather","input":{"days":3}}])",
       "tool_use", nullptr},
      {"an unfinished call is dropped", script_of({piece("a"), piece("<tool_call>\n<function=get_weather>")}),
       [](Json& b) { b["tools"] = Json::array({kWeather}); }, R"([{"type":"text","text":"a"}])", "end_turn", nullptr},
      {"a forced call", script_of({piece("{\"name\": \"get_weather\", \"arguments\": {\"days\": 2}}")}),
       [](Json& b) {
         b["tools"] = Json::array({kWeather});
         // The choice any forces a call, which the model writes as bare JSON without the tags of
         // the other call rows.
         b["tool_choice"] = {{"type", "any"}};
       },
       R"([{"type":"tool_use","name":"get_weather","input":{"days":2}}])", "tool_use", nullptr},
      {"a forced call cut off is text", script_of({piece("{\"name\": \"get_weather\", \"argu")}, "length"),
       [](Json& b) {
         b["tools"] = Json::array({kWeather});
         // The JSON breaks off inside a key, so no call can be read from it. The raw text is
         // returned instead, and the stop reason follows the finish reason length.
         b["tool_choice"] = {{"type", "tool"}, {"name", "get_weather"}};
       },
       R"([{"type":"text","text":"{\"name\": \"get_weather\", \"argu"}])", "max_tokens", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one loaded model, so its script is replaced before each request.
    loaded("m")->set_script(row.script);
    Json body = message();
    row.edit(body);
    // A fixed request id makes the reply's id predictable: req-7 becomes msg_req-7.
    auto res = post(body, {{"x-request-id", "req-7"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.content_type, "application/json");
    Json reply = Json::parse(res.body);
    for (auto& block : reply["content"]) {
      if (block["type"] != "tool_use") continue;
      // Tool ids are not known in advance, so only their prefix is checked. The id is then erased
      // to let the content be compared as a whole.
      EXPECT_EQ(block["id"].get<std::string>().rfind("call_", 0), 0u);
      block.erase("id");
    }
    EXPECT_EQ(reply["content"], Json::parse(row.want_content));
    EXPECT_EQ(reply["stop_reason"], row.want_stop_reason);
    EXPECT_EQ(reply["stop_sequence"], row.want_stop_sequence);
    EXPECT_EQ(reply["id"], "msg_req-7");
    // The count covers the whole script, not the text that is returned. In the row with abcde,
    // STOP and more, the piece after the match is counted too.
    EXPECT_EQ(reply["usage"]["output_tokens"], row.script.tokens.size());
  }
}

// The reply's members in their order, usage with the prompt's tokens, the counters of a
// finished request.
TEST_F(MessagesBlocking, ShapeUsageAndCounters) {
  factory.set_script(FakeScript::of_pieces({"Hi", " there"}));
  auto res = post(message());
  ASSERT_EQ(res.status, 200);
  // The expected prompt size is taken from the request the engine received, so the test does not
  // depend on how the prompt is tokenised.
  const uint32_t prompt = static_cast<uint32_t>(last_request().prompt_ids.size());
  const std::string request_id = header(res, "x-request-id");
  // No id was sent, so the server makes one of 36 characters. With the four of msg_ in front, the
  // message id checked below has 40.
  EXPECT_EQ(request_id.size(), 36u);
  // Compared as raw text, because a comparison of parsed JSON would not pin down the order of the
  // members or the spacing.
  EXPECT_EQ(res.body,
            R"({"id":"msg_)" + request_id +
                R"(","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"Hi there"}],)"
                R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":)" +
                std::to_string(prompt) + R"(,"output_tokens":2}})");
  EXPECT_EQ(Json::parse(res.body)["id"].get<std::string>().size(), 40u);
  EXPECT_EQ(state.tokens_in->load(), prompt);
  EXPECT_EQ(state.tokens_out->load(), 2u);
  EXPECT_EQ(state.requests_started->load(), 1u);
  EXPECT_EQ(state.requests_completed->load(), 1u);
  EXPECT_EQ(state.ttft_ring->samples.size(), 1u);
}

// A generation that fails, at any point, answers with the engine's error alone: no partial
// reply, no request id header, no token counts; the first token's records stay.
TEST_F(MessagesBlocking, EngineFailuresAnswerTheirErrorAlone) {
  // One failure and its expected traces. The field at is the number of tokens produced before the
  // error, and counter is the error count that must go up.
  struct Row {
    const char* name;
    std::function<Error()> error;
    size_t at;
    int status;
    const char* type;
    ApiError counter;
    std::string retry_after;
  };
  const auto oom = [](OomPhase phase) {
    // The phase is captured by value, since the returned function is called long after oom has
    // returned.
    return [phase] { return Error::oom(phase, std::nullopt, std::nullopt, "out of memory"); };
  };
  const Row rows[] = {
      {"out of memory while loading weights", oom(OomPhase::LoadWeights), 0, 507, "oom_during_load", ApiError::OomLoad,
       "5"},
      {"out of memory for the KV cache", oom(OomPhase::LoadKvCache), 0, 507, "oom_kv_cache", ApiError::OomKvCache, "5"},
      {"out of memory after ten tokens", oom(OomPhase::Generation), 10, 503, "oom_mid_stream", ApiError::OomMidStream,
       ""},
      {"NaN logits", [] { return Error::smoke_probe("logits hold NaN"); }, 3, 500, "internal_server_error",
       ApiError::Internal, ""},
      {"anything else", [] { return Error::other("boom"); }, 1, 503, "service_unavailable_error", ApiError::Upstream,
       ""},
      {"input the run finds it cannot take",
       [] { return Error::invalid_input("input_audio decode failed: no audio stream"); }, 0, 400,
       "invalid_request_error", ApiError::BadRequest, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Twelve pieces leave room for the latest failure, after ten tokens, to strike before the
    // script runs out.
    FakeScript script = FakeScript::of_pieces(std::vector<std::string>(12, "x"));
    script.error_at = row.at;
    script.error = row.error;
    loaded("m")->set_script(script);
    // Counters carry over from row to row, so the values from before the request are kept and the
    // checks below look at the difference.
    const uint64_t failed = state.requests_failed->load();
    const uint64_t counted = state.errors->get(row.counter);
    const size_t samples = state.ttft_ring->samples.size();
    auto res = post(message());
    EXPECT_EQ(res.status, row.status) << res.body;
    Json error = Json::parse(res.body)["error"];
    EXPECT_EQ(error["type"], row.type);
    EXPECT_EQ(header(res, "Retry-After"), row.retry_after);
    EXPECT_EQ(header(res, "x-request-id"), "");
    EXPECT_EQ(state.requests_failed->load(), failed + 1);
    EXPECT_EQ(state.errors->get(row.counter), counted + 1);
    // Compared with zero rather than an earlier value: no row may add tokens, not even the one
    // that fails after ten.
    EXPECT_EQ(state.tokens_out->load(), 0u);
    EXPECT_EQ(state.requests_completed->load(), 0u);
    // A failure at 0 comes before any token and adds no sample. The rows with at 1, 3 or 10 had a
    // first token, so each adds one.
    EXPECT_EQ(state.ttft_ring->samples.size(), samples + (row.at > 0 ? 1 : 0));
    if (error["type"].get<std::string>().starts_with("oom_")) {
      EXPECT_EQ(res.body.rfind(R"({"error":{"type":"oom)", 0), 0u) << "type before message: " << res.body;
      // The errors were made with nullopt for both figures, and the members must still appear, as
      // null.
      for (const char* member : {"peak_alloc_mb", "requested_bytes"}) EXPECT_TRUE(error[member].is_null()) << member;
      for (const char* member : {"process_rss_mb", "phys_footprint_mb", "compressed_mb"})
        EXPECT_TRUE(error.contains(member));
      // This figure is read from the running test process, so its exact value cannot be known and
      // only its kind is checked.
      EXPECT_TRUE(error["process_rss_mb"].is_number());
      EXPECT_TRUE(error["compressed_mb"].is_null());
    }
  }
}

TEST_F(MessagesBlocking, AStreamWithoutItsFinalTokenIsAFailure) {
  // Covers a stream that ends before any token and one that ends after three; both must give the
  // same reply.
  for (size_t tokens : {0u, 3u}) {
    SCOPED_TRACE(tokens);
    serve_dying_generations(tokens);
    auto res = post(message());
    EXPECT_EQ(res.status, 503);
    Json error = Json::parse(res.body)["error"];
    EXPECT_EQ(error["type"], "service_unavailable_error");
    EXPECT_EQ(error["message"], "other: the generation ended before its final token");
    // The expected count is 1 in both rounds, so serve_dying_generations has to leave the counters
    // at zero before each request.
    EXPECT_EQ(state.errors->get(ApiError::Upstream), 1u);
    EXPECT_EQ(state.requests_failed->load(), 1u);
    EXPECT_EQ(state.requests_completed->load(), 0u);
  }
}

// A client that leaves while its blocking answer is generated stops the generation; nothing of
// the answer is counted.
TEST_F(MessagesBlocking, AClientThatLeavesStopsItsGeneration) {
  state.timers = std::make_shared<async::TimerService>();
  // 400 tokens at 10 ms each take about four seconds, which leaves ample time for the client to go
  // while the generation is running.
  FakeScript slow = FakeScript::of_pieces(std::vector<std::string>(400, "x"));
  slow.per_token_delay = std::chrono::milliseconds(10);
  loaded("m")->set_script(slow);
  // Atomic because this thread clears it while the request, running on another thread, reads it.
  std::atomic<bool> connected{true};
  auto running = std::async(std::launch::async, [&] { return post(message(), {}, [&] { return connected.load(); }); });
  // The client must not leave before the generation has begun, or there would be no stream to
  // drop.
  ASSERT_TRUE(testkit::SlotState::eventually([&] { return factory.generator("m")->generate_calls() == 1; }));
  connected = false;
  // Waits for the request to return. Its reply is ignored, as the client it was meant for has
  // left.
  running.get();
  // A dropped stream with no finished one shows that the generation was stopped early and did not
  // run through its 400 tokens.
  EXPECT_TRUE(factory.generator("m")->wait_for_dropped_streams(1));
  EXPECT_EQ(factory.generator("m")->finished_streams(), 0u);
  EXPECT_EQ(state.requests_completed->load(), 0u);
  EXPECT_EQ(state.tokens_in->load(), 0u);
  EXPECT_EQ(state.tokens_out->load(), 0u);
}

// The capture must exist before the calls whose log lines it is to find.
TEST(MapStopReason, Table) {
  common::LogCapture capture;
  EXPECT_EQ(map_stop_reason(std::nullopt), "end_turn");
  EXPECT_EQ(map_stop_reason("stop"), "end_turn");
  EXPECT_EQ(map_stop_reason("length"), "max_tokens");
  EXPECT_EQ(map_stop_reason("tool_calls"), "tool_use");
  // Checked before the unknown reason is tried, to show that the absent and the known reasons log
  // no such error.
  EXPECT_TRUE(capture.find("map_stop_reason: unrecognised finish reason; reporting error stop reason").empty());
  // An unknown reason is reported as error and leaves exactly one log record, which names the
  // reason.
  EXPECT_EQ(map_stop_reason("content_filter"), "error");
  auto logged = capture.find("map_stop_reason: unrecognised finish reason; reporting error stop reason");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, common::LogLevel::Error);
  EXPECT_EQ(*logged[0].field("finish_reason"), "content_filter");
}

}  // namespace
}  // namespace tessel::server::anthropic::testing
