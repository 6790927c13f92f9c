/*
 * Exercises Transcriber::create without model weights: which pairs of model sizes and tokenizer it
 * accepts, which message it gives for those it refuses, and which suppress lists it builds. Models
 * here carry just a config, while the tokenizer is written to a temporary folder and read back.
 * Error texts are compared in full, so rewording one means changing it here too.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/transcriber.h"
#include "testkit/temp_dir.h"

namespace tessel::audio {
namespace {

std::shared_ptr<const WhisperTokenizer> tokenizer_for_test(const testkit::TempDir& dir) {
  test_support::write_whisper_tokenizer(dir.path());
  auto tok = WhisperTokenizer::from_path(dir.path());
  EXPECT_TRUE(tok.ok());
  return *tok;
}

// Only the two sizes are set; create succeeds on such a model, so it must not come to depend on
// loaded weights.
std::shared_ptr<const WhisperModel> model_with(uint32_t n_mels, uint32_t n_vocab) {
  auto model = std::make_shared<WhisperModel>();
  model->config.n_mels = n_mels;
  model->config.n_vocab = n_vocab;
  return model;
}

TEST(Transcriber, BuildsTheFrontEndAndRefusesWhatItCannotServe) {
  testkit::TempDir dir;
  const auto tokenizer = tokenizer_for_test(dir);

  auto t = Transcriber::create(model_with(128, 51866), tokenizer);
  ASSERT_TRUE(t.ok()) << t.error().display();
  EXPECT_EQ(t->mel().n_mels(), 128u);
  EXPECT_EQ(t->suppress_tokens(), tokenizer->suppress_tokens());
  // The order matters as well as the content: end of text comes first, then the id of a single
  // space. The next check makes sure that the space is one token, so taking its first id loses
  // nothing.
  EXPECT_EQ(t->suppress_blank(), (std::vector<uint32_t>{50257, *tokenizer->encode(" ")->begin()}));
  EXPECT_EQ(tokenizer->encode(" ")->size(), 1u);

  struct Case {
    uint32_t n_mels, n_vocab;
    const char* error;
  };
  // Each row breaks one thing, so the message can have just one cause: the first keeps a valid
  // vocabulary, and the others keep a valid band count. The tokenizer stays the 100-language one.
  // Beside 51865 ids, end of text still matches and translate is the id reported; beside 51864,
  // end of text itself is one off.
  const Case cases[] = {
      {0, 51866, "MLX op error: mel extractor: mel config error: n_mels must be > 0"},
      {80, 51867,
       "config parse error: n_vocab 51867 is not a Whisper vocabulary: 51864 (English-only), 51865 (99 languages) "
       "and 51866 (100 languages) ids are supported"},
      // A 100-language tokenizer beside a 99-language model would read every id from the
      // translate token on one place off.
      {80, 51865,
       "config parse error: tokenizer.json does not belong to this model: <|translate|> is id 50359 there, but "
       "50358 in the 99 languages vocabulary of 51865 ids the model has"},
      {80, 51864,
       "config parse error: tokenizer.json does not belong to this model: <|endoftext|> is id 50257 there, but "
       "50256 in the English-only vocabulary of 51864 ids the model has"},
  };
  for (const Case& c : cases) {
    auto refused = Transcriber::create(model_with(c.n_mels, c.n_vocab), tokenizer);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), c.error);
  }
}

// Each vocabulary size with its own tokenizer: the ids of the suppress lists follow the size.
TEST(Transcriber, SuppressListsFollowTheVocabulary) {
  for (uint32_t n_vocab : {51864u, 51865u, 51866u}) {
    SCOPED_TRACE(n_vocab);
    testkit::TempDir dir;
    test_support::write_whisper_tokenizer(dir.path(), n_vocab);
    auto tokenizer = WhisperTokenizer::from_path(dir.path());
    ASSERT_TRUE(tokenizer.ok());
    auto t = Transcriber::create(model_with(80, n_vocab), *tokenizer);
    ASSERT_TRUE(t.ok()) << t.error().display();
    const WhisperVocab& v = t->vocab();
    EXPECT_EQ(v.n_vocab, n_vocab);
    EXPECT_EQ(t->suppress_blank().front(), v.end_of_text);
    // binary_search needs suppress_tokens in ascending order; an unsorted list could fail here
    // even with every id present.
    for (uint32_t id : {v.start_of_transcript, v.transcribe, v.translate, v.no_speech})
      EXPECT_TRUE(std::binary_search(t->suppress_tokens().begin(), t->suppress_tokens().end(), id)) << id;
    // Nothing of another vocabulary's special ids: the timestamp 0.00 s is never suppressed.
    EXPECT_FALSE(std::binary_search(t->suppress_tokens().begin(), t->suppress_tokens().end(), v.first_timestamp));
    EXPECT_EQ(*(*tokenizer)->token_id("<|0.00|>"), v.first_timestamp);
  }
}

}  // namespace
}  // namespace tessel::audio
