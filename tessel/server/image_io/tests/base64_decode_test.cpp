// The lenient base64 reader: what it skips, what it refuses and how it names the refused byte.

#include <gtest/gtest.h>

#include <string>

#include "tessel/server/image_io/image_io.h"

namespace tessel::server::image_io {
namespace {

// Built from the iterator range, so bytes that are zero stay in the text instead of ending it.
std::string text_of(const ImageBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64Decode, DecodesLenientlyAndNamesTheFirstBadByte) {
  struct Case {
    std::string input;
    std::string decoded;  // empty: fails with `error`
    std::string error;
  };
  // "QQ" shows the bit arithmetic: Q is 16, so the twelve bits are 010000 010000; the first eight
  // make 0x41, "A", and the four left over are dropped. A lone "Q" carries six bits, less than one
  // byte, and so counts as empty. The rows with "=" in odd places show that padding is skipped
  // wherever it stands.
  const Case cases[] = {
      {"QU JD\n", "ABC", ""},
      {"QQ", "A", ""},
      {"QQ==", "A", ""},
      {"Q=Q=", "A", ""},
      {"=Q\tQ\r\n\f", "A", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"aGVsbG8gd29ybGQ=", "hello world", ""},
      {"Q", "", "empty base64 payload"},
      {"", "", "empty base64 payload"},
      {" \n== ", "", "empty base64 payload"},
      {"QU-JD", "", "invalid base64 char '-'"},
      {"QUJD_", "", "invalid base64 char '_'"},
      {"QU:", "", "invalid base64 char ':'"},
      {"QU\vJD", "", "invalid base64 char '\\u{b}'"},
      {std::string("QU\0", 3), "", "invalid base64 char '\\0'"},
      {"QU'", "", "invalid base64 char '\\''"},
      {"QU\\", "", "invalid base64 char '\\\\'"},
      {"QU\xe9", "", "invalid base64 char '\xc3\xa9'"},      // the byte as U+00E9
      {"QU\xff", "", "invalid base64 char '\xc3\xbf'"},      // U+00FF
      {"QU\x85", "", "invalid base64 char '\\u{85}'"},       // a C1 control does not show
      {"QU\xa0", "", "invalid base64 char '\\u{a0}'"},       // nor the no-break space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = base64_decode(c.input);
    if (c.decoded.empty()) {
      ASSERT_FALSE(got.ok()) << text_of(got.value());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(text_of(*got), c.decoded);
    }
  }
}

TEST(Base64Decode, RoundTripsEveryByteValue) {
  std::string all;
  // The counter is an int because a byte could never reach 256 and end the loop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // 256 bytes make 85 full groups and one last group of a single byte, so the padded ending is
  // covered too.
  for (size_t i = 0; i < all.size(); i += 3) {
    uint32_t group = 0;
    size_t n = std::min<size_t>(3, all.size() - i);
    // Absent bytes enter as zeros, which keeps the group 24 bits wide and the shifts below valid
    // for a short group.
    for (size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? static_cast<uint8_t>(all[i + k]) : 0);
    // n bytes need n + 1 characters: the last group has n = 1 and becomes two characters followed
    // by "==".
    for (size_t k = 0; k < 4; ++k) encoded += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    // 57 bytes encode to 76 characters, and the group starting at offset 54 is the one that
    // completes such a line.
    if (i % 57 == 54) encoded += "\r\n";  // line-wrapped, as mail and PEM tools write it
  }
  const auto got = base64_decode(encoded);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(text_of(*got), all);
}

}  // namespace
}  // namespace tessel::server::image_io
