/*
 * Runs the HTTP transport on a real loopback socket and sends it hand-written requests, so the
 * tests see exact status codes, headers, bodies and closed connections. HttpTest listens on a free
 * port in a thread of its own; tests that replace a service do so before start(), and TearDown
 * stops the transport before joining the thread. Several tests hold connections open, trickle
 * bytes or block a handler, and check that other requests are still answered. The origin and
 * bearer rules are also tested by direct calls, without a socket.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "mcp_fixture.h"
#include "quarry/mcp/http_transport.h"
#include "testkit/raw_http.h"

namespace quarry::mcp::testing {
namespace {

using testkit::RawConnection;
using testkit::RawResponse;
using testkit::exchange;
using testkit::parse_response;

constexpr const char* kToken = "s3cret-token-0123";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// nlohmann::json keeps object keys sorted, so id comes before jsonrpc whatever order the request
// used, and replies can be compared as whole strings.
constexpr const char* kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// Passing extra_headers replaces the default Authorization line, so "" sends no token at all. Each
// header in it must end with its own \r\n. Content-Length is written even for an empty body.
std::string request(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& extra_headers = std::string("Authorization: Bearer ") + kToken +
                                                       "\r\n") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string post(const std::string& body) { return request("POST", "/mcp", body); }

class HttpTest : public McpFixture {
 protected:
  void start(HttpOptions options = {}) {
    transport_ = std::make_unique<HttpTransport>(server(), kToken, options);
    // Port 0 lets the system pick a free port. The bound address comes back as text, and what
    // follows its last colon is the port the tests connect to.
    auto bound = transport_->bind("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    port_ = std::stoi(bound->substr(bound->rfind(':') + 1));
    // run() keeps its thread until stop() is called, so it cannot share the test's own. Binding
    // comes first, so the port is already known here.
    thread_ = std::thread([this] { (void)transport_->run(); });
    // The listener accepts once running; wait for it so the first request is not refused.
    for (int i = 0; i < 200 && !RawConnection(port_).connected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() has to come before join(), or the join would wait for ever. The base fixture goes last
  // because the transport uses its server. A test that never calls start() has neither a transport
  // nor a thread, hence the two checks.
  void TearDown() override {
    if (transport_) transport_->stop();
    if (thread_.joinable()) thread_.join();
    McpFixture::TearDown();
  }
  RawResponse send_raw(const std::string& raw) { return exchange(port_, raw); }

  int port_ = 0;
  std::unique_ptr<HttpTransport> transport_;
  std::thread thread_;
};

TEST_F(HttpTest, RoutingAndBearerChecks) {
  start();
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  std::string token(kToken);
  // Same length as the real token with one character changed, so comparing lengths alone would not
  // refuse it.
  std::string changed = token;
  changed[3] = 'X';
  struct Case {
    std::string raw;
    int status;
  };
  // The first row has no token and still expects 405, so the method is judged before the token.
  // The Origin rows carry a valid token, so their 403 can only come from the origin.
  const Case cases[] = {
      {request("GET", "/mcp", "", ""), 405},
      {request("DELETE", "/mcp", "", auth), 405},
      {request("POST", "/other", kPing), 404},
      {request("POST", "/mcp?x=1", kPing), 404},
      {request("POST", "/mcp/", kPing), 404},
      {request("POST", "/mcp", kPing, ""), 401},
      {request("POST", "/mcp", kPing, "Authorization: bearer " + token + "\r\n"), 401},
      {request("POST", "/mcp", kPing, "Authorization: Bearer " + changed + "\r\n"), 401},
      {request("POST", "/mcp", kPing, "Authorization: Bearer " + token + "x\r\n"), 401},
      {request("POST", "/mcp", kPing, "Authorization: Bearer " + token.substr(1) + "\r\n"), 401},
      {request("POST", "/mcp", kPing, "Authorization: Bearer  " + token + "\r\n"), 401},
      {request("POST", "/mcp", kPing, "Authorization: Basic " + token + "\r\n"), 401},
      {request("POST", "/mcp", kPing, "Authorization: Bearer wrong\r\n" + auth),
       401},  // only the first counts
      {request("POST", "/mcp", kPing, "authorization: Bearer " + token + "\r\n"), 200},
      {request("POST", "/mcp", kPing, auth + "Origin: http://evil.example\r\n"), 403},
      {request("POST", "/mcp", kPing, auth + "Origin: null\r\n"), 403},
      {request("POST", "/mcp", kPing, auth + "Origin: http://localhost:5173\r\n"), 200},
      {request("POST", "/mcp", kPing, auth + "Origin: http://127.0.0.1\r\n"), 200},
      {request("POST", "/mcp", kPing), 200},
  };
  for (const auto& c : cases) {
    auto r = send_raw(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    if (c.status == 401) {
      EXPECT_EQ(r.headers["www-authenticate"], "Bearer") << c.raw;
      // A body that says why, so that a client's error is not blank.
      EXPECT_EQ(r.headers["content-type"], "application/json") << c.raw;
      // The raw strings need the j delimiter because the message has a closing parenthesis
      // followed by a quote after "prints it", which would end a plain raw string early.
      EXPECT_EQ(r.body, R"j({"error":{"code":-32001,"message":"unauthorized: the request needs the header )j"
                        R"j(\"Authorization: Bearer <token>\" with this server's token (`quarry connect --token-only` )j"
                        R"j(prints it)"},"id":null,"jsonrpc":"2.0"})j")
          << c.raw;
    } else if (c.status != 200) {
      // The other refusals (403, 404 and 405) carry no body; only the 401 explains itself.
      EXPECT_EQ(r.body, "") << c.raw;
    }
  }
}

TEST_F(HttpTest, BodiesAndReplies) {
  start();
  auto ok = send_raw(post(kPing));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kPong);
  EXPECT_EQ(ok.headers["content-type"], "application/json");

  // With no id this is a notification, so there is nothing to answer and the reply is a bare 202.
  auto note = send_raw(post(R"({"method":"notifications/initialized"})"));
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  // A batch is answered, not taken for a notification.
  auto batch = send_raw(post(R"([{"id":1,"method":"ping"}])"));
  EXPECT_EQ(batch.status, 200);
  EXPECT_TRUE(batch.body.starts_with(R"({"error":{"code":-32600,)")) << batch.body;

  // Text that is not JSON gives 400 with the JSON-RPC parse error -32700. The batch above did
  // parse, so it was refused as an invalid request, -32600, under status 200.
  auto bad = send_raw(post("{"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with(R"({"error":{"code":-32700,"message":"parse error: )")) << bad.body;

  // The byte 0xc3 opens a two-byte UTF-8 sequence and the quote after it cannot continue one. Such
  // a body is refused with no JSON-RPC error, unlike the parse error above.
  auto not_utf8 = send_raw(post("\"\xc3\""));
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_EQ(not_utf8.body, "");

  // No length and no chunked framing: an empty body, answered at once rather than after a
  // read time-out.
  auto started = std::chrono::steady_clock::now();
  auto unframed =
      send_raw(std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") + kToken + "\r\n\r\n");
  EXPECT_EQ(unframed.status, 400);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  // Chunk sizes are hexadecimal: 5 bytes, then 13, which is 19 bytes. The split falls inside the
  // JSON object, so the server must join the chunks before it parses.
  auto chunked = send_raw(std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") + kToken +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"id\"\r\n13\r\n" +
                          R"(:1,"method":"ping"})" + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, kPong);

  // Replies stay plain and whole whatever the client asks.
  auto plain = send_raw(request("POST", "/mcp", kPing,
                                std::string("Authorization: Bearer ") + kToken +
                                    "\r\nAccept-Encoding: gzip, br\r\nRange: bytes=0-3\r\n"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  EXPECT_EQ(plain.body, kPong);
}

TEST_F(HttpTest, ToolCallOverHttp) {
  start();
  // The params have no "arguments", so the tool runs with the empty object that tools_call starts
  // from.
  auto r = send_raw(post(R"({"id":"s","method":"tools/call","params":{"name":"sync_status"}})"));
  EXPECT_EQ(r.status, 200);
  // On a fresh index there are no status rows and no backlog line, so three lines are the whole
  // report. Inside the raw strings \n is the two-character JSON escape, not a line break.
  EXPECT_EQ(r.body,
            R"({"id":"s","jsonrpc":"2.0","result":{"content":[{"text":"Index status\nlast scan: never\n)"
            R"(chunks: 0, embedded: 0\n","type":"text"}],"isError":false}})");
  // An unknown tool is a JSON-RPC error with no result, not a tool reply with isError set.
  auto unknown = send_raw(post(R"({"id":2,"method":"tools/call","params":{"name":"nope"}})"));
  EXPECT_EQ(unknown.body,
            R"({"error":{"code":-32602,"message":"unknown tool: nope"},"id":2,"jsonrpc":"2.0"})");
}

TEST_F(HttpTest, BodyLimit) {
  start();
  // JSON allows spaces after a value, so the padded ping still parses while its body fills the
  // limit to the byte.
  std::string exact = kPing;
  exact.resize(kHttpBodyLimit, ' ');
  EXPECT_EQ(send_raw(post(exact)).body, kPong);

  // A body 1000 bytes too long is cut and answered, not refused. Only a body far beyond the limit
  // gets 413, as BodiesFarBeyondTheLimitAreRefusedAsTooLarge shows.
  std::string padded = kPing;
  padded.resize(kHttpBodyLimit + 1000, ' ');
  EXPECT_EQ(send_raw(post(padded)).body, kPong);  // only the first 4 MiB are read

  // As many spaces as the limit allows follow the ping, so the braces start past the limit by the
  // length of the ping. Had they been read, the parse would fail.
  std::string garbage(kHttpBodyLimit, ' ');
  garbage += "}}}}";
  auto r = send_raw(post(std::string(kPing) + garbage));
  EXPECT_EQ(r.status, 200);  // the trailing garbage lies beyond the limit
  // One byte over the limit and with no closing bracket, so it cannot parse. The reply must also
  // close the connection, since part of the body was left unread.
  auto cut = send_raw(post("[" + std::string(kHttpBodyLimit, '1')));
  EXPECT_EQ(cut.status, 400);
  EXPECT_NE(cut.body.find("-32700"), std::string::npos);
  EXPECT_EQ(cut.headers["connection"], "close");
}

TEST_F(HttpTest, UnreadBodyIsNeverTakenForANextRequest) {
  start();
  // A refused request whose body is itself a well-formed request: the connection carries one
  // reply and closes, so the smuggled request is never served.
  std::string inner = post(R"({"id":99,"method":"ping"})");
  auto r = send_raw(request("POST", "/mcp", inner, "Authorization: Bearer nope\r\n"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.raw.find("\"id\":99"), std::string::npos);
  // The search starts at 1 to step over the reply's own status line at 0; a second match would
  // mean that the inner request had been answered.
  EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(HttpTest, ContinueIsSentBeforeTheBodyIsRead) {
  start();
  // The body must be held back until the interim reply has come, so head and body are sent by
  // hand. A server that waited for the body first would leave both sides waiting, and the first
  // read would fail.
  RawConnection conn(port_);
  std::string head =
      std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") + kToken +
      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(std::string(kPing).size()) + "\r\n\r\n";
  ASSERT_TRUE(conn.send_all(head));
  std::string got;
  ASSERT_TRUE(conn.read_until(got, "\r\n\r\n"));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue")) << got;
  ASSERT_TRUE(conn.send_all(kPing));
  // The server cannot answer the ping before it is sent, so got held just the interim reply and
  // rest begins with the final one.
  std::string rest;
  conn.read_until_closed(rest);
  EXPECT_EQ(parse_response(rest).body, kPong);
}

TEST_F(HttpTest, SilentAndSlowClientsAreDroppedAndDoNotBlockOthers) {
  // Both limits are one second, far below the eight seconds the reads allow, so a pass means the
  // server closed the connections and not that the test gave up.
  HttpOptions options;
  options.idle_timeout = std::chrono::milliseconds(1000);
  options.request_deadline = std::chrono::milliseconds(1000);
  options.threads = 4;
  start(options);
  RawConnection silent(port_);
  RawConnection slow(port_);
  ASSERT_TRUE(silent.connected() && slow.connected());
  ASSERT_TRUE(slow.send_all("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // then nothing more

  // Answered while the silent client and the half-sent head still hold their connections.
  EXPECT_EQ(send_raw(post(kPing)).body, kPong);

  std::string ignored;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.read_until_closed(ignored, std::chrono::seconds(8)));
  EXPECT_TRUE(slow.read_until_closed(ignored, std::chrono::seconds(8)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// Clients that send their request a line (or a few bytes) at a time: each such connection
// gets one deadline for its whole head and body, which the trickle does not renew, and none of
// them keeps the others' requests waiting, with or without the token.
TEST_F(HttpTest, TricklingClientsNeitherStallOthersNorOutliveTheirDeadline) {
  HttpOptions options;
  // Tuned with the 200 ms pause below: when the status request goes out, the slow clients have
  // begun but are still inside their deadline.
  options.request_deadline = std::chrono::milliseconds(600);
  options.threads = 4;
  start(options);
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Slow {
    std::string head;      // sent a line at a time
    std::string body_byte;  // then sent a byte at a time, forever
  };
  // The first kind has no token and never sends the blank line that ends a head. Its 17 lines, one
  // every 50 ms, take about 850 ms, which is past the deadline. The other two announce bodies that
  // one byte per round cannot finish in time: 1000 bytes alone would take some 50 seconds.
  std::vector<Slow> kinds = {
      {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\nX-D: 4\r\nX-E: 5\r\nX-F: 6\r\nX-G: 7\r\n"
       "X-H: 8\r\nX-I: 9\r\nX-J: 10\r\nX-K: 11\r\nX-L: 12\r\nX-M: 13\r\nX-N: 14\r\nX-O: 15\r\n",
       ""},
      {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Length: 1000\r\n\r\n", " "},
      {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Length: 3000000\r\n\r\n", " "},
  };
  std::vector<std::unique_ptr<RawConnection>> conns;
  // Sixteen connections against four threads, so a server that gave each slow client a thread
  // would have none left for the status request.
  for (int i = 0; i < 16; ++i) {
    conns.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(conns.back()->connected());
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // Counts the head bytes already sent on each connection. Only this thread uses it, and conns
    // itself must not change while the thread runs.
    std::vector<size_t> sent(conns.size(), 0);
    while (!done) {
      for (size_t i = 0; i < conns.size(); ++i) {
        const auto& kind = kinds[i % kinds.size()];
        if (sent[i] < kind.head.size()) {
          auto eol = kind.head.find("\r\n", sent[i]);
          // Takes one line with its \r\n, or whatever is left if there is no further line end. For
          // "POST /mcp HTTP/1.1" eol is 18, so n is 20.
          size_t n = eol == std::string::npos ? kind.head.size() - sent[i] : eol + 2 - sent[i];
          // The result is ignored because the server drops these connections while the loop is
          // still sending.
          conns[i]->send_all(kind.head.substr(sent[i], n));
          sent[i] += n;
        } else if (!kind.body_byte.empty()) {
          conns[i]->send_all(kind.body_byte);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Every slow client has begun its request by now; a search still goes through at once.
  auto status = send_raw(post(R"({"id":2,"method":"tools/call","params":{"name":"sync_status"}})"));
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("Index status"), std::string::npos);
  // A zero timeout asks for the state right now. A result of 0 means the first slow client has
  // received neither data nor a hang-up, so the status reply came before the server dropped it.
  pollfd first{conns.front()->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&first, 1, 0), 0) << "the search waited for the slow clients to be dropped";
  // Each slow client is refused and dropped once its deadline has passed, though it is still
  // sending: 408 while its head or a small body is outstanding, 400 (a failed body read) for a
  // large body.
  for (auto& conn : conns) {
    std::string got;
    EXPECT_TRUE(conn->read_until_closed(got, std::chrono::seconds(5)));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408") || got.starts_with("HTTP/1.1 400")) << got.substr(0, 40);
  }
  // Set after all the reads, so the clients are still sending when they are dropped. The thread
  // uses conns and kinds by reference and must be joined before they go out of scope.
  done = true;
  trickle.join();
}

TEST_F(HttpTest, BodiesFarBeyondTheLimitAreRefusedAsTooLarge) {
  start();
  // Announced: refused before a byte of it is read.
  RawConnection announced(port_);
  // Announces 100 MiB but sends only a ping. The rest never comes, so the 413 has to be decided
  // from the header alone.
  ASSERT_TRUE(announced.send_all(std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") + kToken +
                                 "\r\nContent-Length: 104857600\r\n\r\n" + kPing));
  std::string raw;
  EXPECT_TRUE(announced.read_until_closed(raw));
  auto r = parse_response(raw);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "");

  // Chunked, so only counted while read: refused once the dropped bytes pass the allowance.
  RawConnection chunked(port_);
  ASSERT_TRUE(chunked.send_all(std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") + kToken +
                               "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // One MiB, which %zx writes as 100000. Ten such chunks make 10 MiB against a limit of 4 MiB, and
  // no final zero-length chunk is sent, so the refusal cannot depend on the body ending.
  std::string piece(1 << 20, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (int i = 0; i < 10; ++i) {
    if (!chunked.send_all(size_line + piece + "\r\n")) break;  // the server may stop reading
  }
  raw.clear();
  chunked.read_until_closed(raw);
  EXPECT_EQ(parse_response(raw).status, 413);
}

TEST_F(HttpTest, LongToolCallDoesNotStallOtherRequests) {
  // The handler sets entered once it is running and then waits for release, so the test controls
  // how long the call lasts without relying on sleeps.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  services.reindex_path = [&](IndexDb&, const Config&, std::string_view) -> Result<std::string> {
    // A promise can be set only once, so this handler may run just once in the test; a second call
    // would throw.
    entered.set_value();
    released.wait();
    return std::string("done");
  };
  start();
  // send_raw waits for the reply, so the blocked call needs a thread of its own.
  auto slow = std::async(std::launch::async, [&] {
    return send_raw(post(
        R"({"id":1,"method":"tools/call","params":{"name":"reindex_file","arguments":{"rel_path":"a"}}})"));
  });
  // Waiting here makes sure that the first call is inside its handler before the second request is
  // sent.
  entered.get_future().wait();
  auto status = send_raw(post(R"({"id":2,"method":"tools/call","params":{"name":"sync_status"}})"));
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("Index status"), std::string::npos);
  // Must come before slow.get(): the handler is still waiting for it, and get() would otherwise
  // never return.
  release.set_value();
  EXPECT_NE(slow.get().body.find(R"("text":"done")"), std::string::npos);
}

// Seventeen questions to a model that never answers: a few are answered at once and the rest
// refused at once, so ping and the other tools still get a worker; a question whose client
// hangs up is told to stop.
TEST_F(HttpTest, StalledQuestionsLeaveWorkersForOtherToolsAndEndWithTheirClient) {
  // Atomic because each accepted question runs on its own worker while the test reads the counts.
  std::atomic<int> running{0};
  std::atomic<int> stopped_by_client{0};
  services.ask = [&](IndexDb&, const Config&, Embedder*, std::string_view,
                     const std::function<bool()>& client_gone) -> Result<std::string> {
    ++running;
    while (!client_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++stopped_by_client;
    --running;
    return common::fail(Error("cancelled"));
  };
  start();
  const std::string ask_body =
      post(R"({"id":7,"method":"tools/call","params":{"name":"ask","arguments":{"question":"q"}}})");
  std::vector<std::unique_ptr<RawConnection>> askers;
  for (int i = 0; i < 17; ++i) {
    askers.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(askers.back()->send_all(ask_body));
  }
  // The refused ones answer at once; the others hold their connection.
  int refused = 0;
  for (auto& asker : askers) {
    std::string raw;
    // A refused question has its reply and a closed connection within 300 ms. An accepted one is
    // still open by then and is skipped, so the number refused can be counted.
    if (!asker->read_until_closed(raw, std::chrono::milliseconds(300))) continue;
    auto reply = parse_response(raw);
    // The refusal is a tool reply with isError set, so the HTTP status stays 200.
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("research questions are already being answered"), std::string::npos) << reply.body;
    ++refused;
  }
  EXPECT_EQ(refused, 17 - static_cast<int>(kMaxConcurrentAsks));
  // Checked while the accepted clients are still connected: the places are all taken, and no
  // question got in beyond them.
  EXPECT_EQ(running.load(), static_cast<int>(kMaxConcurrentAsks));
  // One after another while every place is taken; a single ping that found no free worker would
  // hang or fail here.
  for (int i = 0; i < 20; ++i) {
    auto pong = send_raw(post(kPing));
    ASSERT_EQ(pong.status, 200);
    EXPECT_EQ(pong.body, kPong);
  }
  EXPECT_EQ(send_raw(post(R"({"id":2,"method":"tools/call","params":{"name":"sync_status"}})")).status, 200);

  askers.clear();  // every client hangs up
  // The server notices a hang-up in its own time, so the count is polled every 5 ms for up to 10
  // seconds and not read once.
  for (int i = 0; i < 2000 && stopped_by_client.load() < static_cast<int>(kMaxConcurrentAsks); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(stopped_by_client.load(), static_cast<int>(kMaxConcurrentAsks));
  EXPECT_EQ(running.load(), 0);
}

TEST_F(HttpTest, BindAndAnnounce) {
  start();
  std::ostringstream err;
  // The address passed in still says port 0, yet the line must show the port that was really
  // bound.
  transport_->announce(err, "127.0.0.1:0");
  EXPECT_EQ(err.str(), "MCP listening on http://127.0.0.1:" + std::to_string(port_) + "/mcp\n");
  for (const char* loopback : {"localhost:9", "[::1]:9"}) {
    std::ostringstream e;
    transport_->announce(e, loopback);
    EXPECT_EQ(e.str().find("warning"), std::string::npos);
  }
  std::ostringstream exposed;
  transport_->announce(exposed, "0.0.0.0:8080");
  // Compared with the end of the output, so the warning must come after the address line and be
  // the last thing printed.
  std::string warning =
      "warning: binding a non-loopback address exposes your documents to anyone on that network who has the "
      "token. "
      "Prefer 127.0.0.1 or a tailnet address.\n";
  EXPECT_TRUE(exposed.str().ends_with("/mcp\n" + warning));

  HttpTransport second(server(), kToken);
  // The started transport still holds this port, so a second bind to it must fail.
  std::string taken = "127.0.0.1:" + std::to_string(port_);
  auto busy = second.bind(taken);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().display().starts_with("could not bind " + taken + ": ")) << busy.error().display();
  // In turn: no port at all, an empty port, a port above 65535 and an unclosed bracket. The error
  // must repeat the address as it was given.
  for (const char* bad : {"nonsense", "127.0.0.1:", "127.0.0.1:70000", "[::1:80"}) {
    auto r = second.bind(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().display().starts_with(std::string("could not bind ") + bad + ": "))
        << r.error().display();
  }
}

// Binds without running, so there is no thread to stop. The address keeps its brackets, so the
// port can still be told from the colons of the IPv6 address.
TEST_F(HttpTest, BindsIpv6Loopback) {
  HttpTransport v6(server(), kToken);
  auto bound = v6.bind("[::1]:0");
  if (!bound.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << bound.error().display();
  EXPECT_TRUE(bound->starts_with("[::1]:")) << *bound;
}

// A browser page of another site cannot reach the loopback service, by its Origin or by a
// name of its own pointed at this machine (its Host).
TEST(OriginTest, ForeignOriginsAndHostsAreRefused) {
  // When loopback is true the Host must name this machine. When it is false a foreign Host passes,
  // but an Origin is still refused unless it fits, as the one equal to the service's own address
  // does.
  struct Case {
    std::optional<std::string> origin, host;
    bool loopback;
    bool allowed;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {std::nullopt, "127.0.0.1:8765", true, true},
      {std::nullopt, "localhost", true, true},
      {std::nullopt, "[::1]:8765", true, true},
      {std::nullopt, "evil.example:8765", true, false},
      {std::nullopt, "evil.example", false, true},  // on a tailnet address names are not known
      {"http://evil.example", "127.0.0.1:8765", true, false},
      {"https://LOCALHOST:3000", "127.0.0.1:8765", true, true},
      {"http://[::1]:3000", "127.0.0.1:8765", true, true},
      {"null", "127.0.0.1:8765", true, false},
      {"http://100.64.0.7:8765", "100.64.0.7:8765", false, true},
      {"http://evil.example", "100.64.0.7:8765", false, false},
  };
  for (const auto& c : cases) {
    // An absent header is passed as a null pointer, which keeps it apart from a header that is
    // present but empty.
    EXPECT_EQ(request_origin_allowed(c.origin ? &*c.origin : nullptr, c.host ? &*c.host : nullptr, c.loopback),
              c.allowed)
        << c.origin.value_or("-") << " " << c.host.value_or("-");
  }
}

TEST(BearerTest, ExactSchemeAndToken) {
  EXPECT_TRUE(bearer_matches("Bearer abc", "abc"));
  // The scheme is case-sensitive, exactly one space follows it, and the token must match whole:
  // one character less, one more or a trailing space is refused.
  for (const char* value : {"", "Bearer", "Bearer ", "bearer abc", "Bearer  abc", "Bearer abd", "Bearer abcd",
                            "Bearer ab", "Basic abc", "Bearer abc "}) {
    EXPECT_FALSE(bearer_matches(value, "abc")) << value;
  }
}

}  // namespace
}  // namespace quarry::mcp::testing
