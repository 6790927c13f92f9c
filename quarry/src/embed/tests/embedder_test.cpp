/*
 * Tests how an embedder is chosen from the configuration and how the debug-hash and HTTP providers
 * behave. The HTTP tests point a provider at a fake server on the loopback address, then look at
 * both the returned vectors and the requests the server recorded. The rest covers what must not
 * happen: unknown settings accepted, malformed replies used, or document text sent to a proxy or a
 * redirect target.
 */
#include "quarry/embed/embedder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/fake_http_server.h"
#include "testkit/fake_openai.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

using testkit::FakeHttpServer;

// Without a second argument the base URL stays unset, which the openai-compatible provider must
// refuse.
Config with_provider(std::string provider, std::optional<std::string> base_url = std::nullopt) {
  Config c;
  c.embeddings.provider = std::move(provider);
  c.embeddings.base_url = std::move(base_url);
  return c;
}

// Each refusal is compared word for word, because the message is what tells the user which setting
// to change.
TEST(MakeEmbedderTest, RefusalsNameTheSetting) {
  testkit::TempDir dir;
  Config bad_model = with_provider("embedded");
  bad_model.embeddings.model = "e5-large";
  // The first case differs from a valid name only in its capital letter, so provider names are
  // matched with case.
  struct Case {
    Config config;
    std::string message;
  } cases[] = {
      {with_provider("Embedded"),
       "unknown embeddings.provider \"Embedded\" (expected \"embedded\", \"openai-compatible\", or \"debug-hash\")"},
      {with_provider(""), "unknown embeddings.provider \"\" (expected \"embedded\", \"openai-compatible\", or \"debug-hash\")"},
      {with_provider("openai-compatible"), "embeddings.base_url is required for the openai-compatible provider"},
      {with_provider("openai-compatible", "http://embed.example/v1"),
       "embeddings.base_url http://embed.example/v1 is not a loopback address; sending document content there "
       "requires privacy.allow_remote_endpoints = true"},
      {bad_model, "unsupported embedded model \"e5-large\" (supported: bge-small-en-v1.5, all-MiniLM-L6-v2)"},
  };
  for (const auto& c : cases) {
    auto r = make_embedder(c.config, dir / "models");
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The same URL as in the refused case with only the privacy flag changed. The host is a reserved
  // example name, so success also shows that building the provider needs no answer from it.
  Config remote = with_provider("openai-compatible", "http://embed.example/v1");
  remote.privacy.allow_remote_endpoints = true;
  EXPECT_TRUE(make_embedder(remote, dir / "models").ok());
}

TEST(DebugHashTest, DependsOnlyOnTheMultisetOfLowercasedWords) {
  // Text without words, whether empty or only white space, gives 64 zeros rather than an error.
  EXPECT_EQ(debug_hash_vector(""), Vector(64, 0.0f));
  EXPECT_EQ(debug_hash_vector(" \t\n"), Vector(64, 0.0f));
  // Both spellings become one word in lower case, so they share a slot, and the repeat must not
  // show up as a 2.
  auto twice = debug_hash_vector("Word wORD");
  int ones = 0;
  for (float x : twice) {
    EXPECT_TRUE(x == 0.0f || x == 1.0f);
    ones += x == 1.0f;
  }
  EXPECT_EQ(ones, 1);
  // Neither the order of the words nor the extra space between them may change the vector.
  EXPECT_EQ(debug_hash_vector("alpha beta"), debug_hash_vector("beta  alpha"));
  // The models directory does not exist, which is fine here because this provider loads nothing
  // from it.
  auto embedder = *make_embedder(with_provider("debug-hash"), "/nonexistent");
  EXPECT_EQ(embedder->id(), "debug-hash");
  EXPECT_EQ(*embedder->embed_query("alpha beta"), debug_hash_vector("alpha beta"));
  EXPECT_EQ(embedder->embed_docs({"a", "b"})->size(), 2u);
}

class OpenAiCompatTest : public ::testing::Test {
 protected:
  // Builds the provider through make_embedder, so these tests also cover how the settings reach
  // it; the suffix is appended to the fake server's address.
  std::unique_ptr<Embedder> make(const std::string& suffix, std::optional<std::string> key = std::nullopt) {
    Config c = with_provider("openai-compatible", server.base_url() + suffix);
    c.embeddings.model = "nomic";
    c.embeddings.api_key = std::move(key);
    auto r = make_embedder(c, "/nonexistent");
    EXPECT_TRUE(r.ok());
    // The embedder is owned by a unique_ptr, which can only be moved out of the result.
    return std::move(*r);
  }
  // Google Test builds a new fixture for each test, so recorded requests never carry over from one
  // test to the next.
  FakeHttpServer server;
};

TEST_F(OpenAiCompatTest, PostsModelAndInputsAndReturnsVectorsInOrder) {
  // The first component is the length of the text, so a swapped order would show: "a" gives 1 and
  // "bbb" gives 3.
  testkit::serve_embeddings(server, [](const std::string& text) { return Vector{static_cast<float>(text.size()), 1.0f}; });
  // The extra slashes must be trimmed: the request path checked below is /v1/embeddings.
  auto embedder = make("/v1//", "sk-1");
  EXPECT_EQ(embedder->id(), "openai-compatible/nomic");
  auto vectors = embedder->embed_docs({"a", "bbb"});
  ASSERT_TRUE(vectors.ok()) << vectors.error().display();
  EXPECT_EQ(*vectors, (std::vector<Vector>{{1.0f, 1.0f}, {3.0f, 1.0f}}));
  auto requests = server.requests();
  // Both texts travel in one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/embeddings");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-1");
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "nomic");
  EXPECT_EQ(body["input"], nlohmann::json::array({"a", "bbb"}));
  // The length comes back as 4, so the query was sent as it is, with no prefix.
  EXPECT_EQ(*embedder->embed_query("four"), (Vector{4.0f, 1.0f}));
}

