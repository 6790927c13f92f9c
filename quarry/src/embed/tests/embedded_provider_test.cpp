/*
 * Exercises the embedder that runs its model in process, from configuration to finished vectors.
 * The fixture tests use a cache already filled with tiny random-weight models and compare each
 * vector with one the sentence encoder computes for the same text on its own, so slicing and query
 * prefixes must not change a result. The fallback tests start from an empty cache and a fake hub
 * instead, and check both the embedder that comes back and the config file on disk. Failures are
 * checked through the error chain, outermost message first.
 */
#include "quarry/embed/embedded_provider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "quarry/bert/sentence_encoder.h"
#include "testkit/all_close.h"
#include "testkit/bert_folder.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

// Expected as the first entry of the error chain when opening or downloading a model fails; the
// specific cause comes second.
constexpr const char* kLoadFailure = "could not load the embedded model (first run downloads it)";

// A models cache with both catalogue models present as random-weight folders, so nothing is
// ever fetched.
class EmbeddedProviderTest : public ::testing::Test {
 protected:
  // The folders are written once for the suite, since the fixture's tests only read them; a test
  // that needs a damaged or missing model makes its own directory.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("embedded-provider");
    for (const char* name : {"bge-small-en-v1.5", "all-MiniLM-L6-v2"})
      testkit::bert::write_model_folder(models() / name, testkit::bert::TinyBert{.layers = 1, .max_positions = 64});
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path models() { return dir_->path() / "models"; }

  // Only these three settings matter here; the cache directory is a separate argument of the
  // functions under test.
  static Config embedded(std::string model, uint32_t batch_size) {
    Config c;
    c.embeddings.provider = "embedded";
    c.embeddings.model = std::move(model);
    c.embeddings.batch_size = batch_size;
    return c;
  }

  // The same model opened on its own, one text per call, as the reference.
  static Vector single(const std::string& model, const std::string& text) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. With is_query false the encoder is told to treat the text as a document, so
    // a caller that wants a query prefix has to write it into the text.
    auto encoder = bert::SentenceEncoder::open(models() / model, model);
    EXPECT_TRUE(encoder.ok()) << encoder.error().display();
    return encoder->encode({text}, /*is_query=*/false).at(0);
  }

  // A pointer, so that the directory is made in SetUpTestSuite and released in TearDownTestSuite
  // rather than at static initialisation and program exit.
  static testkit::TempDir* dir_;
};

testkit::TempDir* EmbeddedProviderTest::dir_ = nullptr;

// The tolerance leaves room for rounding that differs between a text run in a batch and the same
// text run alone. A failed ASSERT leaves only this helper, so the calling test goes on to its next
// check.
void expect_close(const Vector& a, const Vector& b, const std::string& what) {
  ASSERT_TRUE(testkit::all_close(a, b, {.absolute = 1e-5})) << what;
}

// Runs both catalogue models, because only one of them expects a prefix before a query. Five
// documents with a batch size of 2 need slices of 2, 2 and 1, so full slices and a short last one
// are both covered.
TEST_F(EmbeddedProviderTest, EmbedsDocumentsInSlicesAndQueriesWithTheModelsPrefix) {
  const std::vector<std::string> docs = {"the quick brown fox", "hello world", "unwanted running",
                                         "cafe", "this sentence is for searching"};
  const std::string query = "quick brown fox";
  // The second field is the exact text the model should see for the query: with the instruction in
  // front for the first model, unchanged for the second.
  struct Case {
    std::string model;
    std::string query_as_embedded;
  } cases[] = {
      {"bge-small-en-v1.5", "Represent this sentence for searching relevant passages: " + query},
      {"all-MiniLM-L6-v2", query},
  };
  for (const auto& c : cases) {
    auto made = make_embedder(embedded(c.model, 2), models());
    ASSERT_TRUE(made.ok()) << made.error().display();
    auto& embedder = **made;
    EXPECT_EQ(embedder.id(), "embedded/" + c.model);

    auto vectors = embedder.embed_docs(docs);
    ASSERT_TRUE(vectors.ok()) << vectors.error().display();
    ASSERT_EQ(vectors->size(), docs.size()) << c.model;
    // Comparing by position also pins the order: a vector that landed at another document's index
    // would not match its reference.
    for (size_t i = 0; i < docs.size(); ++i) {
      const Vector& v = (*vectors)[i];
      ASSERT_EQ(v.size(), 384u);
      // Summed in double so that adding 384 squares brings little rounding of its own; the vectors
      // are expected to have unit length.
      double norm = 0;
      for (float x : v) norm += double(x) * x;
      EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4) << c.model << " doc " << i;
      expect_close(v, single(c.model, docs[i]), c.model + " doc " + std::to_string(i));
    }
    // No input is a success with no vectors, not an error.
    EXPECT_TRUE(embedder.embed_docs({})->empty());

    auto q = embedder.embed_query(query);
    ASSERT_TRUE(q.ok()) << q.error().display();
    // The reference encodes the prefixed text as a plain document, so this matches only if
    // embed_query added that prefix exactly once.
    expect_close(*q, single(c.model, c.query_as_embedded), c.model + " query");
  }
}

