/*
 * Drives the HTTP client against small local servers and checks what send and connect_only report.
 * A Request carries the limits and callbacks. An answer with any status counts as success, and an
 * Error with its kind covers the exchanges that gave no usable answer. Callbacks run while send is
 * under way, in the order redirect, head, body, and can stop it. The later tests cover which peer
 * is contacted and the URL helpers.
 */
#include "common/http/client.h"
#include "common/url_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "testkit/fake_http_server.h"
#include "testkit/hung_server.h"
#include "testkit/ports.h"
#include "testkit/temp_dir.h"

namespace common::http_client {
namespace {

using namespace std::chrono_literals;
using Kind = Error::Kind;

// Gives every test a total limit, so a stuck exchange fails instead of hanging; tests that need
// another limit overwrite it.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  request.total_timeout = 5s;
  return request;
}

TEST(HttpClient, SendsTheRequestAndReturnsEveryStatusAsAnAnswer) {
  testkit::FakeHttpServer server;
  // Echoing the body lets the answer prove what the server received.
  server.on("POST", "/mcp", [](const testkit::FakeHttpServer::Request& r) {
    testkit::FakeHttpServer::Reply reply(201, "{\"echo\":" + r.body + "}");
    reply.headers["X-Answer"] = "yes";
    return reply;
  });
  Request post = get(server.base_url() + "/mcp");
  post.method = "POST";
  post.body = R"({"a":1})";
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
  auto answer = send(post);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status(), 201);
  EXPECT_EQ(answer->body, R"({"echo":{"a":1}})");
  // The server set "X-Answer", so this lookup also shows that header names match without regard to
  // case.
  EXPECT_EQ(answer->head.header("x-answer"), "yes");
  EXPECT_EQ(answer->head.url, server.base_url() + "/mcp");
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a POST by itself and then hold back the body for an
  // interim answer, so none may be sent.
  EXPECT_EQ(seen.header("Expect"), "");

  auto missing = send(get(server.base_url() + "/nothing"));
  // ok() means that an answer arrived, not that its status is a good one.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status(), 404);

  // POST without a body still says so (Content-Length: 0), so a server never waits for one.
  Request empty = get(server.base_url() + "/mcp");
  empty.method = "POST";
  ASSERT_TRUE(send(empty).ok());
  EXPECT_EQ(server.requests().back().header("Content-Length"), "0");
}

TEST(HttpClient, StreamsTheBodyAfterTheHead) {
  testkit::FakeHttpServer server;
  // Large enough to arrive in many pieces.
  const std::string big(300'000, 'x');
  server.on("GET", "/big", [&](const auto&) { return testkit::FakeHttpServer::Reply(200, big); });
  std::vector<std::string> events;
  std::string streamed;
  Request request = get(server.base_url() + "/big");
  request.on_head = [&](const ResponseHead& head) { events.push_back("head " + std::to_string(head.status)); };
  request.on_body = [&](std::string_view piece) {
    // Only the first piece finds streamed empty, so events gets a single "body" however many
    // pieces follow.
    if (streamed.empty()) events.push_back("body");
    streamed.append(piece);
    return true;
  };
  auto answer = send(request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  // With on_body set, the bytes go to the callback alone and the collected body stays empty.
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(streamed, big);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "body"}));

  // A read size below libcurl's own caps every piece; the body still arrives whole.
  size_t largest = 0;
  streamed.clear();
  request.receive_buffer_bytes = 4096;
  request.on_body = [&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    streamed.append(piece);
    return true;
  };
  ASSERT_TRUE(send(request).ok());
  EXPECT_EQ(streamed, big);
  EXPECT_LE(largest, 4096u);

  // A cancel while the body streams: no piece after it is handed over.
  common::CancelFlag flag;
  // At 4096 bytes a piece, 300,000 bytes need at least 74 calls. The callback returns true, so a
  // count of 1 shows that the flag alone stopped the rest.
  int pieces = 0;
  request.on_body = [&](std::string_view) {
    ++pieces;
    flag.cancel();
    return true;
  };
  EXPECT_EQ(send(request, &flag).error().kind, Kind::cancelled);
  EXPECT_EQ(pieces, 1);

  // The reader may stop it; a collected body has a ceiling.
  request.on_body = [](std::string_view) { return false; };
  // A reader that returns false gives the same kind as a cancel flag.
  EXPECT_EQ(send(request).error().kind, Kind::cancelled);
  // No on_body here: the ceiling of 1000 is tested on a body the client collects itself.
  Request capped = get(server.base_url() + "/big");
  capped.max_body_bytes = 1000;
  EXPECT_EQ(send(capped).error().kind, Kind::bodyTooLarge);
}

