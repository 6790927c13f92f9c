/*
 * Checks how a request body becomes a chat request or a rejection, using the real chat parser. The
 * tests cover the content-type rules, the exact status and text of each failure, the path through
 * an HTTP request, and what reaches the log at each level. Log events are collected by a
 * LogCapture that must exist before the call it observes. The minimum log level is shared by the
 * whole process, so the test that changes it restores it afterwards.
 */
#include "tessel/server/logged_json/logged_json.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/server/openai/request.h"
#include "testkit/result_checks.h"

namespace tessel::server {
namespace {

using openai::ChatCompletionsRequest;
using Extract = LoggedJson<ChatCompletionsRequest>;

// Goes through the overload that takes the already separated parts of a request, so no HTTP
// request is needed and the error is the plain rejection.
common::Result<Extract, JsonRejection> extract(std::optional<std::string_view> content_type, std::string_view body,
                                               std::string_view path = "/v1/chat/completions") {
  return Extract::from_request(JsonRequest{path, content_type, body}, &openai::read_chat_request);
}

// Restores the process-wide log level a test changes.
struct LogLevelGuard {
  // The level is saved when the guard is created and put back by its destructor, which also runs
  // when a failed ASSERT leaves the test early.
  common::LogLevel saved = common::min_log_level();
  ~LogLevelGuard() { common::set_min_log_level(saved); }
};

TEST(LoggedJson, ContentTypeTests) {
  struct Case {
    std::optional<std::string_view> value;
    bool own;
    bool media;
  };
  // The rows with false and true differ from accepted ones only in letter case, which the strict
  // test minds and the wider one ignores. "application/json\x7f" fails both because DEL is not
  // header text, and "application/json-seq" because "-seq" is no "+json" suffix.
  const Case cases[] = {
      {"application/json", true, true},
      {"application/json; charset=utf-8", true, true},
      {"  application/json  ", true, true},
      {"application/vnd.api+json", true, true},
      {"application/+json", true, true},
      {"Application/JSON", false, true},
      {"application/problem+JSON; q=1", false, true},
      {"text/json", false, false},
      {"application/jsonp", false, false},
      {"application/json-seq", false, false},
      {"application/json\x7f", false, false},
      {"", false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    std::string shown(c.value.value_or("(none)"));
    EXPECT_EQ(is_json_content_type(c.value), c.own) << shown;
    EXPECT_EQ(is_json_media_type(c.value), c.media) << shown;
  }
}

TEST(LoggedJson, AnswersEachFailureWithItsStatusAndText) {
  common::LogCapture capture;
  auto ok = extract("application/json", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->value.messages.at(0).role, "user");

  struct Case {
    std::optional<std::string_view> content_type;
    std::string_view body;
    int status;
    std::string text;
    bool logged;
  };
  // Columns count from 1 and point at the character where reading stopped. In the third row 41 is
  // the brace closing the message without a role; in the fourth, 33 is the last character of the
  // cut-off body; in the fifth, 29 is the second opening brace. The last row is rejected like the
  // others but not logged, since its content type is in capitals.
  const Case cases[] = {
      {std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`", false},
      {"application/json-seq", "{}", 415, "Expected request with `Content-Type: application/json`", false},
      {"application/json", R"({"model":"m","messages":[{"content":"hi"}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[0]: missing field `role` at line 1 column 41",
       true},
      {"application/json", R"({"model":"m","messages":[{"role":)", 400,
       "Failed to parse the request body as JSON: messages[0].role: EOF while parsing a value at line 1 column 33", true},
      {"application/json", R"({"model":"m","messages":[]} {})", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 29", true},
      {"APPLICATION/JSON", R"({"model":)", 400,
       "Failed to parse the request body as JSON: model: EOF while parsing a value at line 1 column 9", false},
  };
  for (const auto& c : cases) {
    // One capture serves all rows and keeps earlier events, so each row compares the count before
    // and after its own call.
    size_t before = capture.find("JSON deserialisation rejected").size();
    auto r = extract(c.content_type, c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
    EXPECT_EQ(capture.find("JSON deserialisation rejected").size() > before, c.logged) << c.body;
  }
}

TEST(LoggedJson, HttpRequestsAndAnswers) {
  common::LogCapture quiet;
  common::http::Request request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  // The odd letter case shows that the header is found whatever the case of its name.
  request.headers = {{"content-TYPE", "application/json"}};
  request.body = R"({"model":"m","messages":[]})";
  auto ok = Extract::from_request(request, &openai::read_chat_request);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->value.model, "m");

  // Valid JSON without the required messages gives 422, not 400. Column 13 is the closing brace,
  // where the missing field is noticed.
  request.body = R"({"model":"m"})";
  auto refused = Extract::from_request(request, &openai::read_chat_request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 422);
  EXPECT_EQ(refused.error().content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(refused.error().body,
            "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 column 13");

  // A body past the server's limit: 413 once the content type has passed.
  request.body_status = common::http::BodyStatus::TooLarge;
  // The body still lacks its messages, so a 413 here instead of a 422 shows that the body's status
  // is checked before any parsing.
  auto too_large = Extract::from_request(request, &openai::read_chat_request);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().status, 413);
  EXPECT_EQ(too_large.error().body, "Failed to buffer the request body: length limit exceeded");

  // The body is still marked as too large, yet the answer becomes 415: the content type is checked
  // first.
  request.headers.clear();
  ASSERT_ERROR_AND_MOVE(failure1, Extract::from_request(request, &openai::read_chat_request));
  EXPECT_EQ(failure1.status, 415);
}

TEST(LoggedJson, WarningNamesTheRouteAndLengthAndOnlyDebugShowsTheBody) {
  LogLevelGuard guard;
  // The number 5 where a string is expected causes the rejection. The long run of "p" stands for
  // user text and is easy to search for in the log fields.
  std::string body = "{\"model\": 5, \"secret\": \"" + std::string(10000, 'p') + "\"}";

  common::set_min_log_level(common::LogLevel::Info);
  {
    common::LogCapture capture;
    // The empty path is deliberate: the warning must name the route as "/".
    ASSERT_FALSE(extract("application/json", body, "").ok());
    auto events = capture.find("JSON deserialisation rejected");
    ASSERT_EQ(events.size(), 1u);
    const auto& warn = events[0];
    EXPECT_EQ(warn.level, common::LogLevel::Warn);
    EXPECT_EQ(warn.target, "tessel_server::logged_json");
    EXPECT_EQ(*warn.field("route"), "/");
    EXPECT_EQ(*warn.field("error"),
              "Failed to deserialize the JSON body into the target type: model: invalid type: integer `5`, expected a "
              "string at line 1 column 11");
    EXPECT_EQ(*warn.field("body_bytes"), std::to_string(body.size()));
    // A null pointer means the event has no such field.
    EXPECT_EQ(warn.field("body_snippet"), nullptr);
    // Looks through all fields, so user text would be noticed in any of them, the error message
    // included.
    for (const auto& f : warn.fields) EXPECT_EQ(f.value.find("ppp"), std::string::npos) << f.name;
  }

  common::set_min_log_level(common::LogLevel::Debug);
  common::LogCapture capture;
  ASSERT_FALSE(extract("application/json", body).ok());
  auto debug = capture.find("JSON deserialisation rejected body");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, common::LogLevel::Debug);
  EXPECT_EQ(*debug[0].field("route"), "/v1/chat/completions");
  // The body is over 10000 bytes long, and the snippet stops after exactly 2048 of them.
  EXPECT_EQ(*debug[0].field("body_snippet"), body.substr(0, 2048));

  // A short body is shown whole; a cut inside a two-byte character ends in U+FFFD.
  ASSERT_FALSE(extract("application/json", R"({"model": 1})").ok());
  // The opening {"model":" takes 10 bytes, and with 2037 letters that makes 2047. The first byte
  // of the two-byte character is then the last one kept, at index 2047, and its second byte is cut
  // off.
  std::string cut = "{\"model\":\"" + std::string(2037, 'a') + "\xc3\xa9\"}";
  ASSERT_EQ(cut.size() > 2048 && static_cast<unsigned char>(cut[2047]) == 0xc3, true);
  ASSERT_FALSE(extract("application/json", cut).ok());
  debug = capture.find("JSON deserialisation rejected body");
  // One event comes from the long body above and two from the short and the cut one, in the order
  // of the calls.
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(*debug[1].field("body_snippet"), R"({"model": 1})");
  const std::string& snippet = *debug[2].field("body_snippet");
  // The lone first byte is replaced by U+FFFD, which takes three bytes, so the snippet ends up two
  // bytes longer than the 2048 taken from the body.
  EXPECT_EQ(snippet, cut.substr(0, 2047) + "\xef\xbf\xbd");
}

}  // namespace
}  // namespace tessel::server
