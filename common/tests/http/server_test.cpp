#include "common/http/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>

#include "server_fixture.h"

namespace common::http::testing {
namespace {

using namespace std::chrono_literals;
using testkit::parse_response;
using testkit::RawConnection;

const char* body_status_name(BodyStatus s) {
  switch (s) {
    case BodyStatus::Complete: return "complete";
    case BodyStatus::Truncated: return "truncated";
    case BodyStatus::TooLarge: return "too-large";
    case BodyStatus::Failed: return "failed";
  }
  return "?";
}

// Answers "METHOD target body-size body-status".
Response echo(Request& req) {
  Response r;
  r.content_type = "text/plain";
  r.body = req.method + " " + req.target + " " + std::to_string(req.body.size()) + " " +
           body_status_name(req.body_status);
  return r;
}

bool closed_by_server(RawConnection& conn, std::chrono::milliseconds within = 5s) {
  std::string rest;
  return conn.read_until_closed(rest, within);
}

TEST_F(ServerFixture, KeepsConnectionsAliveAndServesPipelinedRequests) {
  start(echo);
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send_all(request("POST", "/a", "hello")));
  EXPECT_EQ(parse_response(conn.read_response()).body, "POST /a 5 complete");
  // Two requests in one write, the second's bytes read ahead with the first.
  ASSERT_TRUE(conn.send_all(request("GET", "/b?x=1") + request("PUT", "/c", "xy")));
  EXPECT_EQ(parse_response(conn.read_response()).body, "GET /b?x=1 0 complete");
  EXPECT_EQ(parse_response(conn.read_response()).body, "PUT /c 2 complete");
  // HEAD: the headers of the GET answer, no body.
  ASSERT_TRUE(conn.send_all(request("HEAD", "/d")));
  std::string head;
  ASSERT_TRUE(conn.read_until(head, "\r\n\r\n"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: 18"), std::string::npos) << head;
  ASSERT_TRUE(conn.send_all(request("GET", "/e")));
  EXPECT_EQ(parse_response(conn.read_response()).body, "GET /e 0 complete");  // nothing left over from HEAD
}

TEST_F(ServerFixture, RequestsWithoutALengthHaveNoBody) {
  start(echo);
  auto r = send_raw("POST /n HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.body, "POST /n 0 complete");
}

TEST_F(ServerFixture, AmbiguousFramingIsRefusedBeforeAnyHandler) {
  std::atomic<int> calls{0};
  start([&](Request& req) {
    ++calls;
    return echo(req);
  });
  for (const char* headers : {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                              "Content-Length: 3\r\nContent-Length: 4\r\n", "Transfer-Encoding: identity\r\n"}) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(std::string("POST /x HTTP/1.1\r\nHost: x\r\n") + headers + "\r\nabc"));
    std::string raw;
    EXPECT_TRUE(conn.read_until_closed(raw));
    EXPECT_EQ(parse_response(raw).status, 400) << headers;
  }
  EXPECT_EQ(calls.load(), 0);
}

// A reply sent without reading its request's body ends the connection, so bytes of that body
// can never be served as a request of their own.
TEST_F(ServerFixture, UnreadBodiesEndTheConnection) {
  std::atomic<int> calls{0};
  start([&](Request& req) {
    ++calls;
    return echo(req);
  });
  std::string smuggled = request("GET", "/smuggled");
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send_all(request("GET", "/front", smuggled)));
  std::string raw;
  EXPECT_TRUE(conn.read_until_closed(raw));
  auto r = parse_response(raw);
  EXPECT_EQ(r.body, "GET /front 0 complete");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(raw.find("smuggled"), std::string::npos);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerFixture, BodyLimitOutcomes) {
  ServerOptions options;
  options.body_limit = 1000;
  options.body_drain_limit = 500;
  options.read_ahead_limit = 700;  // larger bodies are read by a worker
  start(echo, options);
  auto chunked = [](const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
           "\r\n0\r\n\r\n";
  };
  auto sized = [](const std::string& body) { return request("POST", "/l", body, "Connection: close\r\n"); };
  struct Case {
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {sized(std::string(600, 'a')), "POST /l 600 complete"},
      {sized(std::string(1000, 'a')), "POST /l 1000 complete"},
      {sized(std::string(1500, 'a')), "POST /l 1000 truncated"},
      {sized(std::string(1501, 'a')), "POST /l 0 too-large"},  // refused unread
      {chunked(std::string(1000, 'b')), "POST /c 1000 complete"},
      {chunked(std::string(1400, 'b')), "POST /c 1000 truncated"},
      {chunked(std::string(1600, 'b')), "POST /c 1000 too-large"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_raw(c.raw).body, c.expected) << c.raw.substr(0, 60);
  // A body that stops short of its length fails when the request's deadline passes.
  ServerFixture::TearDown();
  options.request_deadline = 300ms;
  start(echo, options);
  auto cut = send_raw(request("POST", "/s", std::string(800, 'a')).substr(0, 100)).body;
  EXPECT_TRUE(cut.starts_with("POST /s ") && cut.ends_with(" failed")) << cut;
}

// A body that stops halfway fails once no byte has come for the stall time, long before the
// request's deadline, whether the intake reads it ahead or a worker reads it; a body that keeps
// coming, however slowly, is read whole.
TEST_F(ServerFixture, StalledBodiesFailSoonAndSlowOnesFinish) {
  ServerOptions options;
  options.request_deadline = 60s;
  options.stall_timeout = 1s;
  options.read_ahead_limit = 1000;  // larger bodies are read by a worker
  start(echo, options);
  for (size_t size : {800, 5000}) {
    SCOPED_TRACE(size);
    const std::string whole = request("POST", "/s", std::string(size, 'a'), "Connection: close\r\n");
    RawConnection stalled(port_);
    ASSERT_TRUE(stalled.send_all(whole.substr(0, 100)));
    std::string raw;
    ASSERT_TRUE(stalled.read_until_closed(raw, 20s)) << "still waiting for the rest of the body";
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 408") || raw.ends_with(" failed")) << raw;

    RawConnection steady(port_);
    const size_t piece = whole.size() / 8 + 1;
    for (size_t at = 0; at < whole.size(); at += piece) {
      ASSERT_TRUE(steady.send_all(whole.substr(at, piece)));
      std::this_thread::sleep_for(200ms);  // eight pauses: longer together than the stall time
    }
    EXPECT_EQ(parse_response(steady.read_response()).body, "POST /s " + std::to_string(size) + " complete");
  }
}

// Multipart forms are bodies like any other: the handler gets the bytes and the Content-Type
// as sent, whether or not the form is well made.
TEST_F(ServerFixture, FormsReachTheHandlerAsSent) {
  start([](Request& req) {
    Response r = echo(req);
    const std::string* type = req.header("content-type");
    r.body += " " + (type ? *type : std::string("-")) + " " + req.body;
    return r;
  });
  const std::string form = "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XB--\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"multipart/form-data; boundary=XB", form},
      {"multipart/form-data; boundary=XB", "not a form"},
      {"multipart/form-data", form},
  };
  for (const auto& [type, body] : cases) {
    auto r = send_raw(request("POST", "/f", body, "Content-Type: " + type + "\r\nConnection: close\r\n"));
    EXPECT_EQ(r.status, 200) << type << " " << body;
    EXPECT_EQ(r.body, "POST /f " + std::to_string(body.size()) + " complete " + type + " " + body);
  }
}

TEST_F(ServerFixture, RepliesStayPlainAndWhole) {
  start([](Request&) {
    Response r;
    r.content_type = "application/json";
    r.body = std::string(4000, 'j');
    return r;
  });
  auto r = send_raw(request("GET", "/", "", "Accept-Encoding: gzip, br\r\nRange: bytes=0-3\r\nConnection: close\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  EXPECT_EQ(r.body.size(), 4000u);
}

TEST_F(ServerFixture, HandlerExceptionsBecomeEmpty500s) {
  start([](Request&) -> Response { throw std::runtime_error("boom"); });
  auto r = send_raw(request("GET", "/", "", "Connection: close\r\n"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

// Slow clients cost no worker: with one worker, connections that trickle their heads, or
// never send one, do not delay a complete request; each is dropped at its deadline although
// it keeps sending.
TEST_F(ServerFixture, TricklingHeadsHoldNoWorker) {
  ServerOptions options;
  options.workers = 1;
  options.request_deadline = 400ms;
  options.idle_timeout = 400ms;
  start(echo, options);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(std::make_unique<RawConnection>(port_));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int line = 0; !done; ++line) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (i % 2 == 1) continue;  // the odd ones never send a byte
        slow[i]->send_all(line == 0 ? std::string("GET / HTTP/1.1\r\n") : "X-" + std::to_string(line) + ": y\r\n");
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(send_raw(request("GET", "/quick", "", "Connection: close\r\n")).body, "GET /quick 0 complete");
  for (auto& conn : slow) {
    std::string raw;
    EXPECT_TRUE(conn->read_until_closed(raw, 5s));
    EXPECT_TRUE(raw.empty() || raw.starts_with("HTTP/1.1 408")) << raw;
  }
  done = true;
  trickle.join();
}

// At the connection cap, connections that hold a place without a request (never sending, or a
// head left unfinished) do not keep a newcomer out: each newcomer takes the place of the one that
// has waited longest, and is answered.
TEST_F(ServerFixture, AtTheConnectionCapANewcomerTakesTheLongestWaitingPlace) {
  ServerOptions options;
  options.max_connections = 8;
  options.request_deadline = 60s;
  options.idle_timeout = 60s;
  start(echo, options);
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::make_unique<RawConnection>(port_));
    if (i % 2 == 1) {
      ASSERT_TRUE(holders.back()->send_all("GET / HTTP/1.1\r\n"));  // a head never finished
    }
    for (int k = 0; k < 200 && server_->open_connections() < holders.size(); ++k) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server_->open_connections(), 8u);
  for (int i = 0; i < 3; ++i) {
    auto answer = std::async(std::launch::async, [&] {
      return send_raw(request("GET", "/health", "", "Connection: close\r\n")).body;
    });
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the newcomer waited for a place";
    EXPECT_EQ(answer.get(), "GET /health 0 complete");
  }
  std::string rest;
  EXPECT_TRUE(holders.front()->read_until_closed(rest, 10s)) << "the longest waiting went first";
  EXPECT_FALSE(holders.back()->read_until_closed(rest, 100ms)) << "the newest holder keeps its place";
}

// With every worker busy, requests for a reserved path are still answered by the worker kept
// for them; other requests wait for a worker, and a reserved path under another method or
// with a longer path is not reserved.
TEST_F(ServerFixture, ReservedPathsAreAnsweredWhileEveryWorkerIsBusy) {
  ServerOptions options;
  options.workers = 1;
  options.reserved_paths = {"/health"};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> busy;
  start(
      [gate, &busy](Request& req) {
        if (req.target == "/slow") {
          busy.set_value();
          gate.wait();
        }
        return echo(req);
      },
      options);
  RawConnection slow(port_);
  ASSERT_TRUE(slow.send_all(request("GET", "/slow", "", "Connection: close\r\n")));
  busy.get_future().wait();
  for (const char* target : {"/health", "/health?full=1"}) {
    auto answer = std::async(std::launch::async, [&] {
      return send_raw(request("GET", target, "", "Connection: close\r\n")).body;
    });
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << target << " waited for the busy worker";
    EXPECT_EQ(answer.get(), std::string("GET ") + target + " 0 complete");
  }
  auto other = std::async(std::launch::async, [&] {
    return send_raw(request("GET", "/health/x", "", "Connection: close\r\n")).body;
  });
  auto posted = std::async(std::launch::async, [&] {
    return send_raw(request("POST", "/health", "x", "Connection: close\r\n")).body;
  });
  release.set_value();
  EXPECT_EQ(parse_response(slow.read_response()).body, "GET /slow 0 complete");
  EXPECT_EQ(other.get(), "GET /health/x 0 complete");
  EXPECT_EQ(posted.get(), "POST /health 1 complete");
}

// Bodies too large to read ahead are read by at most a quarter of the workers at once; the
// other workers stay free for complete requests.
TEST_F(ServerFixture, SlowLargeBodiesTakeAtMostAQuarterOfTheWorkers) {
  ServerOptions options;
  options.workers = 4;
  options.read_ahead_limit = 10;
  options.request_deadline = 2s;
  start(echo, options);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->send_all("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  }
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send_raw(request("GET", "/quick", "", "Connection: close\r\n")).body, "GET /quick 0 complete");
  }
  // Completing the bodies lets every waiting request through, one reader at a time.
  for (auto& conn : slow) ASSERT_TRUE(conn->send_all(std::string(97, 'z')));
  for (auto& conn : slow) EXPECT_EQ(parse_response(conn->read_response()).body, "POST /big 100 complete");
}

TEST_F(ServerFixture, StreamsNoticeAClientThatWentAway) {
  std::promise<bool> ended;
  start([&](Request&) {
    Response r;
    r.content_type = "text/event-stream";
    r.stream = [&](StreamWriter& w) {
      w.write("data: one\n\n");
      // Nothing to send for a while: the client's leaving is still noticed.
      for (int i = 0; i < 500 && w.client_connected(); ++i) std::this_thread::sleep_for(10ms);
      ended.set_value(w.client_connected());
    };
    return r;
  });
  {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(request("GET", "/events")));
    std::string got;
    ASSERT_TRUE(conn.read_until(got, "data: one\n\n"));
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  }
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

// A handler that works long before it answers can tell that its client left.
TEST_F(ServerFixture, HandlersNoticeAClientThatWentAway) {
  std::promise<void> handling;
  std::promise<bool> seen_while_connected;
  std::promise<bool> noticed;
  start([&](Request& request) {
    seen_while_connected.set_value(request.client_connected());
    handling.set_value();
    bool connected = true;
    for (int i = 0; i < 500 && connected; ++i) {
      std::this_thread::sleep_for(10ms);
      connected = request.client_connected();
    }
    noticed.set_value(!connected);
    return Response{};
  });
  {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(request("POST", "/work", "{}")));
    handling.get_future().wait();
  }
  auto gone = noticed.get_future();
  ASSERT_EQ(gone.wait_for(6s), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  EXPECT_TRUE(seen_while_connected.get_future().get());
}

TEST_F(ServerFixture, GracefulStopLetsAStreamFinishAndClosesIdleConnections) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> streaming;
  start([&](Request& req) {
    if (req.path == "/idle") return echo(req);
    Response r;
    r.stream = [&](StreamWriter& w) {
      w.write("first;");
      streaming.set_value();
      released.wait();
      w.write("last;");
    };
    return r;
  });
  RawConnection idle(port_);
  ASSERT_TRUE(idle.send_all(request("GET", "/idle")));
  idle.read_response();
  auto stream = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(stream->send_all(request("GET", "/s")));
  streaming.get_future().wait();
  server_->stop(30s);
  EXPECT_TRUE(closed_by_server(idle));
  EXPECT_TRUE(testkit::refuses_connections(port_));
  release.set_value();
  std::string rest;
  EXPECT_TRUE(stream->read_until_closed(rest));
  EXPECT_NE(rest.find("last;"), std::string::npos) << rest;
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << rest;  // the stream ended properly
  stream.reset();
  thread_.join();
}

// A client that stops reading a stream cannot hold the stop beyond its time limit.
TEST_F(ServerFixture, GracefulStopCutsStreamsAtItsTimeLimit) {
  std::promise<void> streaming;
  start([&](Request&) {
    Response r;
    r.stream = [&](StreamWriter& w) {
      streaming.set_value();
      std::string chunk(64 * 1024, 'x');
      while (w.write(chunk)) {
      }
    };
    return r;
  });
  RawConnection stream(port_);  // never reads
  ASSERT_TRUE(stream.send_all(request("GET", "/s")));
  streaming.get_future().wait();
  auto started = std::chrono::steady_clock::now();
  server_->stop(300ms);
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(server_->open_connections(), 0u);
}

// A stop asked for before run() makes run() return without serving: the port takes no more
// connections and the handler never runs.
TEST_F(ServerFixture, StopBeforeRunReturnsAtOnce) {
  std::atomic<int> handled = 0;
  server_ = std::make_unique<HttpServer>(ServerOptions{}, [&](Request& req) {
    ++handled;
    return echo(req);
  });
  auto listener = Listener::open(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.ok()) << listener.error();
  port_ = listener->local_address().port();
  server_->adopt(std::move(*listener));
  server_->stop();
  server_->run();
  EXPECT_EQ(server_->open_connections(), 0u);
  RawConnection late(port_);
  EXPECT_FALSE(late.connected()) << "the listener outlived run()";
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace common::http::testing
