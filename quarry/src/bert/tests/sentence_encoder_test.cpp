/*
 * Checks SentenceEncoder end to end on small model folders that the test kit writes to disk. The
 * fixture tests share one two-layer folder, written once and then only read, and open it under
 * either model name, so a difference between two names comes from the name and not from the
 * weights. They compare vectors with each other rather than with stored numbers: equal ones within
 * a small tolerance, different ones by a minimum distance. The last test needs folders it can
 * damage, so it writes its own for each case.
 */
#include "quarry/bert/sentence_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "testkit/all_close.h"
#include "testkit/bert_folder.h"
#include "testkit/temp_dir.h"

namespace quarry::bert {
namespace {

class SentenceEncoderTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the folder is written a single time. Tests
  // must leave it as it is, because later ones read the same files.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("bert-folder");
    testkit::bert::write_model_folder(dir_->path(), testkit::bert::TinyBert{.layers = 2});
  }
  static void TearDownTestSuite() { delete dir_; }

  // Sets three threads whatever the caller passed in options. The check is EXPECT_ because gtest's
  // ASSERT_ macros return without a value and so cannot be used in a function that returns an
  // encoder.
  static SentenceEncoder open(std::string_view name, EncoderOptions options = {}) {
    options.threads = 3;
    auto encoder = SentenceEncoder::open(dir_->path(), name, options);
    EXPECT_TRUE(encoder.ok()) << encoder.error().display();
    return std::move(encoder).value();
  }

  // Static because gtest builds a new fixture object for each test, while the folder has to
  // outlive them all.
  static testkit::TempDir* dir_;
};

testkit::TempDir* SentenceEncoderTest::dir_ = nullptr;

// A failed ASSERT_ here leaves only this helper; the calling test goes on, and `what` tells which
// comparison failed.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, const char* what, double tolerance = 1e-5) {
  ASSERT_TRUE(testkit::all_close(a, b, {.absolute = tolerance})) << what;
}

// Euclidean distance. The length of `a` drives the loop, so `b` must be at least as long.
double distance(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(d);
}

TEST_F(SentenceEncoderTest, BatchedTextsGetTheVectorsTheyGetAlone) {
  for (const char* name : {"bge-small-en-v1.5", "all-MiniLM-L6-v2"}) {
    // With their special tokens the five texts come to at least 49 tokens, more than the 40 set
    // here, so they cannot all share one pass of that size.
    SentenceEncoder encoder = open(name, {.tokens_per_pass = 40});
    EXPECT_EQ(encoder.dimension(), 384u);
    std::vector<std::string> texts = {"the quick brown fox", "hello", "unwanted running, the world!",
                                      "a b c d e f g h i j k l m n o p q r s t u v w x y z the end", ""};
    auto batch = encoder.encode(texts, false);
    ASSERT_EQ(batch.size(), texts.size());
    // Comparing by index also checks that results keep the order of the inputs. The empty text
    // takes part too and must still give a vector of length one.
    for (size_t i = 0; i < texts.size(); ++i) {
      auto alone = encoder.encode({texts[i]}, false);
      ASSERT_EQ(alone.size(), 1u);
      expect_close(batch[i], alone[0], texts[i].c_str());
      double norm = 0;
      for (float v : alone[0]) norm += static_cast<double>(v) * v;
      EXPECT_NEAR(norm, 1.0, 1e-5);
    }
    // Without this, an encoder that gave every text the same unit vector would pass the loop
    // above.
    EXPECT_GT(distance(batch[0], batch[1]), 1e-3);
  }
}

TEST_F(SentenceEncoderTest, PoolingFollowsTheModel) {
  // Same weights, different pooling: bge takes the first token, MiniLM the mean.
  auto bge = open("bge-small-en-v1.5").encode({"the quick brown fox"}, false)[0];
  auto minilm = open("all-MiniLM-L6-v2").encode({"the quick brown fox"}, false)[0];
  EXPECT_GT(distance(bge, minilm), 1e-3);
}

