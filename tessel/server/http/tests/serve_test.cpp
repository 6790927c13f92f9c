/*
 * Runs serve() on real loopback sockets and checks its bind errors, its listening log and its
 * stop. The first two tests call serve() on their own thread, where a failed bind or an already
 * triggered signal makes it return; the others run it on the fixture's thread and speak raw HTTP
 * to it. Promises set inside the stream handlers tell the test that an answer is open, so each
 * stop lands in the middle of a stream.
 */
#include "tessel/server/http/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "common/http/listener.h"
#include "common/log.h"
#include "serve_fixture.h"
#include "tessel/server/http/health.h"
#include "testkit/slot_state.h"

namespace tessel::server::testing {
namespace {

using namespace std::chrono_literals;
using testkit::RawConnection;

TEST(Serve, AddressesAreIpLiteralsAndBindFailuresNameTheAddress) {
  Router router(AppState{}, {{"GET", "/health", health}});
  ShutdownSignal signal;
  for (const char* host : {"localhost", "127.0.0.1:1"}) {
    auto r = serve(router, host, 8080, signal);
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error(), std::string("invalid address ") + host + ":8080: invalid socket address syntax");
  }
  // Port 0 lets the system pick a free port. The listener stays open in taken, so the second bind
  // to that port must fail.
  auto taken = common::http::Listener::open(*common::http::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(taken.ok());
  auto port = taken->local_address().port();
  auto r = serve(router, "127.0.0.1", port, signal);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

TEST(Serve, ListeningLineAndTheWarningForNonLoopbackHosts) {
  Router router(AppState{}, {{"GET", "/health", health}});
  struct Case {
    const char* host;
    const char* shown;
    bool warns;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:0", false}, Case{"0.0.0.0", "0.0.0.0:0", true},
                        Case{"[::1]", "[::1]:0", false}, Case{"::1", "[::1]:0", false}}) {
    // A fresh capture for each case keeps the count of listening lines at one.
    common::LogCapture log;
    ShutdownSignal signal;
    // Triggered before serve() starts, so the call logs its address and returns instead of
    // blocking this thread.
    signal.trigger();
    auto r = serve(router, c.host, 0, signal);
    // A skip ends the whole test, so the IPv6 cases stand last, after the IPv4 ones have been
    // checked.
    if (!r.ok() && std::string(c.shown) == "[::1]:0") GTEST_SKIP() << "no IPv6 loopback here: " << r.error();
    ASSERT_TRUE(r.ok()) << r.error();
    auto listening = log.find("tessel-server listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].target, "tessel_server");
    EXPECT_EQ(*listening[0].field("address"), c.shown);  // as requested: port 0 stays 0
    EXPECT_EQ(log.contains(common::LogLevel::Warn, "unauthenticated"), c.warns) << c.host;
  }
}

// SIGTERM while a stream is open: the stream runs to its end, then serve() returns.
TEST_F(ServeFixture, SigtermLetsAnOpenStreamFinish) {
  std::promise<void> streaming;
  std::promise<void> release;
  auto released = release.get_future().share();
  start({{"GET", "/stream", [&](AppState, RouteRequest&) {
            HttpResponse res;
            res.content_type = "text/event-stream";
            res.stream = [&](common::http::StreamWriter& w) {
              w.write("data: first\n\n");
              streaming.set_value();
              released.wait();
              w.write("data: last\n\n");
            };
            return res;
          }}});
  common::LogCapture log;
  auto conn = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(conn->send_all(request("GET", "/stream")));
  streaming.get_future().wait();
  ::kill(::getpid(), SIGTERM);
  // kill() may return before the server has logged the signal, so this polls for at least 500 × 2
  // ms = 1 s before giving up.
  for (int i = 0; i < 500 && !log.contains(common::LogLevel::Info, "received SIGTERM"); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(log.contains(common::LogLevel::Info, "received SIGTERM — shutting down gracefully"));
  // The handler is still blocked in released.wait() here, so this shows that new connections are
  // refused while the old stream is open.
  EXPECT_TRUE(testkit::refuses_connections(port_));
  release.set_value();
  std::string rest;
  EXPECT_TRUE(conn->read_until_closed(rest));
  EXPECT_NE(rest.find("data: last\n\n"), std::string::npos) << rest;
  conn.reset();
  // Joined without stop(), which would trigger signal_ as well: serve() must return because of
  // SIGTERM alone. TearDown then finds nothing left to join.
  thread_.join();
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->ok());
}

// At the stop, a request still waiting for the GPU is refused at once; an answer still being
// made when the stop's limit passes ends with a last event before its connection closes.
TEST_F(ServeFixture, StopRefusesTheQueueAndEndsAnswersBeforeCuttingThem) {
  ServeOptions options;
  options.stop_limit = 100ms;
  AppState state;
  // Held until the test ends, so /queued can never get the slot and its 503 must come from a
  // refused wait.
  auto held = state.gpu_queue->try_acquire();  // a generation in progress
  ASSERT_TRUE(held);
  std::promise<void> streaming;
  start({{"GET", "/stream",
          [&](AppState s, RouteRequest&) {
            HttpResponse res;
            // s is captured by value because the stream runs after the handler has returned and
            // its parameter is gone.
            res.stream = [&streaming, s](common::http::StreamWriter& w) {
              w.write("data: first\n\n");
              streaming.set_value();
              while (!s.stop_cut.cancelled()) std::this_thread::sleep_for(5ms);
              w.write("data: last\n\n");
            };
            return res;
          }},
         {"GET", "/queued",
          [](AppState s, RouteRequest&) {
            HttpResponse res;
            res.status = s.gpu_queue->acquire().ok() ? 200 : 503;
            return res;
          }}},
        state, options);
  auto stream = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(stream->send_all(request("GET", "/stream")));
  streaming.get_future().wait();
  // send_raw blocks until the answer is complete, so it needs a thread of its own.
  auto queued = std::async(std::launch::async, [&] { return send_raw(request("GET", "/queued")); });
  // Without this wait the trigger could come before the request has joined the queue, and the
  // refusal of a waiting request would go untested.
  ASSERT_TRUE(testkit::SlotState::eventually([&] { return state.gpu_queue->waiting() == 1; }));

  signal_->trigger();
  EXPECT_EQ(queued.get().status, 503);
  std::string rest;
  EXPECT_TRUE(stream->read_until_closed(rest));
  EXPECT_NE(rest.find("data: last\n\n"), std::string::npos) << rest;
  stream.reset();
  thread_.join();
  // The test's own copy of the state sees the cut, so copies of AppState share stop_cut.
  EXPECT_TRUE(state.stop_cut.cancelled());
}

// A client that stops reading a stream cannot keep the stop from finishing.
TEST_F(ServeFixture, StopHasATimeLimit) {
  ServeOptions options;
  options.stop_limit = 200ms;
  std::promise<void> streaming;
  start({{"GET", "/stream", [&](AppState, RouteRequest&) {
            HttpResponse res;
            res.stream = [&](common::http::StreamWriter& w) {
              streaming.set_value();
              std::string chunk(64 * 1024, 'x');
              // With a client that does not read, the socket buffers fill up and writing stalls;
              // the loop ends once write() reports failure.
              while (w.write(chunk)) {
              }
            };
            return res;
          }}},
        AppState{}, options);
  RawConnection conn(port_);  // never reads
  ASSERT_TRUE(conn.send_all(request("GET", "/stream")));
  streaming.get_future().wait();
  auto started = std::chrono::steady_clock::now();
  stop();
  // 10 s leaves slow machines wide room above the 200 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace tessel::server::testing
