/*
 * Checks the two request filters directly, with hand-built requests and no server. The first looks
 * at Origin and the content type, the second at Host and the address the listener is bound to.
 * Both return an optional refusal, where an empty one lets the request go on. The cases are tables
 * of rows, and a failure names its row through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessel/server/http/request_guard.h"

namespace tessel::server {
namespace {

HttpRequest request(std::string method, std::string path, std::vector<common::http::Header> headers,
                    std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  // Target and path are set alike because the requests here have no query string, and no HTTP
  // parser runs to separate them.
  r.target = r.path = std::move(path);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// A web page may not drive the API: its Origin is refused unless it is a page of this machine,
// and a body it could send without a preflight (text/plain, a form) is refused as not JSON.
TEST(RequestGuard, RefusesWhatAWebPageCouldSend) {
  struct Row {
    const char* name;
    HttpRequest request;
    int want;  // 0: passes
  };
  // The row with both a foreign origin and a text/plain body wants 403, so the origin is judged
  // before the content type. The look-alike row shows that the whole host name must match, not
  // just its start. A form is accepted on the audio path but refused on the chat path, and the
  // JSON type is matched without regard to case or a trailing charset.
  const Row rows[] = {
      {"unload with a foreign origin and no body",
       request("POST", "/v1/models/m/unload", {{"Origin", "https://evil.example"}}), 403},
      {"text/plain body from a foreign origin",
       request("POST", "/v1/models/m/unload", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, "x"),
       403},
      {"GET from a foreign origin", request("GET", "/v1/models", {{"Origin", "http://192.168.1.9:3000"}}), 403},
      {"the null origin of a file or sandboxed frame", request("GET", "/v1/models", {{"Origin", "null"}}), 403},
      {"a look-alike of localhost", request("GET", "/v1/models", {{"Origin", "http://localhost.evil.example"}}), 403},
      {"credentials in the origin", request("GET", "/v1/models", {{"Origin", "http://127.0.0.1@evil.example"}}), 403},
      {"a page on localhost", request("GET", "/v1/models", {{"Origin", "http://localhost:5173"}}), 0},
      {"a page on 127.0.0.1", request("GET", "/v1/models", {{"Origin", "https://127.0.0.1"}}), 0},
      {"a page on ::1", request("GET", "/v1/models", {{"Origin", "http://[::1]:8080"}}), 0},
      {"load with a body and no content type", request("POST", "/v1/models/m/load", {}, R"({"keep_alive":1})"), 415},
      {"chat as text/plain", request("POST", "/v1/chat/completions", {{"Content-Type", "text/plain"}}, "{}"), 415},
      {"chat as a form", request("POST", "/v1/chat/completions", {{"Content-Type", "multipart/form-data; b=x"}}, "x"),
       415},
      {"chat as JSON with a charset",
       request("POST", "/v1/chat/completions", {{"Content-Type", "Application/JSON; charset=utf-8"}}, "{}"), 0},
      {"audio as a form", request("POST", "/v1/audio/transcriptions", {{"Content-Type", "multipart/form-data; b=x"}}, "x"),
       0},
      {"a POST without a body", request("POST", "/v1/models/m/unload", {}), 0},
      {"a program: no origin", request("GET", "/health", {}), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto refusal = refuse_foreign_request(row.request);
    if (row.want == 0) {
      // The body is printed only on failure, when a refusal exists to read it from.
      EXPECT_FALSE(refusal) << refusal->body;
      continue;
    }
    // ASSERT ends the test here, since the lines below dereference the refusal.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, row.want);
    auto error = nlohmann::json::parse(refusal->body)["error"];
    // The two refusal statuses map to two error types: 403 to "forbidden" and 415 to
    // "unsupported_media_type".
    EXPECT_EQ(error["type"], row.want == 403 ? "forbidden" : "unsupported_media_type");
    EXPECT_FALSE(error["message"].get<std::string>().empty());
  }
}

// DNS rebinding: a page of attacker.example whose name now resolves to 127.0.0.1 sends its
// own name as Host; programs send the address they dialled.
TEST(RequestGuard, RefusesHostsThatNameNeitherThisMachineNorTheListener) {
  // The listeners differ in what they add to the accepted hosts. Loopback hosts pass on the
  // loopback listener, the LAN listener also accepts its own address, and the wildcard one accepts
  // a numeric address but still no foreign name.
  const auto loopback = *common::http::SocketAddress::parse("127.0.0.1:8080");
  const auto wildcard = *common::http::SocketAddress::parse("0.0.0.0:8080");
  const auto lan = *common::http::SocketAddress::parse("192.168.1.5:8080");
  struct Row {
    const char* name;
    // Points at one of the three addresses above, which outlive the table.
    const common::http::SocketAddress* bound;
    // Empty means that no Host header is sent at all, which is different from a header with an
    // empty value.
    std::optional<std::string> host;
    bool refused;
  };
  // The rows with and without a port have the same outcome, so a missing port neither causes nor
  // prevents a refusal. Capitals and a trailing dot do not change what a name means.
  const Row rows[] = {
      {"a rebound name", &loopback, "attacker.example:8080", true},
      {"a rebound name without port", &loopback, "attacker.example", true},
      {"another address than the listener's", &lan, "192.168.1.6:8080", true},
      {"a name on a wildcard listener", &wildcard, "attacker.example", true},
      {"localhost", &loopback, "localhost:8080", false},
      {"localhost in capitals with a trailing dot", &loopback, "LOCALHOST.:8080", false},
      {"the loopback address", &loopback, "127.0.0.1:8080", false},
      {"another loopback address", &loopback, "127.0.0.2", false},
      {"IPv6 loopback", &loopback, "[::1]:8080", false},
      {"the listener's own address", &lan, "192.168.1.5:8080", false},
      {"an address on a wildcard listener", &wildcard, "10.0.0.7:8080", false},
      {"no Host at all", &loopback, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<common::http::Header> headers;
    if (row.host) headers.push_back({"Host", *row.host});
    // The method and path are the same for every row, so only the Host header and the listener
    // decide the result.
    auto refusal = refuse_foreign_host(request("GET", "/v1/models", headers), *row.bound);
    EXPECT_EQ(refusal.has_value(), row.refused);
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
    }
  }
}

}  // namespace
}  // namespace tessel::server