TEST(HttpClient, FailuresAreToldApart) {
  testkit::HungServer silent;
  // Announces 100 bytes but supplies three, so the client is left waiting in the middle of a body.
  testkit::StallingServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  struct Case {
    const char* name;
    Request request;
    Kind kind;
  };
  Request neverAnswers = get(silent.base_url() + "/v1/models");
  neverAnswers.total_timeout = 300ms;
  Request stalls = get(stalling.base_url() + "/");
  stalls.total_timeout = 20s;
  // The idle limit runs out long before the total limit of 20 s, so the stall ends this exchange
  // early.
  stalls.idle_timeout = 1500ms;
  // The two bad addresses fail as invalidURL, a different kind from a server that cannot be
  // reached. The ftp one is well formed, but its scheme is not one the client speaks.
  const std::vector<Case> cases = {
      {"closed port", get("http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/"), Kind::cannotConnect},
      {"silent socket", neverAnswers, Kind::timedOut},
      {"stalled body", stalls, Kind::timedOut},
      {"not a web address", get("ftp://127.0.0.1/file"), Kind::invalidURL},
      {"no address", get("not a url"), Kind::invalidURL},
  };
  for (const auto& c : cases) {
    auto answer = send(c.request);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << answer.error().message;
    EXPECT_FALSE(answer.error().message.empty()) << c.name;
  }
}

TEST(HttpClient, TheCancelFlagStopsAWaitingExchange) {
  testkit::HungServer silent;
  common::CancelFlag flag;
  // The flag is raised from another thread while send blocks on a server that gives no answer.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    flag.cancel();
  });
  Request request = get(silent.base_url() + "/");
  request.total_timeout = 60s;
  const auto started = std::chrono::steady_clock::now();
  auto answer = send(request, &flag);
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, Kind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // far from the 60 s limit
  EXPECT_EQ(send(request, &flag).error().kind, Kind::cancelled);  // already cancelled: nothing sent
}

TEST(HttpClient, AnInterruptStopsAWaitingExchange) {
  testkit::HungServer silent;
  // Atomic because one thread writes it while send reads it through the callback.
  std::atomic<bool> urgent{false};
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    urgent = true;
  });
  Request request = get(silent.base_url() + "/");
  request.total_timeout = 60s;
  // A second way to stop, for callers without a CancelFlag: send asks this callback while it
  // waits, and true ends the exchange as cancelled.
  request.interrupted = [&] { return urgent.load(); };
  auto answer = send(request);
  other.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, Kind::cancelled);
  // The connection had been made before the interrupt, and the error keeps that fact; a refused
  // connection reports false.
  EXPECT_TRUE(answer.error().connected);
}

