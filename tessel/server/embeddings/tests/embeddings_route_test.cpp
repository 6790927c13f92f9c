// POST /v1/embeddings through the router's whole stack, on the tiny random-weight embedding
// folder: the order of the checks with their statuses, types and counters, the prompt prefixes,
// images, usage and the reply's shape.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "tessel/server/embeddings/test_support/embedding_folder.h"
#include "tessel/server/embeddings/embeddings.h"
#include "tessel/server/routes/build_router.h"
#include "tessel/server/tokenizer_io/tokenizer_io.h"
#include "testkit/ports.h"
#include "testkit/temp_dir.h"
#include "testkit/vision_fixtures.h"

namespace tessel::server::embeddings {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Path and target are the same because the request has no query. The content type is a parameter
// so that a test can send a valid body under a wrong one.
HttpRequest post(std::string body, std::string content_type = "application/json") {
  HttpRequest req;
  req.method = "POST";
  req.target = req.path = "/v1/embeddings";
  req.headers.push_back({"Content-Type", std::move(content_type)});
  req.body = std::move(body);
  return req;
}

// The picture travels inside the request as a base64 data URI, the form the route accepts besides
// bare base64 text.
std::string png_data_uri() {
  const auto bytes = testkit::vision_fixture_bytes("images/rgb.png");
  return "data:image/png;base64," + common::base64_encode(std::string(bytes.begin(), bytes.end()));
}

// Three model folders are written once for the suite: a complete one, one without its tokenizer,
// and one that holds only a chat model's config. Each test gets its own `state` and may change it,
// but must do so before it builds the router from it.
class EmbeddingsRoute : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testkit::TempDir("embeddings-route");
    test::write_embedding_folder(dir() / "jina");
    test::write_embedding_folder(dir() / "no-tokenizer");
    // Removed after the complete folder was written, so the missing tokenizer is the only thing
    // wrong with this model.
    fs::remove(dir() / "no-tokenizer" / "tokenizer.json");
    fs::create_directories(dir() / "chatty");
    // The config alone is enough, since the architecture is refused before any weights are needed.
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // registry reads it.
    std::ofstream(dir() / "chatty" / "config.json") << R"({"architectures": ["Qwen3ForCausalLM"]})";
  }
  static void TearDownTestSuite() { delete shared_; }
  static fs::path dir() { return shared_->path(); }

  // Runs for each test after the suite's set-up, so the folders exist by the time the registry
  // looks at them.
  EmbeddingsRoute() {
    state.registry = std::make_shared<const ModelRegistry>(ModelRegistry::from_id_paths(
        {{"jina", dir() / "jina"}, {"no-tokenizer", dir() / "no-tokenizer"}, {"chatty", dir() / "chatty"}}));
  }

  // A snapshot of the error counters, indexed by the number of each `ApiError`. Comparing whole
  // snapshots also catches an error counted twice or under a second kind.
  std::vector<uint64_t> counters() const {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < kApiErrorCount; ++i) out.push_back(state.errors->get(static_cast<ApiError>(i)));
    return out;
  }

  // Uses the tokenizer of the registry's own "jina" entry, so expected counts follow the tokenizer
  // instead of being fixed numbers.
  size_t token_count(const std::string& text) const {
    return encode(*state.registry->get("jina")->tokenizer, text).value().size();
  }

  // On another status the test is marked as failed, with the body in the message, and null comes
  // back. Such a body is not parsed, because a plain-text refusal is no JSON and would throw.
  Json ok_body(const Json& request) {
    const HttpResponse res = build_router(state).handle(post(request.dump()));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? Json::parse(res.body) : Json();
  }

  static testkit::TempDir* shared_;
  AppState state;
};

testkit::TempDir* EmbeddingsRoute::shared_ = nullptr;