// A configured 0 must become 1, since slices of no texts would never get through the input. The
// value 3 shows that other sizes are kept, and that a batch larger than the two texts works.
TEST_F(EmbeddedProviderTest, BatchSizeZeroActsAsOne) {
  for (uint32_t configured : {0u, 1u, 3u}) {
    auto provider = load_embedded_provider(embedded("all-MiniLM-L6-v2", configured).embeddings, models());
    ASSERT_TRUE(provider.ok()) << provider.error().display();
    EXPECT_EQ((*provider)->batch_size(), std::max<size_t>(configured, 1));
    auto vectors = (*provider)->embed_docs({"hello", "world"});
    ASSERT_TRUE(vectors.ok());
    ASSERT_EQ(vectors->size(), 2u);
    // With a batch size of 1 the second text is the first one of the second slice, so this catches
    // a result stored at its place in the slice instead of its place in the input.
    expect_close((*vectors)[1], single("all-MiniLM-L6-v2", "world"), "second text");
  }
}

// Three ways to fail: a cached model that cannot be read, a download that cannot connect, and a
// cache directory that cannot be created.
TEST_F(EmbeddedProviderTest, FailuresNameTheLoadOverItsCause) {
  testkit::TempDir dir;
  // Every file is there, so the cache is not refetched; the broken config is the cause.
  testkit::bert::write_model_folder(dir / "models" / "bge-small-en-v1.5", testkit::bert::TinyBert{.layers = 1});
  // Written after the model folder, so that it replaces the valid config.json put there a moment
  // before.
  auto config_path = dir.write("models/bge-small-en-v1.5/config.json", "{not json");
  auto broken = make_embedder(embedded("bge-small-en-v1.5", 32), dir / "models");
  ASSERT_FALSE(broken.ok());
  // At least two entries are required before indexing; a deeper cause, such as the parser's own
  // message, may follow them.
  ASSERT_GE(broken.error().chain().size(), 2u);
  EXPECT_EQ(broken.error().chain()[0], kLoadFailure);
  EXPECT_EQ(broken.error().chain()[1], "invalid model config " + config_path.string());

  // A missing model is fetched; here from a local address where nothing answers.
  std::ostringstream progress;
  bert::LoadOptions unreachable;
  unreachable.download.hub_base_url = "http://127.0.0.1:1";
  unreachable.download.progress = &progress;
  // This cache holds only the other model's folder, so the load has to turn to the hub;
  // config.json is the file the error names.
  auto fetched = load_embedded_provider(embedded("all-MiniLM-L6-v2", 32).embeddings, dir / "models", unreachable);
  ASSERT_FALSE(fetched.ok());
  ASSERT_GE(fetched.error().chain().size(), 2u);
  EXPECT_EQ(fetched.error().chain()[0], kLoadFailure);
  EXPECT_EQ(fetched.error().chain()[1],
            "could not download http://127.0.0.1:1/sentence-transformers/all-MiniLM-L6-v2/resolve/main/config.json");

  // A regular file cannot have children, so creating a directory below it fails whatever the
  // user's permissions.
  auto file = dir.write("plain-file", "x");
  auto no_cache = make_embedder(embedded("bge-small-en-v1.5", 32), file / "models");
  ASSERT_FALSE(no_cache.ok());
  // This error is outermost itself, without the load message above it, and has one cause beneath.
  EXPECT_EQ(no_cache.error().message(), "could not create model cache " + (file / "models").string());
  EXPECT_EQ(no_cache.error().chain().size(), 2u);
}

}  // namespace
// A hub that refuses bge-small-en-v1.5 with `refusal` and serves all-MiniLM-L6-v2 from a
// random-weight folder, named by HF_ENDPOINT as a user's machine names its hub.
class RefusingHub {
 public:
  // The environment variable's holder is built before the body runs, so the setenv at the end
  // decides what the tests see.
  explicit RefusingHub(int refusal) : endpoint_("HF_ENDPOINT", nullptr) {
    testkit::bert::write_model_folder(source_.path(), testkit::bert::TinyBert{.layers = 1, .max_positions = 64});
    for (std::string file : {"config.json", "tokenizer.json", "model.safetensors"}) {
      // The status is captured by value because the handler runs long after the constructor's
      // argument is gone.
      hub_.on("GET", "/BAAI/bge-small-en-v1.5/resolve/main/" + file,
              [refusal](const auto&) { return testkit::FakeHttpServer::Reply(refusal, "refused"); });
      // The file is read once, here, and the handler keeps its own copy of the bytes for every
      // request.
      hub_.on("GET", "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/" + file,
              [body = testkit::read_file(source_.path() / file)](const auto&) {
                testkit::FakeHttpServer::Reply reply(200, body);
                reply.content_type = "application/octet-stream";
                return reply;
              });
    }
    setenv("HF_ENDPOINT", hub_.base_url().c_str(), 1);
  }

