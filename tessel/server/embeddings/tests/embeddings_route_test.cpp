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

HttpRequest post(std::string body, std::string content_type = "application/json") {
  HttpRequest req;
  req.method = "POST";
  req.target = req.path = "/v1/embeddings";
  req.headers.push_back({"Content-Type", std::move(content_type)});
  req.body = std::move(body);
  return req;
}

std::string png_data_uri() {
  const auto bytes = testkit::vision_fixture_bytes("images/rgb.png");
  return "data:image/png;base64," + common::base64_encode(std::string(bytes.begin(), bytes.end()));
}

class EmbeddingsRoute : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testkit::TempDir("embeddings-route");
    test::write_embedding_folder(dir() / "jina");
    test::write_embedding_folder(dir() / "no-tokenizer");
    fs::remove(dir() / "no-tokenizer" / "tokenizer.json");
    fs::create_directories(dir() / "chatty");
    std::ofstream(dir() / "chatty" / "config.json") << R"({"architectures": ["Qwen3ForCausalLM"]})";
  }
  static void TearDownTestSuite() { delete shared_; }
  static fs::path dir() { return shared_->path(); }

  EmbeddingsRoute() {
    state.registry = std::make_shared<const ModelRegistry>(ModelRegistry::from_id_paths(
        {{"jina", dir() / "jina"}, {"no-tokenizer", dir() / "no-tokenizer"}, {"chatty", dir() / "chatty"}}));
  }

  std::vector<uint64_t> counters() const {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < kApiErrorCount; ++i) out.push_back(state.errors->get(static_cast<ApiError>(i)));
    return out;
  }

  size_t token_count(const std::string& text) const {
    return encode(*state.registry->get("jina")->tokenizer, text).value().size();
  }

  Json ok_body(const Json& request) {
    const HttpResponse res = build_router(state).handle(post(request.dump()));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? Json::parse(res.body) : Json();
  }

  static testkit::TempDir* shared_;
  AppState state;
};

testkit::TempDir* EmbeddingsRoute::shared_ = nullptr;

TEST_F(EmbeddingsRoute, ChecksRunInOrderAndEachErrorCountsOnce) {
  const Router r = build_router(state);
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/cat.png";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string type;     // empty: the body reader's plain-text refusal
    std::string message;  // the error message, or the start of the refusal's text
    std::optional<ApiError> counted;
  };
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
      {"chat model", R"({"model":"chatty","input":"x"})", 400, "invalid_request_error",
       "model 'chatty' (arch 'Qwen3ForCausalLM') is not an embedding model; /v1/embeddings requires a "
       "JinaEmbeddingsV4Model snapshot",
       ApiError::BadRequest},
      {"no tokenizer", R"({"model":"no-tokenizer","input":"x"})", 503, "service_unavailable",
       "model 'no-tokenizer' has no tokenizer.json", ApiError::Upstream},
      {"text data URI", R"({"model":"jina","input":{"image":"data:text/plain,x"}})", 400, "invalid_request_error",
       "only base64 data URIs are supported", ApiError::BadRequest},
      {"unreachable image", R"({"model":"jina","input":[{"image":")" + closed + R"("}]})", 400,
       "invalid_request_error", "HTTP fetch " + closed + ": ", ApiError::BadRequest},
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
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(message.starts_with(c.message)) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
      EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":)")) << res.body;
    }
    auto expected = before;
    if (c.counted) ++expected[static_cast<size_t>(*c.counted)];
    EXPECT_EQ(counters(), expected);
  }
  EXPECT_EQ(r.handle(post(R"({"model":"jina","input":"x"})", "text/plain")).status, 415);
}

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
    const Json body = ok_body(Json::parse(std::string(R"({"model":"jina","input":["hello there","x"])") + c.options + "}"));
    const uint64_t expected =
        token_count(std::string(c.prefix) + ": hello there") + token_count(std::string(c.prefix) + ": x");
    EXPECT_EQ(body["usage"]["prompt_tokens"], expected);
    EXPECT_EQ(body["usage"]["total_tokens"], expected);
  }
}

TEST_F(EmbeddingsRoute, AnswersInTheOpenAiShape) {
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

  const Json base64 = ok_body({{"model", "jina"}, {"input", {"a", "b"}}, {"encoding_format", "base64"}});
  ASSERT_EQ(base64["data"].size(), 2u);
  EXPECT_EQ(base64["data"][1]["index"], 1);
  EXPECT_EQ(base64["data"][0]["embedding"].get<std::string>().size(), 172u);  // 128 bytes in base64
  const Json multi = ok_body({{"model", "jina"}, {"input", "abc"}, {"return_multivector", true}, {"dimensions", 16}});
  EXPECT_EQ(multi["data"][0]["embedding"].size(), token_count("Query: abc"));
  EXPECT_EQ(multi["data"][0]["embedding"][0].size(), 8u);
}

TEST_F(EmbeddingsRoute, ImagesCountThePromptOncePerImage) {
  testkit::TempDir files("embeddings-images");
  const auto bytes = testkit::vision_fixture_bytes("images/grey.png");
  const fs::path file = files / "grey.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  EXPECT_EQ(kImagePrompt.size(), 90u);
  const Json body = ok_body({{"model", "jina"},
                             {"input", {{{"image", png_data_uri()}}, {file.string()}, {{"image", " " + file.string()}}}},
                             {"dimensions", 8}});
  ASSERT_EQ(body["data"].size(), 3u);
  for (const auto& d : body["data"]) EXPECT_EQ(d["embedding"].size(), 8u);
  EXPECT_EQ(body["data"][1]["embedding"], body["data"][2]["embedding"]);
  EXPECT_NE(body["data"][0]["embedding"], body["data"][1]["embedding"]);
  EXPECT_EQ(body["usage"]["prompt_tokens"], 3 * token_count(std::string(kImagePrompt)));
}

// Reading an image waits for the blocking pool, not for the thread that serves the request:
// with the pool's only thread held, a request whose image file is no picture cannot even be
// refused. (Without a time limit the handler itself runs on the serving thread.)
TEST_F(EmbeddingsRoute, ImagesAreReadOnTheBlockingPool) {
  state.max_timeout_secs = 0;
  state.blocking = std::make_shared<async::BlockingPool>(1);
  std::promise<void> release;
  auto held = state.blocking->spawn([gate = release.get_future().share()] { gate.wait(); });
  testkit::TempDir files("embeddings-pool");
  const fs::path picture = files.write("not-a-picture.png", "ABC");
  std::atomic<bool> answered{false};
  HttpResponse res;
  std::thread client([&] {
    res = build_router(state).handle(post(Json{{"model", "jina"}, {"input", {{"image", picture.string()}}}}.dump()));
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered) << "the image was read while the blocking pool was busy";
  release.set_value();
  client.join();
  held.get();
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_TRUE(res.body.find("image preprocess failed: ") != std::string::npos) << res.body;
}

}  // namespace
}  // namespace tessel::server::embeddings
