// The client's request, its health probe, error answers, and the model-activity bracket on
// every way a call can end.

#include "halyard/agent/inference_client/inference_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "stream_fixture.h"
#include "testkit/hung_server.h"
#include "testkit/ports.h"

namespace halyard {
namespace {

using nlohmann::json;
using Server = testkit::FakeStreamingChatServer;

class InferenceClientTest : public StreamFixture, public ::testing::Test {};

TEST_F(InferenceClientTest, AnUnusableAddressFailsConstruction) {
  // The second address has no scheme and the third has one that is not HTTP. The error repeats the
  // address as it was given, so a wrong setting can be recognised from the message alone.
  for (const char* bad : {"", "127.0.0.1:7659/v1", "unix:/tmp/sock"}) {
    auto made = InferenceClient::make(bad, "m", activity_);
    ASSERT_FALSE(made.ok()) << bad;
    EXPECT_EQ(made.error(), AgentError::config(std::string("bad inference url: ") + bad));
  }
  AppConfig config;
  config.inferenceURL = server_.baseURL();
  config.model = "qwen3-4b";
  auto made = InferenceClient::make(config, activity_);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->model(), "qwen3-4b");
}

// Sampling and thinking are left to the served model's files unless a request asks for thinking.
TEST_F(InferenceClientTest, TheRequestLeavesSamplingToTheModelAndCarriesToolsOnlyWhenThereAreSome) {
  // One answer is scripted but the loop below makes four calls, so the test relies on the server
  // giving that answer again.
  server_.script({Answer::events({Server::content("ok")})});
  const std::vector<json> tools = {{{"type", "function"}, {"function", {{"name", "search_web"}}}}};
  // With or without a trailing slash, the address must lead to the same path; a plain
  // concatenation would ask for "/v1//chat/completions". Requests 0 and 2 carry no tools, 1 and 3
  // do.
  for (const std::string& base : {server_.baseURL(), server_.baseURL() + "/"}) {
    auto c = InferenceClient::make(base, "qwen3-tiny", activity_);
    ASSERT_TRUE(stream(*c).result.ok());
    ASSERT_TRUE(stream(*c, nullptr, tools).result.ok());
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
  // The whole body is compared, so one extra key, such as a temperature or an empty tools list,
  // fails the test. The "hi" and the 64 come from the fixture's stream().
  const json plain = json::parse(requests[0].body);
  EXPECT_EQ(plain, (json{{"model", "qwen3-tiny"},
                         {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                         {"stream", true},
                         {"max_tokens", 64}}));
  // A false is written out, while the plain body above has no such key at all: not asking about
  // thinking and asking for none are different requests.
  EXPECT_EQ(client().requestBody({}, {}, 1, false)["enable_thinking"], false);
  const json withTools = json::parse(requests[1].body);
  EXPECT_EQ(withTools["tools"], json(tools));
  // Exactly one key more, five against four: tools must not bring a companion setting with them.
  EXPECT_EQ(withTools.size(), plain.size() + 1);
}

TEST_F(InferenceClientTest, HealthIsA200FromTheModelList) {
  auto c = client();
  EXPECT_TRUE(c.isHealthy());
  EXPECT_EQ(server_.requests().back().path, "/v1/models");
  // 204 is a success code in HTTP but still counts as unhealthy, because only a 200 will do.
  for (int status : {204, 500, 404}) {
    server_.modelsStatus(status);
    EXPECT_FALSE(c.isHealthy()) << status;
  }
  auto refused = InferenceClient::make("http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/v1", "m", activity_);
  EXPECT_FALSE(refused->isHealthy());
  testkit::HungServer hung;  // answers nothing: the probe gives up after its 3 s
  EXPECT_FALSE(InferenceClient::make(hung.base_url() + "/v1", "m", activity_)->isHealthy());
  // None of the six probes above counts as model activity, so polling for health never looks like
  // a request in progress.
  EXPECT_EQ(activity_.begins.load(), 0);
}

TEST_F(InferenceClientTest, ErrorAnswersNameTheStatusAndTheirDetail) {
  // One digit per line, so the expected text shows how many lines are kept: 41 digits, joined
  // without their line feeds.
  std::string hundredLines;
  for (int i = 0; i < 100; ++i) hundredLines += std::to_string(i % 10) + "\n";
  // 1000 bytes that are not JSON; such a body is quoted as it stands, cut to its first 200
  // characters.
  const std::string html = "<html>" + std::string(994, 'x');
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // An error object is looked into first, then the top level, which also serves when "error" is
  // only a string. A code is shown if it is text, joined to the message by an em dash; the number
  // 500 is left out, and the detail is then empty but the colon stays. A body without any text
  // drops the colon too.
  const Case cases[] = {
      {500, R"({"error":{"message":"boom"}})", "inference HTTP 500: boom"},
      {500, R"({"error":{"code":500}})", "inference HTTP 500: "},
      {400, R"({"error":{"code":"invalid_request","message":"prompt too long"}})",
       "inference HTTP 400: invalid_request \xE2\x80\x94 prompt too long"},
      {503, R"({"message":"loading","code":"busy"})", "inference HTTP 503: busy \xE2\x80\x94 loading"},
      {502, R"({"error":"down","message":"gateway"})", "inference HTTP 502: gateway"},
      {500, html, "inference HTTP 500: " + html.substr(0, 200)},
      {500, "", "inference HTTP 500"},
      {503, "\n\n", "inference HTTP 503"},
      {500, hundredLines, "inference HTTP 500: " + std::string("01234567890123456789012345678901234567890")},
      {404, "{\"error\":\n{\"message\":\n\"split\"}}", "inference HTTP 404: split"},
  };
  for (const Case& c : cases) {
    const auto out = run(Answer::error(c.status, c.body));
    ASSERT_FALSE(out.result.ok()) << c.status << " " << c.body;
    EXPECT_EQ(out.result.error(), CallError(AgentError::service(c.message))) << c.body;
    EXPECT_TRUE(out.chunks.empty());
  }
  // Each case makes one call, so a request repeated inside the client would show up here as a
  // count above the number of cases.
  EXPECT_EQ(activity_.begins.load(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(activity_.ends.load(), static_cast<int>(std::size(cases)));
}

TEST_F(InferenceClientTest, ErrorDetailCountsCharactersNotBytes) {
  // The first "a" becomes an "e" with a combining accent: three bytes but one character. The cut
  // after 200 characters therefore keeps 3 + 199 = 202 bytes, and the accent is not parted from
  // its letter.
  const std::string accented = std::string(250, 'a').replace(0, 1, "e\xCC\x81");
  EXPECT_EQ(InferenceClient::errorDetail({"\xC3\xA9" + std::string(300, 'b')}),
            "\xC3\xA9" + std::string(199, 'b'));
  EXPECT_EQ(InferenceClient::errorDetail({accented})->size(), 202u);  // 200 characters, 202 bytes
  // No lines at all give no detail, which is distinct from an empty detail. The array below is
  // valid JSON but not an object, so it is quoted as plain text.
  EXPECT_EQ(InferenceClient::errorDetail({}), std::nullopt);
  EXPECT_EQ(InferenceClient::errorDetail({"[1]"}), "[1]");
}

TEST_F(InferenceClientTest, EveryRequestEndsItsActivityOnceWhateverHappens) {
  // Finished, an error answer, a refused connection, a stream that breaks off, cancellation.
  auto ok = run(Answer::events({Server::content("a")}));
  EXPECT_TRUE(ok.result.ok());
  EXPECT_FALSE(run(Answer::error(500, "")).result.ok());

  // Nothing listens on this port, so the failure comes before any HTTP status exists and is of the
  // transport kind, not a service error.
  auto refused = InferenceClient::make("http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/v1", "m", activity_);
  auto failed = stream(*refused);
  ASSERT_FALSE(failed.result.ok());
  EXPECT_EQ(failed.result.error().kind, CallError::Kind::transport);
  // The chat shows a sentence with the remedy, never the HTTP library's text.
  EXPECT_EQ(failed.result.error().description(),
            "The assistant's model isn't answering — it may still be starting, or it stopped. Try again in a moment.");

  Answer broken = Answer::lines({"data: " + Server::content("part").dump()});
  broken.reply.breakOff = true;
  auto brokenOff = run(std::move(broken));
  ASSERT_FALSE(brokenOff.result.ok());
  EXPECT_EQ(brokenOff.result.error().kind, CallError::Kind::transport);
  EXPECT_EQ(brokenOff.result.error().description(),
            "The connection to the assistant's model broke off before the answer was complete. Try again.");
  EXPECT_EQ(brokenOff.chunks, (std::vector<InferenceChunk>{chunks::Token{"part"}}));  // no end delivered

  // The second line is held back for 30 s, so the cancel raised in the first callback finds the
  // client waiting for data.
  Answer slow = Answer::lines({"data: " + Server::content("first").dump(), "data: " + Server::content("never").dump()});
  slow.reply.chunks[1].delay = std::chrono::seconds(30);
  server_.script({std::move(slow)});
  common::CancelFlag cancel;
  StreamOutcome cancelled;
  const auto c = client();
  // Called directly, since the fixture's stream() only collects chunks and this callback must also
  // cancel. The flag lives outside the call and is handed over by address.
  cancelled.result = c.streamChat({{{"role", "user"}, {"content", "hi"}}}, {}, 8, [&](const InferenceChunk& chunk) {
    cancelled.chunks.push_back(chunk);
    cancel.cancel();  // the user stops the turn as the first words arrive
  }, &cancel);
  ASSERT_FALSE(cancelled.result.ok());
  EXPECT_TRUE(cancelled.result.error().isCancelled());
  EXPECT_EQ(cancelled.chunks, (std::vector<InferenceChunk>{chunks::Token{"first"}}));

  // Five calls, five brackets. The refused connection is among them, so the activity begins before
  // the client knows whether anyone answers.
  EXPECT_EQ(activity_.begins.load(), 5);
  EXPECT_EQ(activity_.ends.load(), 5);
}

TEST_F(InferenceClientTest, ABodyThatCannotBeWrittenFailsBeforeTheActivityBegins) {
  // The byte 0xFF never occurs in UTF-8, and nlohmann's dump() throws on it by default; the caller
  // gets a malformed error instead of an exception.
  const std::vector<json> messages = {{{"role", "user"}, {"content", "\xFF not UTF-8"}}};
  auto result = client().streamChat(messages, {}, 8, [](const InferenceChunk&) {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, CallError::Kind::malformed);
  // The body is written before the activity begins, so a failure there leaves no bracket to close
  // and, as checked below, sends nothing.
  EXPECT_EQ(activity_.begins.load(), 0);
  EXPECT_EQ(activity_.ends.load(), 0);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace halyard