TEST_F(SentenceEncoderTest, QueriesGetThePrefixOnlyForBge) {
  SentenceEncoder bge = open("bge-small-en-v1.5");
  const std::string query = "quick fox";
  expect_close(bge.encode({query}, true)[0],
               bge.encode({"Represent this sentence for searching relevant passages: " + query}, false)[0], "bge");
  // Shows that the prefix really changes the vector; if it did not, the comparison above would
  // hold even with the query flag ignored.
  EXPECT_GT(distance(bge.encode({query}, true)[0], bge.encode({query}, false)[0]), 1e-3);

  SentenceEncoder minilm = open("all-MiniLM-L6-v2");
  expect_close(minilm.encode({query}, true)[0], minilm.encode({query}, false)[0], "minilm");
}

TEST_F(SentenceEncoderTest, LongTextsAreCutToTheTokenLimit) {
  SentenceEncoder encoder = open("all-MiniLM-L6-v2");
  EXPECT_EQ(encoder.max_tokens(), 512u);
  // Each word is one token, and [CLS] and [SEP] take two of the 512 places, so 510 words are what
  // remains of the 700.
  std::string first_510, longer;
  for (int i = 0; i < 700; ++i) {
    const char* word = i % 3 == 0 ? "the " : i % 3 == 1 ? "fox " : "world ";
    if (i < 510) first_510 += word;
    longer += word;
  }
  auto cut = encoder.encode({longer}, false)[0];
  expect_close(cut, encoder.encode({first_510}, false)[0], "cut");
  for (float v : cut) ASSERT_TRUE(std::isfinite(v));

  // A limit of 8 leaves six places beside the special tokens, hence the six words in the expected
  // text.
  SentenceEncoder short_limit = open("all-MiniLM-L6-v2", {.max_tokens = 8});
  expect_close(short_limit.encode({longer}, false)[0], short_limit.encode({"the fox world the fox world"}, false)[0],
               "limit 8");
}

TEST(SentenceEncoderOpen, ReportsMissingCorruptOrMismatchedFiles) {
  // `expected` is only a part of the message, so paths around it may vary. Shortening the weights
  // to 100000 bytes works only while the written file is longer than that. The unknown model
  // damages nothing: its name alone must cause the error.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string model = "bge-small-en-v1.5";
    const char* expected;
  } cases[] = {
      {"no weights", [](const auto& dir) { std::filesystem::remove(dir / "model.safetensors"); }, "bge-small-en-v1.5",
       "model.safetensors: No such file or directory"},
      {"no tokenizer", [](const auto& dir) { std::filesystem::remove(dir / "tokenizer.json"); }, "bge-small-en-v1.5",
       "could not open"},
      {"truncated weights",
       [](const auto& dir) { std::filesystem::resize_file(dir / "model.safetensors", 100000); }, "bge-small-en-v1.5",
       "lies outside"},
      {"bad config", [](const auto& dir) { std::ofstream(dir / "config.json") << "{"; }, "bge-small-en-v1.5",
       "invalid model config"},
      {"unknown model", [](const auto&) {}, "bge-large-en", "unsupported embedded model \"bge-large-en\" (supported: "
                                                            "bge-small-en-v1.5, all-MiniLM-L6-v2)"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's damage from causing the next one's error.
    testkit::TempDir dir;
    testkit::bert::write_model_folder(dir.path(), testkit::bert::TinyBert{.layers = 1, .max_positions = 16});
    c.damage(dir.path());
    auto encoder = SentenceEncoder::open(dir.path(), c.model);
    ASSERT_FALSE(encoder.ok()) << c.name;
    EXPECT_NE(encoder.error().display().find(c.expected), std::string::npos) << c.name << ": "
                                                                             << encoder.error().display();
  }

  testkit::TempDir narrow;
  // This folder is undamaged and consistent in itself; only its hidden size of 64 disagrees with
  // the 384 that the model name calls for.
  testkit::bert::write_model_folder(narrow.path(), testkit::bert::TinyBert{.hidden = 64, .layers = 1, .heads = 4,
                                                               .intermediate = 128, .max_positions = 16});
  auto encoder = SentenceEncoder::open(narrow.path(), "all-MiniLM-L6-v2");
  ASSERT_FALSE(encoder.ok());
  EXPECT_NE(encoder.error().display().find("has hidden_size 64, but all-MiniLM-L6-v2 has 384"), std::string::npos);
}

}  // namespace
}  // namespace quarry::bert
