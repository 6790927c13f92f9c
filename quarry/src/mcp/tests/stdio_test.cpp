/*
 * Drives the line transport in memory: string streams stand in for standard input and output, and
 * the tests compare the bytes written. Each input line is one message, and each reply is one line
 * that ends in a line feed. Blank lines and notifications write nothing, and a line that cannot be
 * used gets an error reply without ending the session. The server behind it is the fixture's, so
 * the tool call here reads a real, empty index.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "mcp_fixture.h"
#include "quarry/mcp/stdio_transport.h"

namespace quarry::mcp::testing {
namespace {

class StdioTest : public McpFixture {
 protected:
  // Runs the transport over the given input; gives the output and whether it ended cleanly.
  std::pair<std::string, Result<void>> run(const std::string& input) {
    // Leaves the line limit at its default; the test for overlong lines calls serve_lines itself
    // to set one. The call returns once the input is used up, so the output is complete when it is
    // read.
    std::istringstream in(input);
    std::ostringstream out;
    auto result = serve_lines(server(), in, out);
    return {out.str(), std::move(result)};
  }
};

// Nine lines go in and five replies come out. The empty line, the line of blanks and the two
// notifications (no id, null id) are silent; the ping that ends in CR LF, the broken "{", the
// batch, the unknown method and the last ping answer in input order.
TEST_F(StdioTest, OneReplyLinePerRequestLine) {
  auto [out, result] =
      run("{\"id\":1,\"method\":\"ping\"}\r\n"
          "\n"
          "   \t\n"
          "{\n"
          "{\"method\":\"ping\"}\n"
          "{\"id\":null,\"method\":\"ping\"}\n"
          "[{\"id\":9,\"method\":\"ping\"}]\n"
          "{\"id\":2,\"method\":\"nope\"}\n"
          "{\"id\":3,\"method\":\"ping\"}");  // the last line needs no line feed
  ASSERT_TRUE(result.ok()) << result.error().display();
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Stops the test here on a wrong count, as the indexing below would otherwise run past the end.
  ASSERT_EQ(got.size(), 5u) << out;
  EXPECT_EQ(got[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(got[1].starts_with(R"({"error":{"code":-32700,"message":"parse error: )")) << got[1];
  EXPECT_TRUE(got[1].ends_with(R"(,"id":null,"jsonrpc":"2.0"})")) << got[1];
  EXPECT_TRUE(got[2].starts_with(R"({"error":{"code":-32600,"message":"batches are not supported)")) << got[2];
  EXPECT_EQ(got[3], R"({"error":{"code":-32601,"message":"method not found: nope"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(got[4], R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(out.ends_with("\n"));
}

TEST_F(StdioTest, OverlongLinesAreRefusedAndSkipped) {
  const std::string ping = R"({"id":1,"method":"ping"})";  // 24 bytes
  // A limit of 24 shows that a line of exactly the limit is taken; 25 is the length with its line
  // feed and must behave the same.
  for (size_t limit : {ping.size(), ping.size() + 1}) {
    // The middle line is 133 bytes. It gets one error with a null id, since its id 2 is not read,
    // and the rest of it must be skipped up to its line feed, or the leftover would be answered as
    // further lines. The final ping, again exactly at the smaller limit, shows that reading
    // resumes in the right place.
    std::istringstream in(ping + "\n{\"id\":2,\"method\":\"ping\",\"pad\":\"" + std::string(100, 'x') + "\"}\n" + ping);
    std::ostringstream out;
    ASSERT_TRUE(serve_lines(server(), in, out, limit).ok());
    EXPECT_EQ(out.str(), R"({"id":1,"jsonrpc":"2.0","result":{}})"
                         "\n"
                         R"({"error":{"code":-32600,"message":"message too large: a line may hold at most )" +
                             std::to_string(limit) + R"( bytes"},"id":null,"jsonrpc":"2.0"})"
                         "\n"
                         R"({"id":1,"jsonrpc":"2.0","result":{}})"
                         "\n")
        << limit;
  }
}

TEST_F(StdioTest, EmptyInputEndsQuietly) {
  auto [out, result] = run("");
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(out, "");
}

TEST_F(StdioTest, ALineThatIsNotUtf8GetsAParseErrorAndTheSessionGoesOn) {
  // The byte 0xFF cannot occur in UTF-8. It sits between two good requests to show that the stream
  // stays in step after it.
  auto [out, result] = run("{\"id\":1,\"method\":\"ping\"}\n\"\xff\"\n{\"id\":2,\"method\":\"ping\"}\n");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32700,\"message\":\"parse error: stream did not contain valid UTF-8\"},\"id\":null,"
            "\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(StdioTest, ToolCallsAnswerOnTheirLine) {
  auto [out, result] =
      run(R"({"id":"t","method":"tools/call","params":{"name":"sync_status","arguments":{}}})"
          "\n");
  ASSERT_TRUE(result.ok());
  // Inside the raw strings `\n` is a backslash and an n, the JSON escape, so a tool text of
  // several lines still takes one output line. Only the last "\n" is a real line feed.
  EXPECT_EQ(out, R"({"id":"t","jsonrpc":"2.0","result":{"content":[{"text":"Index status\nlast scan: never\n)"
                 R"(chunks: 0, embedded: 0\n","type":"text"}],"isError":false}})"
                 "\n");
}

}  // namespace
}  // namespace quarry::mcp::testing
