// How an answer ends when it cannot run to its own end: its client leaves, its time limit
// passes, the server stops. The work for it stops, and whatever the client still reads ends
// with a final event or a clean refusal.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "chat_fixture.h"
#include "tessel/server/async/clock.h"

namespace tessel::server::openai::testing {
namespace {

using testkit::FakeScript;

// A long, paced answer: it would run for seconds unless something ends it.
FakeScript slow_script(size_t tokens = 400) {
  std::vector<std::string> pieces(tokens, "x");
  FakeScript script = FakeScript::of_pieces(pieces);
  script.per_token_delay = std::chrono::milliseconds(10);
  return script;
}

// Calls `on_first_write` once, after the first bytes of the stream went out.
class HookWriter final : public common::http::StreamWriter {
 public:
  explicit HookWriter(std::function<void()> on_first_write) : hook_(std::move(on_first_write)) {}
  bool write(std::string_view data) override {
    out += data;
    if (hook_) std::exchange(hook_, nullptr)();
    return true;
  }
  bool client_connected() override { return true; }
  std::string out;

 private:
  std::function<void()> hook_;
};

class ChatEnding : public ChatFixture {
 protected:
  ChatEnding() { factory.set_script(slow_script()); }

  // Lives as long as the state that points at it.
  async::ManualClock clock;

  static Json streamed(Json body) {
    body["stream"] = true;
    return body;
  }

  HttpResponse post_from(const Json& body, std::function<bool()> connected) const {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    request.client_connected = std::move(connected);
    return router().handle(std::move(request));
  }

  // The events of a stream run with a writer that does `hook` after its first write.
  static std::vector<std::string> events_with(HttpResponse& response, std::function<void()> hook) {
    HookWriter writer(std::move(hook));
    EXPECT_TRUE(response.stream) << response.body;
    if (response.stream) response.stream(writer);
    return sse_data(writer.out);
  }

  static bool has_finish_reason(const std::vector<std::string>& events) {
    for (const auto& data : events) {
      if (data == "[DONE]") continue;
      Json event = Json::parse(data);
      if (event.contains("choices") && !event["choices"].empty() && !event["choices"][0]["finish_reason"].is_null())
        return true;
    }
    return false;
  }
};

// A stream past its time limit (the server's, or the request's own header) ends with the
// timeout's error event and "[DONE]", and its generation stops.
TEST_F(ChatEnding, AStreamPastItsTimeLimitEndsWithAnErrorEvent) {
  struct Row {
    const char* name;
    uint64_t server_limit;
    std::optional<std::string> header;
    std::string want_message;
  };
  const Row rows[] = {
      {"server limit", 2, std::nullopt, "request exceeded 2 second timeout"},
      {"request header", 600, "1", "request exceeded 1 second timeout"},
  };
  state.clock = &clock;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    state.max_timeout_secs = row.server_limit;
    std::vector<common::http::Header> headers;
    if (row.header) headers.push_back({"x-request-timeout-seconds", *row.header});
    const uint64_t timeouts = state.errors->get(ApiError::Timeout);
    const size_t dropped = factory.generator("m") ? factory.generator("m")->dropped_streams() : 0;
    auto res = post(streamed(chat()), headers);
    ASSERT_EQ(res.status, 200);
    auto events = events_with(res, [&] { clock.advance(std::chrono::seconds(row.server_limit + 1)); });
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), "[DONE]");
    Json error = Json::parse(events[events.size() - 2]);
    EXPECT_EQ(error["error"]["type"], "timeout");
    EXPECT_EQ(error["error"]["message"], row.want_message);
    EXPECT_FALSE(has_finish_reason(events));
    EXPECT_EQ(state.errors->get(ApiError::Timeout), timeouts + 1);
    EXPECT_TRUE(factory.generator("m")->wait_for_dropped_streams(dropped + 1));
    EXPECT_EQ(factory.generator("m")->finished_streams(), 0u);
  }
}

// When the server's stop reaches its limit, a running stream still ends with an event the
// client understands, then "[DONE]"; a blocking answer is a clean 503.
TEST_F(ChatEnding, TheServersStopEndsRunningAnswersCleanly) {
  auto res = post(streamed(chat()));
  ASSERT_EQ(res.status, 200);
  auto events = events_with(res, [&] { state.stop_cut.cancel(); });
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), "[DONE]");
  Json error = Json::parse(events[events.size() - 2]);
  EXPECT_EQ(error["error"]["type"], "service_unavailable");
  EXPECT_EQ(error["error"]["message"].get<std::string>().rfind("server is shutting down", 0), 0u);
  EXPECT_TRUE(factory.generator("m")->wait_for_dropped_streams(1));

  auto blocking = post(chat());
  EXPECT_EQ(blocking.status, 503);
  EXPECT_EQ(Json::parse(blocking.body)["error"]["message"].get<std::string>().rfind("server is shutting down", 0), 0u);
  EXPECT_TRUE(factory.generator("m")->wait_for_dropped_streams(2));
  EXPECT_EQ(factory.generator("m")->finished_streams(), 0u);
}

// Requests still waiting for the GPU when the server stops are refused at once, and so is
// every later one.
TEST_F(ChatEnding, AClosedQueueRefusesWaitingAndNewRequests) {
  loaded("m");
  auto held = state.gpu_queue->try_acquire();  // a generation in progress
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return post(chat()); });
  ASSERT_TRUE(testkit::SlotState::eventually([&] { return state.gpu_queue->waiting() == 1; }));
  state.gpu_queue->close();
  auto refused = waiting.get();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(Json::parse(refused.body)["error"]["message"], "server is shutting down");
  EXPECT_EQ(post(chat()).status, 503);
  EXPECT_EQ(factory.generator("m")->generate_calls(), 0u);
}

// A blocking request whose client leaves stops its generation, instead of holding the only
// decode slot to its max_tokens; one that leaves while queued never generates.
TEST_F(ChatEnding, AClientThatLeavesStopsItsBlockingWork) {
  state.timers = std::make_shared<async::TimerService>();
  loaded("m");

  std::atomic<bool> connected{true};
  auto running = std::async(std::launch::async, [&] { return post_from(chat(), [&] { return connected.load(); }); });
  ASSERT_TRUE(testkit::SlotState::eventually([&] { return factory.generator("m")->generate_calls() == 1; }));
  connected = false;
  running.get();
  EXPECT_TRUE(factory.generator("m")->wait_for_dropped_streams(1));
  EXPECT_EQ(factory.generator("m")->finished_streams(), 0u);

  // The stopped generation gives its permit back once its thread has ended.
  std::optional<async::Permit> held;
  ASSERT_TRUE(testkit::SlotState::eventually([&] { return (held = state.gpu_queue->try_acquire()).has_value(); }));
  std::atomic<bool> queued_connected{true};
  auto queued = std::async(std::launch::async, [&] { return post_from(chat(), [&] { return queued_connected.load(); }); });
  ASSERT_TRUE(testkit::SlotState::eventually([&] { return state.gpu_queue->waiting() == 1; }));
  queued_connected = false;
  queued.get();
  EXPECT_EQ(state.gpu_queue->waiting(), 0u);
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.in_flight->load() == 0; }));
  EXPECT_EQ(factory.generator("m")->generate_calls(), 1u);
}

}  // namespace
}  // namespace tessel::server::openai::testing