// The endpoint may list its vectors in any order, so the index field decides where each belongs,
// and a wrong number of vectors fails the whole call.
TEST_F(OpenAiCompatTest, ReordersByIndexAndChecksTheCount) {
  server.on("POST", "/v1/embeddings", [](const FakeHttpServer::Request& req) {
    auto inputs = nlohmann::json::parse(req.body)["input"];
    nlohmann::json data = nlohmann::json::array();
    size_t n = inputs.size() == 3 ? 2 : inputs.size();  // three inputs get two vectors
    // Counts down without taking the unsigned index below zero: for n = 2 it yields 1, then 0, so
    // the reply is in reverse order.
    for (size_t i = n; i-- > 0;) data.push_back({{"index", i}, {"embedding", {float(i)}}});
    return FakeHttpServer::Reply{200, nlohmann::json{{"data", data}}.dump()};
  });
  auto embedder = make("/v1");
  EXPECT_EQ(*embedder->embed_docs({"x", "y"}), (std::vector<Vector>{{0.0f}, {1.0f}}));
  auto r = embedder->embed_docs({"x", "y", "z"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "embeddings endpoint returned 2 vectors for 3 inputs");
  // Without a configured key no Authorization header is sent.
  EXPECT_TRUE(server.requests()[0].header("Authorization").empty());
}

TEST_F(OpenAiCompatTest, TransportHttpAndShapeFailures) {
  // Well-formed JSON with an impossible index, which must be rejected before it is used as a
  // position.
  server.on("POST", "/bad/embeddings", [](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply{200, "{\"data\": [{\"index\": -1, \"embedding\": [1]}]}"};
  });
  server.on("POST", "/err/embeddings", [](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply{500, "overloaded"};
  });
  // 1e300 is a valid JSON number and fits a double, but exceeds the largest float, about 3.4e38,
  // so it cannot become a vector component.
  server.on("POST", "/huge/embeddings", [](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply{200, "{\"data\": [{\"index\": 0, \"embedding\": [1, 1e300]}]}"};
  });
  for (const char* path : {"/bad", "/huge"}) {
    auto shape = make(path)->embed_query("q");
    ASSERT_FALSE(shape.ok()) << path;
    EXPECT_EQ(shape.error().message(), "embeddings endpoint returned unexpected JSON");
  }
  auto status = make("/err")->embed_query("q");
  ASSERT_FALSE(status.ok());
  // The message names the configured base URL without the /embeddings part; the status is found
  // further down the chain.
  EXPECT_EQ(status.error().message(), "embeddings request to " + server.base_url() + "/err failed");
  EXPECT_NE(status.error().display().find("500"), std::string::npos);

  // Built directly instead of through make(), because it must point away from the fake server to a
  // port where nothing listens.
  OpenAiCompatProvider closed("http://127.0.0.1:1/v1", "m", std::nullopt);
  auto refused = closed.embed_query("q");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "embeddings request to http://127.0.0.1:1/v1 failed");
  EXPECT_EQ(refused.error().chain().size(), 2u);
}

TEST_F(OpenAiCompatTest, AnEndpointThatNeverAnswersTimesOutNamingIt) {
  server.on("POST", "/v1/embeddings", [](const FakeHttpServer::Request&) {
    // Longer than both time-outs below, so the reply cannot arrive in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return FakeHttpServer::Reply{200, "{}"};
  });
  OpenAiCompatProvider slow(server.base_url() + "/v1", "m", std::nullopt,
                            EndpointTimeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(200)});
  // The connection succeeds at once, so it is the second limit of 200 ms that runs out, and the
  // message has to name that one.
  auto r = slow.embed_query("q");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "embeddings request to " + server.base_url() + "/v1 failed: no answer within 200 ms");
}

// Document text sent to a loopback endpoint stays on the machine: a proxy named by the
// environment is not used for it.
TEST_F(OpenAiCompatTest, LoopbackEndpointsBypassProxies) {
  testkit::serve_embeddings(server, [](const std::string&) { return Vector{1.0f}; });
  FakeHttpServer proxy;
  // The exemption variables are passed as null so that no exemption list can account for the
  // bypass; it has to come from the provider itself.
  testkit::ScopedEnv http_proxy("http_proxy", proxy.base_url().c_str()), all_proxy("ALL_PROXY", proxy.base_url().c_str()),
      no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
  auto r = make("/v1")->embed_query("private text");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The first check proves the proxy saw nothing, the second that the request really reached the
  // endpoint.
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// A 307 asks the client to repeat the POST with its body, so following it would hand the document
// text to another server. The target here would give a valid answer, so only a redirect left alone
// makes the call fail.
TEST_F(OpenAiCompatTest, RedirectsAreNotFollowed) {
  FakeHttpServer elsewhere;
  testkit::serve_embeddings(elsewhere, [](const std::string&) { return Vector{1.0f}; });
  server.on("POST", "/v1/embeddings", [&](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply reply{307, ""};
    reply.headers["Location"] = elsewhere.base_url() + "/v1/embeddings";
    return reply;
  });
  EXPECT_FALSE(make("/v1")->embed_query("secret text").ok());
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace quarry
