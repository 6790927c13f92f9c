#include <gtest/gtest.h>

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
  EXPECT_EQ(t->suppress_blank(), (std::vector<uint32_t>{50257, *tokenizer->encode(" ")->begin()}));
  EXPECT_EQ(tokenizer->encode(" ")->size(), 1u);

  struct Case {
    uint32_t n_mels, n_vocab;
    const char* error;
  };
  const Case cases[] = {
      {0, 51866, "MLX op error: mel extractor: mel config error: n_mels must be > 0"},
      {80, 51865,
       "config parse error: n_vocab 51865 is not supported: the 100-language vocabulary of 51866 ids is required"},
  };
  for (const Case& c : cases) {
    auto refused = Transcriber::create(model_with(c.n_mels, c.n_vocab), tokenizer);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), c.error);
  }
}

}  // namespace
}  // namespace tessel::audio