// An answer that announces more than a collected body may hold is refused on its head, long
// before the server would send (or here, fail to send) the rest.
TEST(HttpClient, AnAnnouncedLengthOverTheCeilingEndsItAtTheHead) {
  // Announces 5000 bytes against a ceiling of 4999, one too many, and sends none of them. A client
  // that counted only received bytes would wait here until a timeout and report the wrong kind.
  testkit::StallingServer announcing("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
  Request request = get(announcing.base_url() + "/");
  request.total_timeout = 600s;
  request.max_body_bytes = 4999;
  std::optional<long> headStatus;
  request.on_head = [&](const ResponseHead& head) { headStatus = head.status; };
  auto answer = send(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, Kind::bodyTooLarge);
  // on_head still ran, so a caller learns the status even though the body is refused.
  EXPECT_EQ(headStatus, 200);
}

TEST(HttpClient, ConnectOnlyTellsAListenerFromAClosedPort) {
  testkit::HungServer listening;
  Request open = get(listening.base_url() + "/");
  // This server does not answer requests, so success here can only come from the connection
  // itself.
  EXPECT_TRUE(connect_only(open).ok());
  Request closed = get("http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/");
  const auto refused = connect_only(closed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::cannotConnect);
  EXPECT_FALSE(refused.error().connected);
  EXPECT_EQ(connect_only(get("not a url")).error().kind, Kind::invalidURL);
}

TEST(HttpClient, RedirectsAreFollowedHopByHop) {
  testkit::FakeHttpServer server;
  // The returned handler outlives this call, so it captures status and target by value.
  auto redirect = [](int status, std::string to) {
    return [status, to](const auto&) {
      testkit::FakeHttpServer::Reply reply(status, "moved");
      reply.headers["Location"] = to;
      return reply;
    };
  };
  server.on("GET", "/a", redirect(302, "/b"));
  server.on("POST", "/a", redirect(302, "/b"));
  server.on("POST", "/keep", redirect(307, "/b"));
  server.on("POST", "/other", redirect(303, "/b"));
  server.on("GET", "/loop", redirect(301, "/loop"));
  // The two /b handlers answer differently, so the body tells which method arrived after the
  // redirect.
  server.on("GET", "/b", [](const auto&) { return testkit::FakeHttpServer::Reply(200, "got b"); });
  server.on("POST", "/b", [](const auto& r) { return testkit::FakeHttpServer::Reply(200, "posted " + r.body); });

  // Not allowed to follow: the redirect itself is the answer.
  auto own = send(get(server.base_url() + "/a"));
  ASSERT_TRUE(own.ok());
  // Without max_redirects set, a redirect comes back like any other answer.
  EXPECT_EQ(own->status(), 302);
  EXPECT_EQ(own->head.header("Location"), "/b");

  struct Case {
    const char* method;
    const char* path;
    std::string body;
  };
  // After 302 and 303 a POST continues as a GET without its body; 307 repeats the method and the
  // body, hence "posted data".
  for (const Case& c : {Case{"GET", "/a", "got b"}, Case{"POST", "/a", "got b"}, Case{"POST", "/other", "got b"},
                        Case{"POST", "/keep", "posted data"}}) {
    std::vector<std::pair<std::string, std::string>> hops;
    Request request = get(server.base_url() + c.path);
    request.method = c.method;
    if (request.method == "POST") request.body = "data";
    request.max_redirects = 3;
    // Called before each hop with the head of the redirecting page and the resolved target: the
    // server sent "/b", but the callback gets the full URL. Returning false refuses the hop.
    request.on_redirect = [&](const ResponseHead& redirect, const std::string& to) {
      hops.emplace_back(redirect.url, to);
      EXPECT_EQ(redirect.header("Location").has_value(), true);
      return true;
    };
    auto answer = send(request);
    ASSERT_TRUE(answer.ok()) << c.path;
    EXPECT_EQ(answer->body, c.body) << c.method << " " << c.path;
    // The head names the page that finally answered, not the one first asked for.
    EXPECT_EQ(answer->head.url, server.base_url() + "/b");
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0], std::make_pair(server.base_url() + c.path, server.base_url() + "/b"));
  }

  Request refused = get(server.base_url() + "/a");
  refused.max_redirects = 3;
  refused.on_redirect = [](const ResponseHead&, const std::string&) { return false; };
  EXPECT_EQ(send(refused).error().kind, Kind::redirectRefused);
  Request loop = get(server.base_url() + "/loop");
  // Four redirects allow five requests, the first one and four hops. The fifth answer redirects
  // again and ends it, so the server sees /loop five times.
  loop.max_redirects = 4;
  EXPECT_EQ(send(loop).error().kind, Kind::tooManyRedirects);
  size_t loops = 0;
  for (const auto& r : server.requests()) loops += r.path == "/loop";
  EXPECT_EQ(loops, 5u);
}

