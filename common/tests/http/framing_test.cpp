/*
 * Checks how a request head is delimited and how its headers decide the length of the body.
 * find_head_end locates the blank line even when it is split between reads, and parse_framing
 * yields a body kind or refuses the head. Whatever could be read in two ways is refused, because a
 * wrong body end would turn leftover bytes into the next request.
 */
#include "framing.h"

#include <gtest/gtest.h>

#include <string>

namespace common::http {
namespace {

// Each header passed in must carry its own CRLF; the one added here is the blank line that ends
// the head.
std::optional<Framing> framing_of(const std::string& headers) {
  std::string head = "POST / HTTP/1.1\r\n" + headers + "\r\n";
  return parse_framing(head);
}

TEST(Framing, HeadEndIsFoundAcrossReads) {
  std::string buffer = "GET / HTTP/1.1\r\nHost: x\r\n\r";
  EXPECT_FALSE(find_head_end(buffer).has_value());
  // The first read stops one byte short of the blank line. The terminator therefore begins before
  // scanned, and the resumed search has to step back to see it. The result points just past it, at
  // "rest".
  size_t scanned = buffer.size();
  buffer += "\nrest";
  EXPECT_EQ(find_head_end(buffer, scanned), buffer.size() - 4);
}

TEST(Framing, BodyKindsAndTheirAmbiguities) {
  struct Case {
    std::string headers;
    std::optional<Framing::Body> body;  // nullopt: refused
    size_t length = 0;
  };
  // Equal repeated lengths are accepted and differing ones refused. The twenty nines exceed 64
  // bits, so they are refused rather than wrapped.
  const Case cases[] = {
      {"Host: x\r\n", Framing::Body::None},
      {"Content-Length: 12\r\n", Framing::Body::Length, 12},
      {"content-length:  7 \r\n", Framing::Body::Length, 7},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", Framing::Body::Length, 5},
      {"Transfer-Encoding: Chunked\r\n", Framing::Body::Chunked},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", std::nullopt},
      {"Content-Length: -1\r\n", std::nullopt},
      {"Content-Length: 1e3\r\n", std::nullopt},
      {"Content-Length: \r\n", std::nullopt},
      {"Content-Length: 99999999999999999999\r\n", std::nullopt},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"Transfer-Encoding: gzip, chunked\r\n", std::nullopt},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"Content-Length : 5\r\n", std::nullopt},
      {"X-A: 1\r\n folded\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = framing_of(c.headers);
    ASSERT_EQ(f.has_value(), c.body.has_value()) << c.headers;
    // A refused head has no framing to inspect, and the assertion above has already confirmed that
    // refusal was expected.
    if (!f) continue;
    EXPECT_EQ(f->body, *c.body) << c.headers;
    EXPECT_EQ(f->content_length, c.length) << c.headers;
  }
  auto expect = framing_of("Expect: 100-continue\r\nContent-Length: 3\r\n");
  ASSERT_TRUE(expect);
  EXPECT_TRUE(expect->expect_continue);
}

}  // namespace
}  // namespace common::http