 private:
  testkit::TempDir source_{"refusing-hub"};
  testkit::FakeHttpServer hub_;
  testkit::ScopedEnv endpoint_;
};

// Each case starts with a config that does not name a model, so the default applies and may be
// replaced. The hub refuses it, the fallback is loaded, and the choice is written to the config
// file while the user's own lines stay as they were.
TEST(EmbedderFallbackTest, AModelTheHubRefusesGivesWayToItsFallbackRecordedInTheConfigFile) {
  // Has the section but no model line, so the recorded line must go directly under the header,
  // ahead of batch_size, with the comment and the other section untouched.
  const std::string user_text = "# my settings\n[source]\nroot = \"~/Notes\"\n\n[embeddings]\nbatch_size = 8\n";
  struct Case {
    const char* what;
    int refusal;
    std::optional<std::string> file_text;  // nothing: no config file yet
    std::string recorded;                  // the file after the first embedder is built
  } cases[] = {
      {"403, no file", 403, std::nullopt, "[embeddings]\nmodel = \"all-MiniLM-L6-v2\"\n"},
      {"404, the user's file with the section", 404, user_text,
       "# my settings\n[source]\nroot = \"~/Notes\"\n\n[embeddings]\nmodel = \"all-MiniLM-L6-v2\"\nbatch_size = 8\n"},
      {"403, a file without the section", 403, std::string("[source]\nroot = \"~/Notes\""),
       "[source]\nroot = \"~/Notes\"\n\n[embeddings]\nmodel = \"all-MiniLM-L6-v2\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RefusingHub hub(c.refusal);
    testkit::TempDir dir;
    const auto file = dir.path() / "config.toml";
    if (c.file_text) dir.write("config.toml", *c.file_text);
    Config config = c.file_text ? *config::parse(*c.file_text) : Config{};
    // parse is given only text, so the path is set by hand; it is where the fallback gets
    // recorded, even when no file exists yet.
    config.origin.file = file;
    ASSERT_EQ(config.embeddings.model, "bge-small-en-v1.5");

    auto embedder = make_embedder(config, dir / "models");
    ASSERT_TRUE(embedder.ok()) << embedder.error().display();
    EXPECT_EQ((*embedder)->id(), "embedded/all-MiniLM-L6-v2");
    EXPECT_EQ(testkit::read_file(file), c.recorded);
    // Checked only where the file had to be created: it must be readable and writable by its owner
    // alone. The mask drops bits outside the ordinary permissions.
    if (!c.file_text) {
      EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "models" / "bge-small-en-v1.5" / "model.safetensors"));

    // The next run reads the recorded model and never asks the hub for the refused one; a
    // process that read the file before it was recorded (the MCP service beside the watcher)
    // finds the fallback there and takes it too, writing nothing more.
    auto next = config::parse(testkit::read_file(file));
    ASSERT_TRUE(next.ok()) << next.error().display();
    EXPECT_EQ(next->embeddings.model, "all-MiniLM-L6-v2");
    // The config in memory still holds the default model, unlike the file, so this stands for the
    // process that started earlier.
    auto earlier = make_embedder(config, dir / "models");
    ASSERT_TRUE(earlier.ok()) << earlier.error().display();
    EXPECT_EQ((*earlier)->id(), "embedded/all-MiniLM-L6-v2");
    EXPECT_EQ(testkit::read_file(file), c.recorded);
  }
}

// The counterpart of the fallback test: a model written in the config file, or a status that is no
// refusal, gives an error and leaves the disk as it was.
TEST(EmbedderFallbackTest, TheUsersOwnChoiceAndOtherFailuresAreNotReplaced) {
  {
    RefusingHub hub(403);
    testkit::TempDir dir;
    // The same name as the default, but spelled out by the user; that alone turns the fallback
    // into an error that suggests the change.
    const std::string text = "[embeddings]\nmodel = \"bge-small-en-v1.5\"\n";
    const auto file = dir.write("config.toml", text);
    Config config = *config::parse(text);
    config.origin.file = file;
    auto refused = make_embedder(config, dir / "models");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "the model hub does not serve BAAI/bge-small-en-v1.5 here (HTTP 403); " + file.string() +
                  " sets [embeddings] model = \"bge-small-en-v1.5\": set it to \"all-MiniLM-L6-v2\" to use that model");
    EXPECT_EQ(testkit::read_file(file), text);
  }
  {
    // A hub that fails is not a hub that refuses: nothing is replaced or written.
    RefusingHub hub(500);
    testkit::TempDir dir;
    // No model is named here, so the fallback would be allowed; only the status 500 keeps it from
    // happening.
    Config config;
    config.origin.file = dir.path() / "config.toml";
    auto failed = make_embedder(config, dir / "models");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain().back(), "the server answered with HTTP status 500");
    EXPECT_FALSE(std::filesystem::exists(config.origin.file));
  }
}

}  // namespace quarry
