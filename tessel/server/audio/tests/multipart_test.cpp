/*
 * Checks the two steps that open a multipart upload: finding the boundary in the content type and
 * splitting the body at it. Both answer with an empty optional when the input is not usable, and
 * the tests pin where that line runs. The bodies are written out byte by byte, because line ends
 * and delimiters are what is being tested.
 */
#include <gtest/gtest.h>

#include "tessel/server/audio/multipart.h"

namespace tessel::server::audio {
namespace {

TEST(FormBoundary, OnlyMultipartFormsWithAValidBoundary) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  // The media type is matched in any case, other parameters may come first, and a quoted boundary
  // may hold spaces and semicolons. The length limit is 70 characters: 71 are refused here, and 70
  // pass below.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=x", "x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(form_boundary(c.content_type), c.boundary) << c.content_type;
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=" + std::string(70, 'b')), std::string(70, 'b'));
}

TEST(ParseFormParts, PartsInOrderWithTheirNames) {
  using namespace std::string_literals;
  // The file's bytes hold a NUL and a line that starts like a delimiter.
  const std::string file_bytes = "RIFF\r\n--not the boundary\x00\xff"s;
  // The file's content must come through unchanged, although it holds a line starting with two
  // dashes. The text before the first delimiter and after the last one is dropped, and header
  // names match in any case.
  const std::string body =
      "preamble\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n"s + file_bytes + "\r\n"
      "--XB\r\ncontent-disposition: form-data; name=model\r\n\r\nwhisper\r\n"
      "--XB\r\nX-Other: 1\r\n\r\n\r\n"
      "--XB--\r\nepilogue";
  const auto parts = parse_form_parts(body, "XB");
  ASSERT_TRUE(parts.has_value());
  // Stops the test on a wrong count, since the lines below index three parts.
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "file");
  // The escaped quotes in the header come back as plain ones.
  EXPECT_EQ((*parts)[0].filename, "a \"b\".wav");
  EXPECT_EQ((*parts)[0].content, file_bytes);
  EXPECT_EQ((*parts)[1].name, "model");
  EXPECT_EQ((*parts)[1].content, "whisper");
  // A part without a Content-Disposition header is kept, but has no name.
  EXPECT_EQ((*parts)[2].name, std::nullopt);
  EXPECT_EQ((*parts)[2].content, "");
}

TEST(ParseFormParts, BrokenFramingIsRefused) {
  const char* bodies[] = {
      "",
      "no delimiter at all",
      "--XB\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue",          // cut off
      "--XB\r\nContent-Disposition: form-data; name=a\r\nvalue\r\n--XB--",   // no header end
      "--XB\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XBjunk",  // neither end nor line
  };
  for (const char* body : bodies) EXPECT_FALSE(parse_form_parts(body, "XB").has_value()) << body;
  // A closing delimiter alone is a valid form with no parts, unlike the empty body above.
  EXPECT_EQ(parse_form_parts("--XB--", "XB")->size(), 0u);
}

}  // namespace
}  // namespace tessel::server::audio
