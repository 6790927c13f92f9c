#include "quarry/embed/embedded_provider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "quarry/bert/sentence_encoder.h"
#include "testkit/all_close.h"
#include "testkit/bert_folder.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

constexpr const char* kLoadFailure = "could not load the embedded model (first run downloads it)";

// A models cache with both catalogue models present as random-weight folders, so nothing is
// ever fetched.
class EmbeddedProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("embedded-provider");
    for (const char* name : {"bge-small-en-v1.5", "all-MiniLM-L6-v2"})
      testkit::bert::write_model_folder(models() / name, testkit::bert::TinyBert{.layers = 1, .max_positions = 64});
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path models() { return dir_->path() / "models"; }

  static Config embedded(std::string model, uint32_t batch_size) {
    Config c;
    c.embeddings.provider = "embedded";
    c.embeddings.model = std::move(model);
    c.embeddings.batch_size = batch_size;
    return c;
  }

  // The same model opened on its own, one text per call, as the reference.
  static Vector single(const std::string& model, const std::string& text) {
    auto encoder = bert::SentenceEncoder::open(models() / model, model);
    EXPECT_TRUE(encoder.ok()) << encoder.error().display();
    return encoder->encode({text}, /*is_query=*/false).at(0);
  }

  static testkit::TempDir* dir_;
};

testkit::TempDir* EmbeddedProviderTest::dir_ = nullptr;

void expect_close(const Vector& a, const Vector& b, const std::string& what) {
  ASSERT_TRUE(testkit::all_close(a, b, {.absolute = 1e-5})) << what;
}

TEST_F(EmbeddedProviderTest, EmbedsDocumentsInSlicesAndQueriesWithTheModelsPrefix) {
  const std::vector<std::string> docs = {"the quick brown fox", "hello world", "unwanted running",
                                         "cafe", "this sentence is for searching"};
  const std::string query = "quick brown fox";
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
    for (size_t i = 0; i < docs.size(); ++i) {
      const Vector& v = (*vectors)[i];
      ASSERT_EQ(v.size(), 384u);
      double norm = 0;
      for (float x : v) norm += double(x) * x;
      EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4) << c.model << " doc " << i;
      expect_close(v, single(c.model, docs[i]), c.model + " doc " + std::to_string(i));
    }
    EXPECT_TRUE(embedder.embed_docs({})->empty());

    auto q = embedder.embed_query(query);
    ASSERT_TRUE(q.ok()) << q.error().display();
    expect_close(*q, single(c.model, c.query_as_embedded), c.model + " query");
  }
}

TEST_F(EmbeddedProviderTest, BatchSizeZeroActsAsOne) {
  for (uint32_t configured : {0u, 1u, 3u}) {
    auto provider = load_embedded_provider(embedded("all-MiniLM-L6-v2", configured).embeddings, models());
    ASSERT_TRUE(provider.ok()) << provider.error().display();
    EXPECT_EQ((*provider)->batch_size(), std::max<size_t>(configured, 1));
    auto vectors = (*provider)->embed_docs({"hello", "world"});
    ASSERT_TRUE(vectors.ok());
    ASSERT_EQ(vectors->size(), 2u);
    expect_close((*vectors)[1], single("all-MiniLM-L6-v2", "world"), "second text");
  }
}

TEST_F(EmbeddedProviderTest, FailuresNameTheLoadOverItsCause) {
  testkit::TempDir dir;
  // Every file is there, so the cache is not refetched; the broken config is the cause.
  testkit::bert::write_model_folder(dir / "models" / "bge-small-en-v1.5", testkit::bert::TinyBert{.layers = 1});
  auto config_path = dir.write("models/bge-small-en-v1.5/config.json", "{not json");
  auto broken = make_embedder(embedded("bge-small-en-v1.5", 32), dir / "models");
  ASSERT_FALSE(broken.ok());
  ASSERT_GE(broken.error().chain().size(), 2u);
  EXPECT_EQ(broken.error().chain()[0], kLoadFailure);
  EXPECT_EQ(broken.error().chain()[1], "invalid model config " + config_path.string());

  // A missing model is fetched; here from a local address where nothing answers.
  std::ostringstream progress;
  bert::LoadOptions unreachable;
  unreachable.download.hub_base_url = "http://127.0.0.1:1";
  unreachable.download.progress = &progress;
  auto fetched = load_embedded_provider(embedded("all-MiniLM-L6-v2", 32).embeddings, dir / "models", unreachable);
  ASSERT_FALSE(fetched.ok());
  ASSERT_GE(fetched.error().chain().size(), 2u);
  EXPECT_EQ(fetched.error().chain()[0], kLoadFailure);
  EXPECT_EQ(fetched.error().chain()[1],
            "could not download http://127.0.0.1:1/sentence-transformers/all-MiniLM-L6-v2/resolve/main/config.json");

  auto file = dir.write("plain-file", "x");
  auto no_cache = make_embedder(embedded("bge-small-en-v1.5", 32), file / "models");
  ASSERT_FALSE(no_cache.ok());
  EXPECT_EQ(no_cache.error().message(), "could not create model cache " + (file / "models").string());
  EXPECT_EQ(no_cache.error().chain().size(), 2u);
}

}  // namespace
}  // namespace quarry
