// Web image fetches against servers on 127.0.0.1 started by the test: redirects, failing
// statuses, the size cap on the announced length and on the bytes read, the time limit, the
// schemes a redirect may lead to, and the proxy variables in their order.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tessel/server/image_io/image_io.h"
#include "testkit/fake_http_server.h"
#include "testkit/hung_server.h"
#include "testkit/ports.h"
#include "testkit/temp_dir.h"

namespace tessel::server::image_io {
namespace {

using Reply = testkit::FakeHttpServer::Reply;
using Request = testkit::FakeHttpServer::Request;

// The order matters: the first six entries are proxy variables from highest to lowest precedence,
// and the precedence test uses their index as the proxy's number. The two exception lists must
// stay last.
constexpr std::array<const char*, 8> kProxyVariables = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                                        "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};

std::string text_of(const ImageBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Reply redirect(const std::string& location) {
  Reply r(302, "");
  r.headers["Location"] = location;
  return r;
}

// The Content-Length lets the client finish at the last body byte without waiting for the
// connection to close.
std::string answer_with_body(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpFetch : public testing::Test {
 protected:
  HttpFetch() {
    // The machine's own proxy settings must not reach the loopback servers.
    for (const char* name : kProxyVariables) cleared_.push_back(std::make_unique<testkit::ScopedEnv>(name, nullptr));
    server.on("GET", "/pic.png", [](const Request&) { return Reply(200, "picture bytes"); });
    // /hop/1 leads to the picture and /hop/n to /hop/(n-1), so asking for /hop/n costs exactly n
    // redirects. Eleven are registered to have one chain just over the limit of ten.
    for (int hop = 1; hop <= 11; ++hop) {
      const std::string next = hop == 1 ? "/pic.png" : "/hop/" + std::to_string(hop - 1);
      // `next` is captured by value because the handler runs long after this loop iteration has
      // ended.
      server.on("GET", "/hop/" + std::to_string(hop), [next](const Request&) { return redirect(next); });
    }
    server.on("GET", "/to-file", [](const Request&) { return redirect("file:///etc/hostname"); });
    server.on("GET", "/exactly-cap", [](const Request&) { return Reply(200, std::string(kMaxImageBytes, 'x')); });
    // The second chunk brings the body to one byte over the cap, so the refusal has to come from
    // counting what was read.
    server.on("GET", "/unannounced-over-cap", [](const Request&) {
      Reply r;
      r.chunks.push_back({std::string(kMaxImageBytes, 'x'), {}});
      r.chunks.push_back({"y", {}});
      return r;
    });
  }

  std::string url(const std::string& path) const { return server.base_url() + path; }

  // Held as a member so that the cleared variables last for the whole test and not just for the
  // constructor.
  std::vector<std::unique_ptr<testkit::ScopedEnv>> cleared_;
  testkit::FakeHttpServer server;
};

TEST_F(HttpFetch, FollowsTenRedirectsAndRefusesFailuresAsFetchErrors) {
  // The blanks around the URL check that a reference is trimmed before it is fetched.
  const auto got = load_image(" \t" + url("/pic.png") + " \n", 10);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(text_of(*got), "picture bytes");
  const auto ten = load_image(url("/hop/10"), 10);
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(text_of(*ten), "picture bytes");

  const testkit::HungServer hung;
  const int closed = testkit::closed_port();
  struct Case {
    std::string url;
    std::string error_start;  // after "HTTP fetch {url}: "
  };
  // An empty `error_start` marks a failure whose wording belongs to the HTTP client; such a row
  // fixes only the prefix and that some text follows it.
  const Case cases[] = {
      {url("/hop/11"), "Maximum (10) redirects followed"},
      {url("/missing.png"), "The requested URL returned error: 404"},
      {url("/to-file"), ""},  // the client's own words for a scheme it may not follow
      {"http://127.0.0.1:" + std::to_string(closed) + "/pic.png", ""},
      {"http://[::1/pic.png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto failed = load_image(c.url, 1);
    ASSERT_FALSE(failed.ok()) << text_of(failed.value());
    const std::string prefix = "HTTP fetch " + c.url + ": ";
    ASSERT_EQ(failed.error().substr(0, prefix.size()), prefix) << failed.error();
    // For rows with an empty `error_start` this is the check that counts, since the comparison
    // after it then sets two empty strings side by side.
    EXPECT_GT(failed.error().size(), prefix.size());
    EXPECT_EQ(failed.error().substr(prefix.size(), c.error_start.size()), c.error_start) << failed.error();
  }
  const auto hung_out = load_image(hung.base_url() + "/pic.png", 1);
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(hung_out.error().find("imed out"), std::string::npos) << hung_out.error();
}

TEST_F(HttpFetch, CapsTheAnnouncedLengthAndTheBytesRead) {
  const auto exact = load_image(url("/exactly-cap"), 60);
  ASSERT_TRUE(exact.ok()) << exact.error();
  // Together with the refusals below this pins the boundary: a body of exactly the cap is
  // accepted, one byte more is not.
  EXPECT_EQ(exact->size(), kMaxImageBytes);

  // Announces one byte too many and then sends nothing: refused on the headers alone, long
  // before the time limit.
  const testkit::StallingServer announcing("HTTP/1.1 200 OK\r\nContent-Length: 52428801\r\n\r\n");
  // The generous limit keeps a timeout from being mistaken for the refusal: the expected message
  // can only come from the announced length.
  const auto announced = load_image(announcing.base_url() + "/big.png", 600);
  ASSERT_FALSE(announced.ok());
  EXPECT_EQ(announced.error(), "image response too large: Content-Length 52428801 > 52428800 bytes");

  const auto unannounced = load_image(url("/unannounced-over-cap"), 60);
  ASSERT_FALSE(unannounced.ok());
  EXPECT_EQ(unannounced.error(),
            "reading HTTP body from " + url("/unannounced-over-cap") + ": body exceeds 52428800 bytes");
}

TEST_F(HttpFetch, ABodySlowerThanTheTimeLimitFailsAsABodyRead) {
  // Ten bytes are promised and three sent, so the headers arrive in time and the wait falls in the
  // body. That is why the message starts with "reading HTTP body from" and not with "HTTP fetch".
  const testkit::StallingServer slow("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  const auto got = load_image(slow.base_url() + "/slow.png", 1);
  ASSERT_FALSE(got.ok());
  const std::string prefix = "reading HTTP body from " + slow.base_url() + "/slow.png: ";
  EXPECT_EQ(got.error().substr(0, prefix.size()), prefix) << got.error();
  EXPECT_NE(got.error().find("imed out"), std::string::npos) << got.error();
}

// Each proxy stand-in answers every request with its own name, so the body tells which one
// the fetch went through.
TEST_F(HttpFetch, TakesTheFirstUsableProxyVariableInOrderWithItsExceptions) {
  // Held by pointer, so the vector can grow without moving a running server.
  std::vector<std::unique_ptr<testkit::StallingServer>> proxies;
  for (int i = 0; i < 6; ++i)
    proxies.push_back(std::make_unique<testkit::StallingServer>(answer_with_body("proxy " + std::to_string(i))));
  auto proxy_url = [&](int i) { return proxies[i]->base_url(); };
  // The .invalid domain is reserved and never resolves, so an answer for this host can only have
  // come through a proxy.
  const std::string remote = "http://images.invalid/pic.png";

  struct Case {
    const char* name;
    // Only the variables named here are set for the row; the fixture has cleared the others.
    std::vector<std::pair<const char*, std::string>> env;
    std::string target;
    std::string body;
  };
  std::vector<Case> cases;
  // Every variable from the i-th on is set: the i-th serves.
  for (int first = 0; first < 6; ++first) {
    Case c{kProxyVariables[first], {}, remote, "proxy " + std::to_string(first)};
    // With first = 2, entries 2 to 5 are set, each to its own proxy, and "proxy 2" must answer. A
    // fetch that preferred a later variable would return a different number.
    for (int i = first; i < 6; ++i) c.env.push_back({kProxyVariables[i], proxy_url(i)});
    cases.push_back(std::move(c));
  }
  // Both earlier variables hold unusable values, one no URL and one with a scheme that is not
  // accepted, so the choice falls to HTTP_PROXY, which points at proxy 4.
  cases.push_back({"a value that does not parse is passed over",
                   {{"ALL_PROXY", "not a proxy"}, {"HTTPS_PROXY", "gopher://x"}, {"HTTP_PROXY", proxy_url(4)}},
                   remote,
                   "proxy 4"});
  cases.push_back({"without a scheme, http is meant",
                   {{"https_proxy", proxy_url(3).substr(7)}},
                   remote,
                   "proxy 3"});
  // The two lists disagree on purpose: only NO_PROXY names the target's host. Had no_proxy been
  // used, the body would read "proxy 0" instead of the fixture's picture.
  cases.push_back({"NO_PROXY sends the host direct",
                   {{"ALL_PROXY", proxy_url(0)}, {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "elsewhere"}},
                   url("/pic.png"),
                   "picture bytes"});
  cases.push_back({"no_proxy when NO_PROXY is not set",
                   {{"HTTP_PROXY", proxy_url(4)}, {"no_proxy", "127.0.0.1"}},
                   url("/pic.png"),
                   "picture bytes"});
  cases.push_back({"other hosts still go through the proxy",
                   {{"HTTP_PROXY", proxy_url(4)}, {"NO_PROXY", "127.0.0.1"}},
                   remote,
                   "proxy 4"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that one row's variables are gone before the next row sets its
    // own.
    std::vector<std::unique_ptr<testkit::ScopedEnv>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<testkit::ScopedEnv>(name, value.c_str()));
    const auto got = load_image(c.target, 10);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(text_of(*got), c.body);
  }
}

}  // namespace
}  // namespace tessel::server::image_io
