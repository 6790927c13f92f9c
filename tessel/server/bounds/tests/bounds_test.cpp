/*
 * Checks the limits, the max_tokens cap and the request id through their public functions. One
 * table drives all the limit checks: each row is tried at its limit, which must pass silently, and
 * one past it, where the error, the HTTP reply and the single log entry are compared in full. The
 * other two tests use direct calls with edge values.
 */
#include "tessel/server/bounds/bounds.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "testkit/result_checks.h"

namespace tessel::server {
namespace {

// One row of the limit table. at_limit and max differ where a check converts its input: 22369622
// base64 characters are measured as 16777216 bytes.
struct LimitCase {
  const char* field;
  // The lambdas give all checks one signature; those that take an index get a fixed 3, which the
  // log assertions look for later.
  std::function<BoundResult(size_t)> check;
  size_t at_limit;  // the measured input that lands exactly on the limit
  size_t max;
  size_t got_past;  // the measured value one step past it
  const char* message;
  const char* index_field;  // nullptr: none
};

TEST(Bounds, EachLimitPassesAtItsValueAndFailsOnePast) {
  const LimitCase cases[] = {
      {"messages", [](size_t n) { return check_messages(n); }, 4096, 4096, 4097,
       "input too large: field `messages` has 4097 items, max is 4096", nullptr},
      {"tools", [](size_t n) { return check_tools(n); }, 128, 128, 129,
       "input too large: field `tools` has 129 items, max is 128", nullptr},
      {"tool_calls", [](size_t n) { return check_tool_calls(n, 3); }, 256, 256, 257,
       "input too large: field `tool_calls` has 257 items, max is 256", "msg_idx"},
      {"content_parts", [](size_t n) { return check_content_parts(n, 3); }, 1024, 1024, 1025,
       "input too large: field `content_parts` has 1025 items, max is 1024", "msg_idx"},
      {"images", [](size_t n) { return check_images(n); }, 64, 64, 65,
       "input too large: field `images` has 65 items, max is 64", nullptr},
      // 22369622 base64 characters decode to 16777216 bytes (x 3 / 4); one more to 16777217.
      {"input_audio", [](size_t n) { return check_input_audio_bytes(n, 3); }, 22369622, 16777216, 16777217,
       "input too large: field `input_audio` has 16777217 bytes, max is 16777216", "part_idx"},
      // 3145730 text bytes estimate 1048576 tokens; 3145731 estimate 1048577.
      {"total_input_tokens_estimate", [](size_t n) { return check_total_input_tokens_estimate(n); }, 3145730, 1048576,
       1048577, "input too large: field `total_input_tokens_estimate` has 1048577, max is 1048576",
       "total_text_bytes"},
  };
  for (const auto& c : cases) {
    // A new capture for each row, made before the first call, so that the event counts below
    // concern this row alone.
    common::LogCapture capture;
    EXPECT_TRUE(c.check(c.at_limit).ok()) << c.field;
    EXPECT_TRUE(capture.events().empty());
    // One more unit of input must move the measured value by exactly one. For audio, 22369623
    // characters are 5592405 full groups and 3 left over: 16777215 + 9 / 4 = 16777217.
    auto failed = c.check(c.at_limit + 1);
    // Has to be an ASSERT, because the error is read next and exists only on failure. It also ends
    // the test, so later rows do not run.
    ASSERT_FALSE(failed.ok()) << c.field;
    const BoundError& e = failed.error();
    EXPECT_EQ(e.field, c.field);
    EXPECT_EQ(e.got, c.got_past);
    EXPECT_EQ(e.max, c.max);
    EXPECT_EQ(e.message(), c.message);
    // Compares the whole text, so the order of the members and the lack of spaces between them are
    // part of what is tested.
    EXPECT_EQ(e.body(), std::string(R"({"error":{"code":"input_too_large","message":")") + c.message +
                            R"(","field":")" + c.field + R"(","max":)" + std::to_string(c.max) + "}}");

    common::http::Response response = e.response();
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, e.body());

    auto events = capture.find("bounded-input limit exceeded");
    // Guards the access to the first event below, and shows that one refusal logs exactly once.
    ASSERT_EQ(events.size(), 1u) << c.field;
    const auto& event = events[0];
    EXPECT_EQ(event.level, common::LogLevel::Error);
    EXPECT_EQ(event.target, "tessel::server::bounds");
    std::vector<std::string> names;
    for (const auto& f : event.fields) names.push_back(f.name);
    // The order in which the check adds its fields; an index, when there is one, comes last.
    std::vector<std::string> expected = {"got", "max", "field"};
    if (c.index_field) expected.push_back(c.index_field);
    EXPECT_EQ(names, expected) << c.field;
    EXPECT_EQ(*event.field("got"), std::to_string(c.got_past));
    // total_text_bytes holds the measured input itself and not the fixed index 3, so only its name
    // is checked.
    if (c.index_field && std::string(c.index_field) != "total_text_bytes") {
      EXPECT_EQ(*event.field(c.index_field), "3");
    }
  }
}

TEST(Bounds, MaxTokensCapRefusesWithoutClamping) {
  EXPECT_EQ(enforce_max_tokens_cap(256, 256).value(), 256u);
  ASSERT_ERROR_AND_MOVE(failure1, enforce_max_tokens_cap(512, 256));
  EXPECT_EQ(failure1, "max_tokens 512 exceeds server cap 256");
  // The largest 32-bit value is allowed when the cap is just as large, since only a request above
  // the cap is refused.
  EXPECT_EQ(enforce_max_tokens_cap(4294967295u, 4294967295u).value(), 4294967295u);
}

TEST(Bounds, RequestIdComesFromTheHeaderOrIsGenerated) {
  // Matches "req-" and 32 lower-case hex digits, 36 characters in all.
  auto generated = [](const std::string& id) {
    if (id.size() != 36 || id.rfind("req-", 0) != 0) return false;
    for (char c : id.substr(4))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // In a version 4 UUID without dashes, digit 12 is the version, 4, and digit 16 holds the
    // variant, which is one of 8, 9, a or b.
    return id[4 + 12] == '4' && std::string("89ab").find(id[4 + 16]) != std::string::npos;
  };
  EXPECT_EQ(resolve_request_id("abc-123"), "abc-123");
  EXPECT_EQ(resolve_request_id("  a\tb  "), "ab");
  std::string long_id(300, 'x');
  // The different first character shows that the cut keeps the start of a long header and drops
  // its end.
  long_id[0] = 'y';
  EXPECT_EQ(resolve_request_id(long_id), "y" + std::string(127, 'x'));
  // TABs do not count towards the 128 kept characters.
  EXPECT_EQ(resolve_request_id(std::string(10, '\t') + std::string(200, 'z')), std::string(128, 'z'));
  // Inputs that leave no usable id: no header, only blanks, empty text, bytes outside ASCII, and a
  // line break.
  for (std::optional<std::string_view> header :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"   \t "},
        std::optional<std::string_view>{""}, std::optional<std::string_view>{"caf\xc3\xa9"},
        std::optional<std::string_view>{"a\nb"}}) {
    EXPECT_TRUE(generated(resolve_request_id(header))) << (header ? *header : "(none)");
  }
  EXPECT_NE(resolve_request_id(std::nullopt), resolve_request_id(std::nullopt));
}

}  // namespace
}  // namespace tessel::server