TEST(HttpClient, LoopbackRequestsBypassTheEnvironmentsProxy) {
  testkit::FakeHttpServer server;
  server.on("GET", "/v1/models", [](const auto&) { return testkit::FakeHttpServer::Reply(200, "{}"); });
  // Nothing listens at the proxy's address, so a request routed through it could not succeed.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  testkit::ScopedEnv httpProxy("http_proxy", proxy.c_str());
  testkit::ScopedEnv allProxy("ALL_PROXY", proxy.c_str());
  // The bypass has to come from the client, not from an exemption in the environment.
  testkit::ScopedEnv noProxy("no_proxy", nullptr);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto answer = send(get("http://" + host + ":" + std::to_string(server.port()) + "/v1/models"));
    ASSERT_TRUE(answer.ok()) << host << ": " << answer.error().message;
    EXPECT_EQ(answer->status(), 200);
  }
}

TEST(HttpClient, PinnedAddressesAndTheConnectCheckDecideThePeer) {
  testkit::FakeHttpServer server;
  server.on("GET", "/", [](const auto&) { return testkit::FakeHttpServer::Reply(200, "pinned"); });
  // The proxy named by the environment is not used either: the check must see the real peer.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  testkit::ScopedEnv httpProxy("http_proxy", proxy.c_str());

  std::vector<std::string> seen;
  // Names under .invalid are reserved and do not resolve, so an answer proves that the pinned
  // address was used.
  Request request = get("http://pinned.invalid:" + std::to_string(server.port()) + "/");
  request.pinned_addresses = {"127.0.0.1"};
  // Sees the socket address about to be used, not the host name. One entry in seen means it was
  // asked once for the single pinned address.
  request.allow_connect = [&](const sockaddr* address, unsigned) {
    seen.push_back(address->sa_family == AF_INET ? "v4" : "other");
    return true;
  };
  auto answer = send(request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->body, "pinned");
  EXPECT_EQ(seen, std::vector<std::string>{"v4"});

  request.allow_connect = [](const sockaddr*, unsigned) { return false; };
  auto refused = send(request);
  ASSERT_FALSE(refused.ok());
  // A refusal by the check looks to the caller like a host that cannot be reached.
  EXPECT_EQ(refused.error().kind, Kind::cannotConnect);
}

TEST(HttpClient, RedirectTargetsResolveAgainstTheirPage) {
  // A relative "z?q=1" replaces the last path segment, "//b.example/w" keeps only the scheme of
  // its page, and a target that is not http or https gives nullopt.
  const struct {
    const char* base;
    const char* location;
    std::optional<std::string> url;
  } cases[] = {{"https://a.example/x/y", "/z", "https://a.example/z"},
               {"https://a.example/x/y", "z?q=1", "https://a.example/x/z?q=1"},
               {"https://a.example/x", "//b.example/w", "https://b.example/w"},
               {"http://a.example/", "https://c.example/", "https://c.example/"},
               {"http://a.example/", "ftp://c.example/", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.location), c.url) << c.location;
}

TEST(HttpClient, UsableAddresses) {
  // The scheme is matched without regard to case.
  for (const char* good : {"http://127.0.0.1:7659/v1", "https://example.org", "HTTP://localhost/mcp"})
    EXPECT_TRUE(is_http_url(good)) << good;
  for (const char* bad : {"", "not a url", "127.0.0.1:7659", "ftp://example.org/", "http://", "file:///tmp/x"})
    EXPECT_FALSE(is_http_url(bad)) << bad;
}

TEST(HttpClient, LoopbackHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},   {"127.8.9.10", true}, {"localhost", true},  {"LocalHost", true},
      {"::1", true},         {"[::1]", true},      {"128.0.0.1", false}, {"10.0.0.1", false},
      {"localhost.example", false}, {"example.com", false}, {"", false}, {"::2", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(common::is_loopback_host(host), loopback) << host;
}

}  // namespace
}  // namespace common::http_client