// Several bodies hold more than one mistake, and the answer shows which check comes first. One
// router serves every case, so the counters keep rising and are compared with a snapshot taken
// just before each request.
TEST_F(EmbeddingsRoute, ChecksRunInOrderAndEachErrorCountsOnce) {
  const Router r = build_router(state);
  // Nothing listens on this port, so an attempt to fetch the picture would end in a connection
  // error, not in the refusal text the case expects.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/cat.png";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string type;     // empty: the body reader's plain-text refusal
    std::string message;  // the error message, or the start of the refusal's text
    // Empty for the body reader's 422 refusals, which raise no counter.
    std::optional<ApiError> counted;
  };
  // The first body has a bad encoding, a bad task and an unknown model; only the encoding is
  // reported, so that check precedes the others. An unsupported body shape wins even over a bad
  // task, as the number input shows. An unknown model is reported only once encoding, task and
  // empty input have passed; after the lookup come the model's architecture and its tokenizer.
  const Case cases[] = {
      {"upper-case encoding", R"({"model":"nope","input":"x","encoding_format":"FLOAT","task":"bad"})", 400,
       "invalid_request_error", "encoding_format must be 'float' or 'base64'", ApiError::BadRequest},
      {"base64 per token, before the lookup",
       R"({"model":"nope","input":"x","encoding_format":"base64","return_multivector":true})", 400,
       "invalid_request_error", "encoding_format 'base64' is not supported with return_multivector=true",
       ApiError::BadRequest},
      {"bad task before the lookup", R"({"model":"nope","input":"x","task":"search"})", 400,
       "invalid_request_error", "task must be one of 'retrieval', 'text-matching', 'code'", ApiError::BadRequest},
      {"capitalised prompt name", R"({"model":"jina","input":"x","prompt_name":"Query"})", 400,
       "invalid_request_error", "prompt_name must be 'query' or 'passage'", ApiError::BadRequest},
      {"prompt name checked where it has no effect",
       R"({"model":"jina","input":{"image":"QUJD"},"task":"text-matching","prompt_name":"doc"})", 400,
       "invalid_request_error", "prompt_name must be 'query' or 'passage'", ApiError::BadRequest},
      {"empty input", R"({"model":"nope","input":[]})", 400, "invalid_request_error",
       "input must contain at least one text string or image", ApiError::BadRequest},
      {"unknown model", R"({"model":"nope","input":"x","encoding_format":"base64"})", 404, "not_found_error",
       "model 'nope' not found in registry", ApiError::NotFound},
      {"long unknown model echoed in part", R"({"model":")" + std::string(5000, 'm') + R"(","input":"x"})", 404,
       "not_found_error", "model '" + std::string(64, 'm') + "\xE2\x80\xA6' not found in registry", ApiError::NotFound},
      {"chat model", R"({"model":"chatty","input":"x"})", 400, "invalid_request_error",
       "model 'chatty' (arch 'Qwen3ForCausalLM') is not an embedding model; /v1/embeddings requires a "
       "JinaEmbeddingsV4Model snapshot",
       ApiError::BadRequest},
      {"no tokenizer", R"({"model":"no-tokenizer","input":"x"})", 503, "service_unavailable",
       "model 'no-tokenizer' has no tokenizer.json", ApiError::Upstream},
      {"text data URI", R"({"model":"jina","input":{"image":"data:text/plain,x"}})", 400, "invalid_request_error",
       "only base64 data URIs are supported", ApiError::BadRequest},
      // Only the request's own bytes are read: no fetch, no file, whatever the address or path.
      {"web address", R"({"model":"jina","input":[{"image":")" + closed + R"("}]})", 400, "invalid_request_error",
       "image references must be data URIs or base64 text; web addresses are not fetched", ApiError::BadRequest},
      {"loopback address", R"({"model":"jina","input":{"image":"https://127.0.0.1/x.png"}})", 400,
       "invalid_request_error", "image references must be data URIs or base64 text; web addresses are not fetched",
       ApiError::BadRequest},
      {"file path", R"({"model":"jina","input":{"image":"/etc/shadow"}})", 400, "invalid_request_error",
       "image references must be data URIs or base64 text; file paths are not read", ApiError::BadRequest},
      {"path to a file that exists", R"({"model":"jina","input":{"image":"/proc/self/environ"}})", 400,
       "invalid_request_error", "image references must be data URIs or base64 text; file paths are not read",
       ApiError::BadRequest},
      {"relative path", R"({"model":"jina","input":{"image":"./cat.png"}})", 400, "invalid_request_error",
       "image references must be data URIs or base64 text; file paths are not read", ApiError::BadRequest},
      {"bytes that are no picture", R"({"model":"jina","input":{"image":"QUJD"}})", 400, "invalid_request_error",
       "image preprocess failed: ", ApiError::BadRequest},
      {"truncation size not allowed", R"({"model":"jina","input":"x","dimensions":12})", 400,
       "invalid_request_error", "config: jina-v4: invalid truncate_dim 12; must be one of [8, 16, 32]",
       ApiError::BadRequest},
      {"mixed input", R"({"model":"nope","input":["a",{"image":"QUJD"}]})", 422, "",
       "input: data did not match any variant of untagged enum EmbeddingInput", std::nullopt},
      {"number input", R"({"model":"nope","input":3,"task":"bad"})", 422, "",
       "input: data did not match any variant of untagged enum EmbeddingInput", std::nullopt},
      {"flag given null", R"({"model":"nope","input":"x","return_multivector":null})", 422, "",
       "return_multivector: invalid type: null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = counters();
    const HttpResponse res = r.handle(post(c.body));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.type.empty()) {
      EXPECT_TRUE(res.body.starts_with("Failed to deserialize the JSON body into the target type: " + c.message))
          << res.body;
    } else {
      const Json body = Json::parse(res.body);
      EXPECT_EQ(body["error"]["type"], c.type);
      const std::string message = body["error"]["message"];
      // An expected message ending in ": " is only a beginning: the picture decoder's own words
      // follow and are not compared.
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(message.starts_with(c.message)) << message;
      } else {
        // Exact, so it also pins how a long model name is cut: of 5000 letters the answer repeats
        // 64 and adds an ellipsis, which is three bytes in UTF-8.
        EXPECT_EQ(message, c.message);
      }
      // Checked on the raw text because `nlohmann::json` sorts the members when it parses, so the
      // order they were sent in is lost in `body`.
      EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":)")) << res.body;
    }
    auto expected = before;
    if (c.counted) ++expected[static_cast<size_t>(*c.counted)];
    EXPECT_EQ(counters(), expected);
  }
  // The body itself is valid, so the content type alone causes the refusal.
  EXPECT_EQ(r.handle(post(R"({"model":"jina","input":"x"})", "text/plain")).status, 415);
}

