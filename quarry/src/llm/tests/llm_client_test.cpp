/*
 * Drives the LLM client through its public calls and checks both what it sends and how it reports
 * each way an answer can go wrong. Most tests start a fake HTTP server on loopback, build a client
 * whose base URL points at it, call chat_json and then read back the requests the server recorded.
 * Tests of the request body alone call request_body and need no server. Failures are compared as
 * display text, so the wording of the client's errors is fixed here too.
 */
#include "quarry/llm/llm_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quarry/http/http_client.h"
#include "testkit/fake_openai.h"
#include "testkit/hung_server.h"

namespace quarry {
namespace {

using testkit::ChatAnswer;
using testkit::FakeHttpServer;

// The expected body in the request test spells this schema out again, so a change here must be
// made there as well.
const nlohmann::json kSchema = {{"type", "object"}};

// Everything but the base URL keeps its default. Several tests rely on that: the 1024 max_tokens
// in the expected body and error texts is the configuration's default.
Config config_for(const std::string& base_url) {
  Config config;
  config.llm.base_url = base_url;
  return config;
}

// The result is dereferenced unchecked because the fake server's loopback address passes the
// endpoint check without the remote permission.
LlmClient client_for(const FakeHttpServer& server, const LlmLimits& limits = {}) {
  return *LlmClient::from_config(config_for(server.base_url() + "/v1"), limits);
}

// at() throws when request i never arrived, so a missing request fails the test instead of reading
// past the end.
nlohmann::json request_json(const FakeHttpServer& server, size_t i) {
  return nlohmann::json::parse(server.requests().at(i).body);
}

TEST(LlmClientTest, RemoteEndpointsAreRefusedUnlessAllowed) {
  // The last URL's host merely begins with "localhost", so the check has to look at the whole host
  // name and not at a prefix.
  for (const char* url : {"http://192.168.1.5:1234/v1", "https://api.example.com/v1", "http://localhost.evil.example/v1"}) {
    Config config = config_for(url);
    auto refused = LlmClient::from_config(config);
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.error().display(), "llm.base_url " + std::string(url) +
                                             " is not a loopback address; sending document content there requires "
                                             "privacy.allow_remote_endpoints = true");
    // The same configuration is tried again with only this flag changed, which shows that the flag
    // alone decides.
    config.privacy.allow_remote_endpoints = true;
    EXPECT_TRUE(LlmClient::from_config(config).ok()) << url;
  }
  // Covers a bracketed IPv6 host, trailing slashes and a URL without a port.
  for (const char* url : {"http://[::1]:1234/v1", "http://localhost:1234/v1///", "http://127.0.0.1/v1"})
    EXPECT_TRUE(LlmClient::from_config(config_for(url)).ok()) << url;
}

TEST(LlmClientTest, RequestCarriesTheSchemaAndChoosesTheModel) {
  FakeHttpServer server;
  testkit::serve_chat_completions(server, [](const std::string&) { return "{\"ok\":true}"; });
  // The trailing slashes must be gone before the endpoint path is joined on: the server has to see
  // /v1/chat/completions with single slashes.
  Config config = config_for(server.base_url() + "/v1///");
  config.llm.api_key = "sk-test";
  auto client = *LlmClient::from_config(config);
  EXPECT_EQ(*client.chat_json("sys", {TextPart{"hello"}}, "thing", kSchema), nlohmann::json({{"ok", true}}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-test");
  const auto body = request_json(server, 0);
  // The whole object is compared, so an added field fails here as surely as a missing one. There
  // is no "model" key because the default configuration names no model.
  EXPECT_EQ(body, nlohmann::json::parse(R"({
    "max_tokens": 1024, "temperature": 0.1,
    "messages": [{"role": "system", "content": "sys"},
                 {"role": "user", "content": [{"type": "text", "text": "hello"}]}],
    "response_format": {"type": "json_schema",
                        "json_schema": {"name": "thing", "strict": true, "schema": {"type": "object"}}}})"));
  // Keys go out in ascending order.
  EXPECT_EQ(server.requests()[0].body.substr(0, 13), "{\"max_tokens\"");

  // The vision model is used only when a part is an image, and an image falls back to the text
  // model when no vision model is set. A vision model alone does not serve a text request: the
  // last row expects no model at all.
  struct Case {
    const char* model;
    const char* vision_model;
    bool image;
    const char* expected;  // nullptr: no "model" key
  } cases[] = {
      {"", "", true, nullptr},        {"text-m", "", true, "text-m"},      {"text-m", "vis-m", false, "text-m"},
      {"text-m", "vis-m", true, "vis-m"}, {"", "vis-m", false, nullptr},
  };
  for (const auto& c : cases) {
    // Nothing is sent in this loop, so no server has to listen at this address.
    Config cc = config_for("http://127.0.0.1:1/v1");
    cc.llm.model = c.model;
    cc.llm.vision_model = c.vision_model;
    std::vector<Part> parts{TextPart{"t"}};
    if (c.image) parts.push_back(PngBase64Part{"iVBOR"});
    const auto made = LlmClient::from_config(cc)->request_body("s", parts, "n", kSchema);
    // An unset model must leave the key out altogether; an empty string under "model" would fail
    // here.
    if (c.expected == nullptr) EXPECT_FALSE(made.contains("model")) << c.model << "/" << c.vision_model;
    else EXPECT_EQ(made["model"], c.expected) << c.model << "/" << c.vision_model << "/" << c.image;
    // The image was pushed after the text, so it is content item 1 of the user message, which
    // itself follows the system message.
    if (c.image) {
      EXPECT_EQ(made["messages"][1]["content"][1],
                nlohmann::json::parse(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR"}})"));
    }
  }
}

TEST(LlmClientTest, JsonIsFoundInFencesAndProse) {
  // The nested object guards the choice of closing brace: stopping at the first one would leave
  // {"a": {"b": 2}, which does not parse. Any JSON value counts, not just objects, as the array
  // and the bare string show.
  struct Case {
    const char* content;
    const char* expected;  // nullptr: no JSON
  } cases[] = {
      {" {\"a\": 1}\n", R"({"a":1})"},
      {"```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"```\n[1, 2]\n```", "[1,2]"},
      {"\"just text\"", "\"just text\""},
      {"Here it is: {\"a\": {\"b\": 2}} — hope that helps!", R"({"a":{"b":2}})"},
      {"```json\n{\"a\": 1}", R"({"a":1})"},  // no closing fence: the braces still hold it
      {"{\"a\": 1", nullptr},
      {"} nothing {", nullptr},
      {"```json```", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_content(c.content);
    if (c.expected == nullptr) {
      ASSERT_FALSE(parsed.ok()) << c.content;
      EXPECT_EQ(parsed.error().display(), "model did not return valid JSON: " + std::string(c.content));
    } else {
      ASSERT_TRUE(parsed.ok()) << c.content;
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.expected)) << c.content;
    }
  }
  // The quoted reply is cut at 200 characters, not bytes.
  const std::string long_reply(300, 'x');
  // The leading spaces are trimmed, then é counts as one character though it takes two bytes in
  // UTF-8, leaving room for 199 of the 300 x's. A cut at 200 bytes would keep only 198.
  EXPECT_EQ(parse_json_content("  é" + long_reply).error().display(),
            "model did not return valid JSON: é" + long_reply.substr(0, 199));
}

TEST(LlmClientTest, MalformedAnswerGetsOneRepairRequest) {
  {
    FakeHttpServer server;
    testkit::serve_chat_answers(server, testkit::chat_script({{"{\"a\": 1"}, {"```json\n{\"a\": 2}\n```"}}));
    EXPECT_EQ(*client_for(server).chat_json("s", {TextPart{"t"}}, "n", kSchema), nlohmann::json({{"a", 2}}));
    ASSERT_EQ(server.requests().size(), 2u);
    const auto messages = request_json(server, 1)["messages"];
    // System, user and repair prompt make three: the malformed answer itself is not sent back to
    // the model.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], nlohmann::json({{"role", "user"}, {"content", kRepairPrompt}}));
    EXPECT_EQ(messages[1], request_json(server, 0)["messages"][1]);
  }
  {
    FakeHttpServer server;
    // The third answer is valid JSON, so a client that asked for a second repair would succeed
    // here. The error must quote the second reply, not the first.
    testkit::serve_chat_answers(server, testkit::chat_script({{"first bad"}, {"second bad"}, {"{}"}}));
    auto failed = client_for(server).chat_json("s", {TextPart{"t"}}, "n", kSchema);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "model did not return valid JSON: second bad");
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST(LlmClientTest, FailuresAreNamedAndNeverRetried) {
  FakeHttpServer other;
  // This server is the redirect's target and would answer a POST. A 307 keeps the method, so a
  // client that followed it would leave a request here, and the last check of the test expects
  // none.
  other.on("POST", "/v1/chat/completions", [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{200, "{}"}; });
  FakeHttpServer::Reply redirect{307, ""};
  redirect.headers["Location"] = other.base_url() + "/v1/chat/completions";
  const std::string long_body(10'000, 'e');

  struct Case {
    const char* name;
    ChatAnswer answer;
    // Compared as a prefix, so a row may stop before details such as the JSON parser's own
    // message.
    std::string expected;  // after "chat request to <base> failed: " when it starts with ':'
  } cases[] = {
      {"blank", ChatAnswer(" \n\t", "length"),
       "chat endpoint returned empty content (finish_reason: length) — a reasoning model may have exhausted "
       "max_tokens while thinking ([llm] max_tokens = 1024)"},
      {"server error", ChatAnswer::reply({500, long_body}), ": HTTP 500: " + long_body.substr(0, 400)},
      {"max_tokens refused",
       ChatAnswer::reply({400, R"({"error":"max_tokens must be at most 512"})"}),
       ": the server refused max_tokens 1024 or the prompt; lower [llm] max_tokens in config.toml, or give the "
       "server a larger context: HTTP 400: {\"error\":\"max_tokens must be at most 512\"}"},
      {"context exceeded", ChatAnswer::reply({400, "the request exceeds the available context size"}),
       ": the server refused max_tokens 1024 or the prompt"},
      {"other refusal", ChatAnswer::reply({400, "unknown model"}), ": HTTP 400: unknown model"},
      {"redirect", ChatAnswer::reply(redirect), ": HTTP 307: "},
      {"not json", ChatAnswer::reply({200, "<html>"}), "chat endpoint returned non-JSON: "},
      {"no choices", ChatAnswer::reply({200, R"({"choices": []})"}), "chat endpoint returned no choices"},
      {"odd choice", ChatAnswer::reply({200, R"({"choices": [{"message": 3}]})"}),
       "chat endpoint returned empty content (finish_reason: ?) — a reasoning model may have exhausted max_tokens "
       "while thinking"},
      {"oversized", ChatAnswer::reply({200, std::string(40'000, ' ')}), ": answer larger than 32768 bytes"},
      {"slow", ChatAnswer::slow("{}", std::chrono::milliseconds(700)), ": no answer within 200 ms"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    testkit::serve_chat_answers(server, testkit::chat_script({c.answer}));
    LlmLimits limits;
    // These limits hold for every row but are chosen for two: the slow answer takes 700 ms against
    // 200, and the oversized one has 40000 bytes against 32768.
    limits.total = std::chrono::milliseconds(200);
    limits.max_reply_bytes = 32768;
    auto failed = client_for(server, limits).chat_json("s", {TextPart{"t"}}, "n", kSchema);
    ASSERT_FALSE(failed.ok()) << c.name;
    // Each row gets a fresh server, so the base URL in the message is known only inside the loop.
    const std::string expected = c.expected.starts_with(':')
                                     ? "chat request to " + server.base_url() + "/v1 failed" + c.expected
                                     : c.expected;
    EXPECT_TRUE(failed.error().display().starts_with(expected)) << c.name << ": " << failed.error().display();
    // Blank content and an unreadable envelope must not set off the repair request either; that is
    // kept for content which is there but is not JSON.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST(LlmClientTest, MaxTokensComesFromTheConfiguration) {
  Config config = config_for("http://127.0.0.1:1/v1");
  config.llm.max_tokens = 300;
  // No model is named and no request is sent; only the number placed in the body matters.
  EXPECT_EQ(LlmClient::from_config(config)->request_body("s", {TextPart{"t"}}, "n", kSchema)["max_tokens"], 300);
  config.llm.max_tokens = 0;  // nothing could be answered in no tokens
  EXPECT_EQ(LlmClient::from_config(config)->request_body("s", {TextPart{"t"}}, "n", kSchema)["max_tokens"], 1);
}

// A server that accepts and never answers costs a probe's wait, not a request's, and a request
// to it ends as soon as the caller has more urgent work.
TEST(LlmClientTest, HungServerIsFoundByTheProbeAndRequestsCanBeInterrupted) {
  testkit::HungServer hung;
  LlmLimits limits;
  // Only the probe's wait is shortened, so an error naming 300 ms shows that reach() goes by this
  // limit and not by the one for whole requests.
  limits.probe = std::chrono::milliseconds(300);
  const LlmClient to_hung = *LlmClient::from_config(config_for(hung.base_url() + "/v1"), limits);
  auto probed = to_hung.reach();
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error().display(), "no answer within 300 ms");

  // Atomic because the helper thread sets it while the request is polling it through the callback.
  std::atomic<bool> urgent{false};
  limits.interrupted = [&] { return urgent.load(); };
  const LlmClient interruptible = *LlmClient::from_config(config_for(hung.base_url() + "/v1"), limits);
  std::thread later([&] {
    // The delay gives the request time to start waiting on the server, so that a wait under way is
    // what gets interrupted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    urgent = true;
  });
  auto interrupted = interruptible.chat_json("s", {TextPart{"t"}}, "n", kSchema);
  // Joined before the assertion, since ASSERT_FALSE returns on failure and destroying a joinable
  // std::thread ends the process.
  later.join();
  ASSERT_FALSE(interrupted.ok());
  // Only the last entry of the error chain is compared, so context placed in front of it does not
  // matter.
  EXPECT_EQ(interrupted.error().chain().back(), http::kInterrupted);

  // Any HTTP answer counts, a 404 for the models list included.
  FakeHttpServer answering;
  EXPECT_TRUE(client_for(answering).reach().ok());
  EXPECT_EQ(answering.requests().at(0).path, "/v1/models");
}

}  // namespace
}  // namespace quarry
