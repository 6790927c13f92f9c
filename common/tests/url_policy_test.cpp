/*
 * Checks which base URLs yield a policy and which later fetches that policy then lets through.
 * for_base either returns a policy or an error, and check is asked about each URL against the base
 * that built the policy. The error texts are compared in full, so rewording a message in the
 * policy breaks these tests.
 */
#include "common/url_policy.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(UrlPolicy, TheBaseMustUseHttpsUnlessItIsALoopbackServer) {
  EXPECT_EQ(UrlPolicy::for_base("http://example.com/x").error(), "the model hub URL http://example.com/x must use https");
  EXPECT_EQ(UrlPolicy::for_base("not a url").error(), "the model hub URL not a url is not a valid URL");
  // A loopback host lifts the https rule for http only, so another scheme is refused even at
  // 127.0.0.1.
  EXPECT_EQ(UrlPolicy::for_base("ftp://127.0.0.1/x").error(), "the model hub URL ftp://127.0.0.1/x must use https");
  for (const char* base : {"https://huggingface.co", "HTTPS://hub.example:8443/", "http://127.0.0.1:5000/hub",
                           "http://127.9.0.1:5000", "http://localhost:5000", "http://LocalHost", "http://[::1]:5000"}) {
    EXPECT_TRUE(UrlPolicy::for_base(base).ok()) << base;
  }
}

// Plain http stays within the loopback base's own origin; https is fine anywhere, so a hub's
// redirect to its content servers passes and a redirect to plain http does not.
TEST(UrlPolicy, EachHopIsChecked) {
  const auto local = UrlPolicy::for_base("http://127.0.0.1:5000/hub").value();
  const auto remote = UrlPolicy::for_base("https://hub.example").value();
  struct Case {
    // A reference, so local and remote must be declared before the table and outlive it.
    const UrlPolicy& policy;
    std::string url;
    bool allowed;
  } cases[] = {
      {local, "http://127.0.0.1:5000/other", true},
      {local, "HTTP://127.0.0.1:5000/other", true},
      {local, "https://cdn.example.com/file", true},
      {local, "http://127.0.0.1:5001/other", false},
      {local, "http://localhost:5000/other", false},
      {local, "http://cdn.example.com/file", false},
      {remote, "https://cdn.example.com/file", true},
      {remote, "http://hub.example/file", false},
      {remote, "http://127.0.0.1:5000/file", false},
      {remote, "file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy.check(c.url).ok(), c.allowed) << c.url;
  EXPECT_EQ(remote.check("http://hub.example/file").error(),
            "refusing to fetch http://hub.example/file: only https is allowed");
  // A URL that can't be parsed gets its own message, apart from the refusal of a well-formed http
  // one.
  EXPECT_EQ(remote.check("::").error(), "not a valid URL: ::");
  // The default port is the same origin as the port spelled out.
  EXPECT_TRUE(UrlPolicy::for_base("http://127.0.0.1/hub").value().check("http://127.0.0.1:80/x").ok());
}

TEST(UrlPolicy, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "localhost", "LOCALHOST"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "10.0.0.1", "::2", "localhost.example", "", "example.com"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
}  // namespace common
