/*
 * Pins down which URLs count as local, the question that decides whether document text may be sent
 * without the privacy setting. One table pairs each URL with the expected answer.
 */
#include <gtest/gtest.h>

#include "quarry/embed/embedder.h"

namespace quarry {
namespace {

// Whatever precedes the last "@" is user information, but an "@" after "#", "?" or a backslash
// does not move the host. Unusual spellings such as 127.1, 0177.0.0.1 or a percent-encoded letter
// are refused rather than interpreted, and so is text trailing the port or bracket.
TEST(LoopbackTest, OnlyLoopbackHostsPass) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:1234/v1", true},
      {"http://127.0.0.1", true},
      {"https://127.255.3.9:8443/x", true},
      {"http://localhost:8080/v1/", true},
      {"http://[::1]:11434/v1", true},
      {"http://[::1]/v1", true},
      {"localhost:8080/v1", true},  // no "//": read as a whole
      {"http://127.0.0.2:80/v1", true},
      {"http://LOCALHOST/v1", false},
      {"http://0.0.0.0:1234/v1", false},
      {"http://example.com/v1", false},
      {"http://user@localhost/v1", true},  // user information is not the host
      {"http://localhost:x@evil.example/v1", false},
      {"http://[::1]@evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://a@b@evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://evil.example#@127.0.0.1/", false},
      {"http://evil.example?@127.0.0.1/", false},
      {"http://evil.example\\@127.0.0.1/", false},
      {"http://127.0.0.1:80evil/", false},
      {"http://[::1]evil/", false},
      {"http://[::2]/", false},
      {"http://0177.0.0.1/", false},
      {"http://127.1/", false},
      {"http://%6cocalhost/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

}  // namespace
}  // namespace quarry