// The prefix is not part of the reply, so it is checked through the token counts. "Query" is the
// default; "passage" takes effect with no task, with retrieval and with code, while text-matching
// uses "Query" whatever name is given.
TEST_F(EmbeddingsRoute, TextsArePrefixedAndCounted) {
  struct Case {
    const char* options;
    const char* prefix;
  };
  const Case cases[] = {
      {"", "Query"},
      {R"(,"prompt_name":"passage")", "Passage"},
      {R"(,"prompt_name":"passage","task":"retrieval")", "Passage"},
      {R"(,"prompt_name":"passage","task":"code")", "Passage"},
      {R"(,"prompt_name":"passage","task":"text-matching")", "Query"},
      {R"(,"prompt_name":"query","task":"text-matching")", "Query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The options start with their own comma and are placed before the closing brace, so an empty
    // string leaves a valid body too.
    const Json body = ok_body(Json::parse(std::string(R"({"model":"jina","input":["hello there","x"])") + c.options + "}"));
    // Each text gets the prefix by itself and the counts are added up. The total equals the
    // prompt's count because an embedding produces no tokens.
    const uint64_t expected =
        token_count(std::string(c.prefix) + ": hello there") + token_count(std::string(c.prefix) + ": x");
    EXPECT_EQ(body["usage"]["prompt_tokens"], expected);
    EXPECT_EQ(body["usage"]["total_tokens"], expected);
  }
}

TEST_F(EmbeddingsRoute, AnswersInTheOpenAiShape) {
  // Compared as raw text at both ends, since the order of the members matters here and parsing
  // would sort them.
  const HttpResponse res = build_router(state).handle(post(R"({"model":"jina","input":"hello"})"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.content_type, "application/json");
  EXPECT_TRUE(res.body.starts_with(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)"))
      << res.body;
  const size_t n = token_count("Query: hello");
  EXPECT_TRUE(res.body.ends_with(R"(],"model":"jina","usage":{"prompt_tokens":)" + std::to_string(n) +
                                 R"(,"total_tokens":)" + std::to_string(n) + "}}"))
      << res.body;
  EXPECT_EQ(Json::parse(res.body)["data"][0]["embedding"].size(), 32u);

  // In these nlohmann lists, a pair that starts with a string inside a list of pairs is a member,
  // while `{"a", "b"}` by itself is an array of two texts.
  const Json base64 = ok_body({{"model", "jina"}, {"input", {"a", "b"}}, {"encoding_format", "base64"}});
  ASSERT_EQ(base64["data"].size(), 2u);
  EXPECT_EQ(base64["data"][1]["index"], 1);
  // 32 floats of 4 bytes are 128 bytes; base64 writes 4 characters for every 3 bytes begun, so 43
  // groups make 172.
  EXPECT_EQ(base64["data"][0]["embedding"].get<std::string>().size(), 172u);  // 128 bytes in base64
  const Json multi = ok_body({{"model", "jina"}, {"input", "abc"}, {"return_multivector", true}, {"dimensions", 16}});
  EXPECT_EQ(multi["data"][0]["embedding"].size(), token_count("Query: abc"));
  // Rows stay 8 wide although the request asks for 16: the size has no effect on per-token
  // vectors.
  EXPECT_EQ(multi["data"][0]["embedding"][0].size(), 8u);
}

TEST_F(EmbeddingsRoute, ImagesCountThePromptOncePerImage) {
  const auto bytes = testkit::vision_fixture_bytes("images/grey.png");
  const std::string grey = common::base64_encode(std::string(bytes.begin(), bytes.end()));

  // Pins the prompt's length in bytes, so that a changed character or space does not slip in
  // unseen.
  EXPECT_EQ(kImagePrompt.size(), 90u);
  // The same grey picture comes in two forms, as the text in a one-element array and as an object
  // whose text starts with a space. The colour picture comes first as a data URI.
  const Json body = ok_body({{"model", "jina"},
                             {"input", {{{"image", png_data_uri()}}, {grey}, {{"image", " " + grey}}}},
                             {"dimensions", 8}});
  ASSERT_EQ(body["data"].size(), 3u);
  for (const auto& d : body["data"]) EXPECT_EQ(d["embedding"].size(), 8u);
  // Exactly equal, so neither the form of the reference nor the leading space may change the
  // pixels that are computed.
  EXPECT_EQ(body["data"][1]["embedding"], body["data"][2]["embedding"]);
  EXPECT_NE(body["data"][0]["embedding"], body["data"][1]["embedding"]);
  // Usage counts the prompt's text once per image, as the tokenizer splits it. The size of a
  // picture therefore makes no difference to the count.
  EXPECT_EQ(body["usage"]["prompt_tokens"], 3 * token_count(std::string(kImagePrompt)));
}

// Reading an image waits for the blocking pool, not for the thread that serves the request:
// with the pool's only thread held, a request whose image file is no picture cannot even be
// refused. (Without a time limit the handler itself runs on the serving thread.)
TEST_F(EmbeddingsRoute, ImagesAreReadOnTheBlockingPool) {
  state.max_timeout_secs = 0;
  // Must be replaced before the router is built below, so that the router gets this pool. With a
  // single thread, one waiting task is enough to hold up everything else.
  state.blocking = std::make_shared<async::BlockingPool>(1);
  std::promise<void> release;
  // A shared future can be copied, so the task can be as well. Its thread stays occupied until
  // `release` is set.
  auto held = state.blocking->spawn([gate = release.get_future().share()] { gate.wait(); });
  const std::string picture = common::base64_encode("ABC");
  // Written by the client thread while the test's thread reads it, hence atomic. `res` is a plain
  // value and may be read only after the join.
  std::atomic<bool> answered{false};
  HttpResponse res;
  std::thread client([&] {
    res = build_router(state).handle(post(Json{{"model", "jina"}, {"input", {{"image", picture}}}}.dump()));
    answered = true;
  });
  // Gives the request time to reach the pool. A slow machine cannot make the check below fail by
  // this, since delay only makes an early answer less likely.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered) << "the image was read while the blocking pool was busy";
  // Has to come before the join: the client waits for the pool's thread, which waits for this, so
  // the other order would hang.
  release.set_value();
  client.join();
  held.get();
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_TRUE(res.body.find("image preprocess failed: ") != std::string::npos) << res.body;
}

// One input's length is bounded by what the model was trained to, and a request's by a total:
// longer texts are refused before any model work, not embedded for minutes.
TEST_F(EmbeddingsRoute, TokenBoundsPerInputAndPerRequest) {
  // Spaced digits: a few tokens each with the tiny tokenizer; the exact counts are measured.
  auto text_of = [](size_t words) {
    // Starts with " 2" and alternates, so three words give " 2 1 2".
    std::string s;
    for (size_t i = 0; i < words; ++i) s += (i % 2 ? " 1" : " 2");
    return s;
  };
  // Starts with as many words as tokens allowed and grows until the prefixed text is just over the
  // bound. The prefix counts toward the limit, so it is included in each measurement.
  std::string long_text = text_of(kMaxEmbeddingInputTokens);
  while (token_count("Query: " + long_text) <= kMaxEmbeddingInputTokens) long_text += " 3";
  const size_t long_tokens = token_count("Query: " + long_text);
  const auto before = counters();
  // The first input is short and fine, so the refusal has to name the right one: "input 1" is the
  // second, counted from 0.
  const HttpResponse one = build_router(state).handle(post(Json{{"model", "jina"}, {"input", {"short", long_text}}}.dump()));
  ASSERT_EQ(one.status, 400) << one.body.substr(0, 200);
  EXPECT_EQ(Json::parse(one.body)["error"]["message"],
            "input 1 has " + std::to_string(long_tokens) +
                " tokens, more than the 32768 one input may have; shorten it or split it into several inputs");
  // One refused request counts once, however many inputs it had.
  auto expected = before;
  ++expected[static_cast<size_t>(ApiError::BadRequest)];
  EXPECT_EQ(counters(), expected);

  std::string part = text_of(kMaxEmbeddingInputTokens / 4);
  // Makes sure no single part breaks the limit for one input, so that the second refusal can come
  // only from the sum.
  ASSERT_LE(token_count("Query: " + part), kMaxEmbeddingInputTokens);
  Json many = Json::array();
  uint64_t total = 0;
  // Stops with the first part that takes the sum past the limit. If a word took two tokens, for
  // instance, a part of 8192 words would have a little over 16384, and the 19th would pass 300000.
  while (total <= kMaxEmbeddingRequestTokens) {
    many.push_back(part);
    total += token_count("Query: " + part);
  }
  const HttpResponse all = build_router(state).handle(post(Json{{"model", "jina"}, {"input", many}}.dump()));
  ASSERT_EQ(all.status, 400) << all.body.substr(0, 200);
  EXPECT_EQ(Json::parse(all.body)["error"]["message"],
            "the inputs have more than 300000 tokens in all; send them in several requests");
}

// Embeddings wait in the GPU queue like generations: a full queue refuses at once, with the
// same 429 and Retry-After, instead of piling up requests that hold the server's threads.
TEST_F(EmbeddingsRoute, AFullQueueRefusesWithRetryAfter) {
  // Depth 1 with one request already in flight means a full queue from the start, so no second
  // request has to be kept running and the test has no timing in it.
  state.max_queue_depth = 1;
  state.in_flight = std::make_shared<std::atomic<uint64_t>>(1);
  const auto before = counters();
  const HttpResponse res = build_router(state).handle(post(R"({"model":"jina","input":"hello"})"));
  EXPECT_EQ(res.status, 429) << res.body;
  EXPECT_EQ(Json::parse(res.body)["error"]["message"], "server queue full");
  bool retry_after = false;
  // Looks through all headers, since their order is not part of what is checked; one matching pair
  // is enough.
  for (const auto& [name, value] : res.headers) retry_after |= name == "Retry-After" && value == "1";
  EXPECT_TRUE(retry_after);
  // A full queue counts as a rate limit, not as a bad request or an upstream failure.
  auto expected = before;
  ++expected[static_cast<size_t>(ApiError::RateLimit)];
  EXPECT_EQ(counters(), expected);
}

}  // namespace
}  // namespace tessel::server::embeddings
