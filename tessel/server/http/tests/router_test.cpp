/*
 * Tests the router from end to end, mostly over real sockets through ServeFixture, whose start and
 * stop run a server with the given routes. The cases cover path matching, the body limit,
 * exceptions in handlers, time limits and event streams. Time limits run on a ManualClock, so
 * seconds pass only when a test advances it, while short waits in real time check that nothing has
 * happened yet. Promises and futures order the steps between the test thread and the handlers.
 */
#include "tessel/server/http/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/log.h"
#include "serve_fixture.h"
#include "tessel/server/http/body.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/http/health.h"
#include "tessel/server/http/sse.h"

namespace tessel::server::testing {
namespace {

using namespace std::chrono_literals;
using testkit::parse_response;
using testkit::RawConnection;

// The status is not set, and the tests expect 200, so they rely on that being the default of
// HttpResponse.
HttpResponse text(std::string body) {
  HttpResponse res;
  res.content_type = "text/plain";
  res.body = std::move(body);
  return res;
}

// The parameter arrives already percent-decoded. at(0) throws if the route has no "{id}", so this
// handler fits only templates with a capture.
HttpResponse echo_id(AppState, RouteRequest& req) { return text("id=" + req.params.at(0)); }

TEST_F(ServeFixture, RouteTable) {
  start({{"GET", "/health", health},
         {"POST", "/v1/models/{id}/load", echo_id},
         {"GET", "/v1/models/{id}/status", echo_id},
         {"POST", "/v1/chat/completions", [](AppState, RouteRequest&) { return text("chat"); }}});
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The 404 rows follow from the split. "/v1/models/a/b/load" has five segments against the
  // template's four, "/v1/models//load" has four but its capture is empty, and "/health/" has an
  // extra empty segment. With "a%2Fb" the slash is still escaped when the path is split, so it
  // counts as one segment and reaches the handler as "a/b".
  const Case cases[] = {
      {"GET", "/health", 200, R"({"ok":true})"},
      {"GET", "/v1/chat/completions", 405, ""},
      {"PUT", "/health", 405, ""},
      {"DELETE", "/v1/models/m/load", 405, ""},
      {"GET", "/nope", 404, ""},
      {"POST", "/nope", 404, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/health?verbose=1", 200, R"({"ok":true})"},
      {"POST", "/v1/models/qwen3-0.6b/load", 200, "id=qwen3-0.6b"},
      {"POST", "/v1/models/a%2Fb/load", 200, "id=a/b"},
      {"POST", "/v1/models/a/b/load", 404, ""},
      {"POST", "/v1/models//load", 404, ""},
      {"GET", "/v1/models/x/status", 200, "id=x"},
      {"POST", "/v1/chat/completions", 200, "chat"},
  };
  for (const auto& c : cases) {
    auto r = send_raw(request(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  auto not_allowed = send_raw(request("GET", "/v1/chat/completions"));
  // The path exists under POST only. HEAD is added to the list only where a GET route fits the
  // path.
  EXPECT_EQ(not_allowed.headers["allow"], "POST");

  // HEAD on a GET route: the GET handler's status and headers, no body.
  RawConnection conn(port_);
  // A raw connection is used so that the bytes can be read until the server closes, which shows
  // that nothing follows the head.
  ASSERT_TRUE(conn.send_all(request("HEAD", "/health")));
  std::string raw;
  conn.read_until_closed(raw);
  auto head = parse_response(raw);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "application/json");
  // The length is that of the body a GET would return: {"ok":true} has 11 characters.
  EXPECT_EQ(head.headers["content-length"], "11");
  EXPECT_EQ(head.body, "");
  // HEAD stands in for GET alone, so a route that has only POST refuses it like another wrong
  // method.
  EXPECT_EQ(send_raw(request("HEAD", "/v1/chat/completions")).status, 405);
}

TEST_F(ServeFixture, BodyLimitIsExactAndAnsweredWithTheFrameworkText) {
  start({{"POST", "/v1/embeddings", [](AppState, RouteRequest& req) {
            // The handler asks for the rejection before it touches the body, because the size and
            // type checks are made here and not by the router.
            if (auto refused = body_rejection(req.http)) return *refused;
            return text(std::to_string(req.http.body.size()));
          }}});
  const std::string json = "Content-Type: application/json\r\n";
  std::string body(kRequestBodyLimit, 'x');
  // A body of exactly the limit passes. The handler reports the size it received, 27262976 bytes,
  // which is 26 times 1024 times 1024. The content is not valid JSON, but only its declared type
  // matters here.
  EXPECT_EQ(send_raw(request("POST", "/v1/embeddings", body, json)).body, "27262976");
  // One byte more is enough to cross the limit.
  body.push_back('x');
  // Over the limit the body is refused as too large whatever its type.
  auto over = send_raw(request("POST", "/v1/embeddings", body));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ServeFixture, PanicGuardAnswers500AndTheServerGoesOn) {
  // One handler throws a standard exception and the other a plain int, since both must be caught
  // and only the first carries a text.
  start({{"GET", "/text", [](AppState, RouteRequest&) -> HttpResponse { throw std::runtime_error("slot poisoned"); }},
         {"GET", "/other", [](AppState, RouteRequest&) -> HttpResponse { throw 42; }},
         {"GET", "/health", health}});
  // Set up before the requests are sent, so that it sees the events they log.
  common::LogCapture log;
  for (const char* path : {"/text", "/other?q=1"}) {
    auto r = send_raw(request("GET", path));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    // The client gets the same neutral body for both throws; the text of the exception appears
    // only in the log.
    EXPECT_EQ(r.body, R"({"error":{"type":"internal_error","message":"internal server error"}})");
    EXPECT_EQ(r.body.size(), 69u);
  }
  auto events = log.find("handler panic caught by CatchUnwindLayer");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "panic");
  EXPECT_EQ(events[0].level, common::LogLevel::Error);
  EXPECT_EQ(*events[0].field("method"), "GET");
  EXPECT_EQ(*events[0].field("uri"), "/text");
  EXPECT_EQ(*events[0].field("payload"), "slot poisoned");
  // The log holds the full target with its query, not just the path used for matching.
  EXPECT_EQ(*events[1].field("uri"), "/other?q=1");
  EXPECT_EQ(*events[1].field("payload"), "(non-string panic payload)");
  // The same server still answers after two handlers have thrown.
  EXPECT_EQ(send_raw(request("GET", "/health")).status, 200);
}

// The health check is answered on the caller's thread: with every worker of the blocking pool
// busy (slow requests filling it), it still answers, while a timed route waits for a worker.
TEST(RouterAtOnce, HealthAnswersWhileTheBlockingPoolIsFull) {
  AppState state;
  state.max_timeout_secs = 600;
  // A single worker, so one blocked job is enough to fill the pool.
  state.blocking = std::make_shared<async::BlockingPool>(1);
  std::promise<void> release;
  // The job occupies the worker until release is set. A shared_future can be copied, which keeps
  // the job itself copyable.
  auto held = state.blocking->spawn([gate = release.get_future().share()] { gate.wait(); });
  // The fourth value of the first route is at_once. The second route leaves it out and therefore
  // goes through the time limit.
  const Router router(state, {{"GET", "/health", health, true},
                              {"GET", "/timed", [](AppState, RouteRequest&) { return text("timed"); }}});
  HttpRequest get;
  get.method = "GET";
  get.target = get.path = "/health";
  // handle takes its request by value, so get stays intact and can be copied again below. Running
  // it on another thread lets the test give up waiting.
  auto health_answer = std::async(std::launch::async, [&] { return router.handle(get); });
  // The 30 seconds are real time and are used up only when the answer does not come.
  ASSERT_EQ(health_answer.wait_for(30s), std::future_status::ready) << "the health check waited for the pool";
  EXPECT_EQ(health_answer.get().body, R"({"ok":true})");
  HttpRequest timed = get;
  timed.target = timed.path = "/timed";
  auto timed_answer = std::async(std::launch::async, [&] { return router.handle(timed); });
  // Frees the worker, after which the timed request can be served.
  release.set_value();
  held.get();
  EXPECT_EQ(timed_answer.get().body, "timed");
}

// A handler that waits until its request is cancelled (or released), reporting that it ran.
// The handler holds the waiter: abandoned work may outlive the test's own handle on it.
struct Waiter : std::enable_shared_from_this<Waiter> {
  std::promise<void> started;
  std::promise<bool> saw_cancel;
  RouteHandler handler() {
    // The captured pointer keeps the promises alive for as long as the handler does.
    return [self = shared_from_this()](AppState, RouteRequest& req) {
      self->started.set_value();
      while (!req.cancel.cancelled()) std::this_thread::sleep_for(1ms);
      self->saw_cancel.set_value(true);
      // By the time this is returned the 408 has been decided, so the text is not what the client
      // receives.
      return text("late");
    };
  }
};

TEST_F(ServeFixture, TimeLimitComesFromTheServerAndCanOnlyBeLowered) {
  async::ManualClock clock;
  AppState state;
  state.clock = &clock;
  state.max_timeout_secs = 600;
  auto waiter = std::make_shared<Waiter>();
  start({{"POST", "/slow", waiter->handler()}, {"GET", "/quick", [](AppState, RouteRequest&) { return text("ok"); }}},
        state);

  auto timed = std::async(std::launch::async, [&] {
    // 30 is below the server's 600, so the header decides the limit.
    return send_raw(request("POST", "/slow", "", "X-Request-Timeout-Seconds: 30\r\n"));
  });
  // The clock may move only once the request is running. Moved sooner, part of the time would pass
  // before the request had begun, and 29 and 1 would no longer add up to its limit.
  waiter->started.get_future().wait();
  clock.advance(29s);
  // At 29 of 30 seconds there must be no answer yet. The 50 ms are real time, a short chance for a
  // wrong early answer to show up.
  EXPECT_EQ(timed.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  auto r = timed.get();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, R"({"error":{"message":"request exceeded 30 second timeout","type":"timeout"}})");
  EXPECT_TRUE(waiter->saw_cancel.get_future().get());  // the abandoned work was told
  // Read through the test's own AppState, which reaches the counters by pointer and so sees what
  // the server counted.
  EXPECT_EQ(state.errors->get(ApiError::Timeout), 1u);

  // The first waiter has used up its promises, so the second request needs a new one.
  waiter = std::make_shared<Waiter>();
  stop();
  start({{"POST", "/slow", waiter->handler()}}, state);
  auto capped = std::async(std::launch::async, [&] {
    // 9999 is above the server's maximum, so the limit stays at 600: nothing at 599 seconds, the
    // answer at 600. The header name is in lower case here and is recognised all the same.
    return send_raw(request("POST", "/slow", "", "x-request-timeout-seconds: 9999\r\n"));
  });
  waiter->started.get_future().wait();
  clock.advance(599s);
  EXPECT_EQ(capped.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(capped.get().body, R"({"error":{"message":"request exceeded 600 second timeout","type":"timeout"}})");
}

TEST_F(ServeFixture, MalformedTimeLimitHeadersAre400sEvenOnUnknownPaths) {
  AppState state;
  // Atomic because the handler runs on a thread of the server while the test thread reads the
  // count.
  std::atomic<int> runs{0};
  start({{"GET", "/quick", [&](AppState, RouteRequest&) {
            ++runs;
            return text("ok");
          }}},
        state);
  const std::string message =
      R"({"error":{"message":"X-Request-Timeout-Seconds must be a positive integer","type":"invalid_request_error"}})";
  // A sign alone, an empty value, a fraction, an inner space and a hex prefix are not whole
  // numbers. The value of 21 digits does not fit in 64 bits, and zero is not positive.
  for (const char* value : {"0", "-5", "+", "", "1.5", "123456789012345678901", "3 0", "0x10"}) {
    auto r = send_raw(request("GET", "/quick", "", std::string("X-Request-Timeout-Seconds: ") + value + "\r\n"));
    EXPECT_EQ(r.status, 400) << "'" << value << "'";
    EXPECT_EQ(r.body, message) << value;
  }
  // The header is checked before the path is looked up, so the answer is 400 and not 404.
  EXPECT_EQ(send_raw(request("GET", "/nowhere", "", "X-Request-Timeout-Seconds: abc\r\n")).status, 400);
  // The bad requests were answered without the handler being called.
  EXPECT_EQ(runs.load(), 0);
  // Eight from the loop and one from the unknown path make nine.
  EXPECT_EQ(state.errors->get(ApiError::BadRequest), 9u);
  // A leading plus is accepted when digits follow it.
  EXPECT_EQ(send_raw(request("GET", "/quick", "", "X-Request-Timeout-Seconds: +30\r\n")).body, "ok");
  EXPECT_EQ(send_raw(request("GET", "/nowhere", "", "X-Request-Timeout-Seconds: 30\r\n")).status, 404);

  // A server without a time limit does not even look at the header.
  stop();
  // Zero switches the time limit off, and the value refused above then passes unread.
  state.max_timeout_secs = 0;
  start({{"GET", "/quick", [&](AppState, RouteRequest&) { return text("ok"); }}}, state);
  EXPECT_EQ(send_raw(request("GET", "/quick", "", "X-Request-Timeout-Seconds: -5\r\n")).body, "ok");
}

TEST(Sse, EventFraming) {
  EXPECT_EQ(sse_event(R"({"a":1})"), "data: {\"a\":1}\n\n");
  EXPECT_EQ(sse_event("[DONE]"), "data: [DONE]\n\n");
  // Each line of the data gets its own field, and one blank line closes the event.
  EXPECT_EQ(sse_event("one\ntwo"), "data: one\ndata: two\n\n");
  EXPECT_EQ(sse_event(""), "data: \n\n");
}

// Events go out as they are produced, past the request's time limit once the head is out; a
// client that leaves makes the producer's next send fail.
TEST_F(ServeFixture, EventStreamsRunPastTheTimeLimitAndNoticeDisconnects) {
  async::ManualClock clock;
  AppState state;
  state.clock = &clock;
  // One second, so the later jump of ten goes far beyond it.
  state.max_timeout_secs = 1;
  // Each request makes its own channel and hands the sending end to the test.
  std::promise<async::Sender<std::string>> producer;
  start({{"GET", "/events", [&producer](AppState, RouteRequest&) {
            auto [tx, rx] = async::make_channel<std::string>(1);
            // With room for one event, a producer that is ahead of the client has to wait, and
            // that waiting send is what the end of the test looks at.
            producer.set_value(std::move(tx));
            // The 20 ms poll sets how soon an idle stream looks for a client that has left.
            return sse_response(channel_source(std::move(rx)), 20ms);
          }}},
        state);
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send_all(request("GET", "/events")));
  auto tx = producer.get_future().get();
  ASSERT_EQ(tx.send("one"), async::SendStatus::Sent);
  std::string got;
  // Once the first event has arrived the head must be out too, so the clock can now be moved
  // without the request being answered with a timeout.
  ASSERT_TRUE(conn.read_until(got, "data: one\n\n"));
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("cache-control: no-cache"), std::string::npos) << got;
  clock.advance(10s);
  ASSERT_EQ(tx.send("two"), async::SendStatus::Sent);
  ASSERT_TRUE(conn.read_until(got, "data: two\n\n"));
  // A time limit applied to the stream would have shown up as a 408 among the bytes received.
  EXPECT_EQ(got.find("408"), std::string::npos);

  ::shutdown(conn.fd(), SHUT_RDWR);
  // The body notices within its poll, drops the source and the blocked producer is told.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  async::SendStatus status = async::SendStatus::Sent;
  while (status == async::SendStatus::Sent && std::chrono::steady_clock::now() < deadline) {
    status = tx.send("more", async::Wait::after(50ms));
    // A send that timed out only means the channel is still full, so it is treated like a success
    // and tried again. Closed ends the loop, and it comes once the body has dropped its source.
    if (status == async::SendStatus::TimedOut) status = async::SendStatus::Sent;
  }
  EXPECT_EQ(status, async::SendStatus::Closed);
}

}  // namespace
}  // namespace tessel::server::testing
