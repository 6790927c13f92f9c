// The decode filters and the greedy choice on hand-built rows of logits, and greedy decoding on
// a random-weight model.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessel/audio/decode_filters.h"
#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/whisper_model.h"
#include "tessel/audio/whisper_tokens.h"
#include "testkit/temp_dir.h"

namespace tessel::audio {
namespace {

using namespace whisper_tokens;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint32_t kText = 440;  // any text token
uint32_t ts(double seconds) { return kFirstTimestamp + uint32_t(std::lround(seconds / 0.02)); }

// Which ids of a filtered row are still open, checked at a few ids of each kind.
struct Open {
  std::vector<uint32_t> open, masked;
};

DecodeFilters suppressing(std::vector<uint32_t> tokens, std::vector<uint32_t> blank) {
  DecodeFilters filters;
  filters.suppress_tokens = std::move(tokens);
  filters.suppress_blank = std::move(blank);
  return filters;
}

void expect_open(const std::vector<float>& row, const Open& want) {
  for (uint32_t id : want.open) EXPECT_TRUE(std::isfinite(row[id])) << "id " << id << " should stay open";
  for (uint32_t id : want.masked) EXPECT_EQ(row[id], -kInf) << "id " << id << " should be masked";
}

TEST(DecodeFilters, TimestampGrammarOnAFullVocabulary) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sampled;
    bool at_begin;
    Open want;
  };
  const Case cases[] = {
      {"the first token is a timestamp of at most 1.00 s",
       {},
       true,
       {{ts(0), ts(0.5), ts(1.0)},
        {0, kText, kEndOfText, kStartOfTranscript, kNoSpeech, kNoTimestamps, ts(1.02), ts(18.98), kVocabSize - 1}}},
      {"after a segment closes at 2.00: no text; 2.00, later and end of text open",
       {ts(0), kText, kText + 1, ts(2.0)},
       false,
       {{ts(2.0), ts(2.02), kVocabSize - 1, kEndOfText}, {0, kText, kLastText, ts(0), ts(1.98), kNoTimestamps}}},
      {"after an opening timestamp and text: only later timestamps",
       {ts(0), kText},
       false,
       {{kText, kEndOfText, ts(0.02), ts(29.98)}, {ts(0)}}},
      {"two timestamps in a row: no timestamp",
       {ts(0), kText, ts(1.0), ts(1.0)},
       false,
       {{kText, kEndOfText}, {ts(0), ts(1.0), ts(1.02), kVocabSize - 1}}},
      {"one timestamp alone: no timestamp",
       {ts(0.4)},
       false,
       {{kText, kEndOfText}, {ts(0), ts(0.4), ts(3.0)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> row(kVocabSize, 0.0f);
    // Text far ahead of any timestamp, so that the mass rule forces nothing.
    for (uint32_t i = 0; i < kFirstTimestamp; ++i) row[i] = 40.0f;
    DecodeFilters{}.apply(row, c.sampled, c.at_begin);
    expect_open(row, c.want);
  }
}

TEST(DecodeFilters, SuppressListsAndTheTimestampMass) {
  DecodeFilters filters = suppressing({11, 13, kStartOfTranscript, kNoSpeech, kVocabSize + 5}, {kEndOfText, 220, kVocabSize});
  std::vector<float> row(kVocabSize, 1.0f);
  row[kText] = 30.0f;
  filters.apply(row, std::vector<uint32_t>{ts(0), kText}, true);
  expect_open(row, {{kText, 12}, {11, 13, kStartOfTranscript, kNoSpeech, kEndOfText, 220}});
  row.assign(kVocabSize, 1.0f);
  row[kText] = 30.0f;
  filters.apply(row, std::vector<uint32_t>{ts(0), kText}, false);
  expect_open(row, {{kEndOfText, 220}, {11, 13}});

  // The timestamps' summed mass against the best other logit: only strictly above forces a
  // timestamp. 1501 timestamps of logit 0 have the log-mass ln(1501); NaN counts in no maximum.
  const float mass = std::log(1501.0f);
  struct Case {
    float best_other;
    bool forced;
  };
  for (const Case& c : {Case{mass - 0.01f, true}, Case{mass, false}, Case{mass + 0.01f, false}}) {
    row.assign(kVocabSize, -kInf);
    for (uint32_t i = kFirstTimestamp; i < kVocabSize; ++i) row[i] = 0.0f;
    row[kText] = c.best_other;
    row[3] = kNaN;
    DecodeFilters{}.apply(row, std::vector<uint32_t>{kText}, false);
    EXPECT_EQ(row[kText] == -kInf, c.forced) << "best other " << c.best_other;
    EXPECT_EQ(row[kFirstTimestamp], 0.0f);
  }
}

// The same grammar over the English-only and the 99-language vocabularies, whose timestamps
// and end of text sit lower: nothing of the 100-language ids is touched.
TEST(DecodeFilters, TheGrammarFollowsTheVocabulary) {
  for (uint32_t n_vocab : {51864u, 51865u}) {
    SCOPED_TRACE(n_vocab);
    const WhisperVocab v = *WhisperVocab::of_size(n_vocab);
    DecodeFilters filters;
    filters.vocab = v;
    const uint32_t t0 = v.first_timestamp;
    std::vector<float> row(n_vocab, 0.0f);
    for (uint32_t i = 0; i < t0; ++i) row[i] = 40.0f;
    filters.apply(row, {}, true);
    // Timestamps 0.00 to 1.00 s open, from 1.02 s on masked; the no-timestamps id masked.
    expect_open(row, {{t0, t0 + 50}, {kText, v.end_of_text, v.no_timestamps, t0 + 51, n_vocab - 1}});

    row.assign(n_vocab, 0.0f);
    for (uint32_t i = 0; i < t0; ++i) row[i] = 40.0f;
    const std::vector<uint32_t> closed = {t0, kText, t0 + 100};
    filters.apply(row, closed, false);
    expect_open(row, {{v.end_of_text, t0 + 100, n_vocab - 1}, {kText, v.end_of_text - 1, t0, t0 + 99}});
  }
}

TEST(DecodeFilters, ShortRowsAreNeverWrittenOutside) {
  for (size_t n : {size_t(100), size_t(kNoTimestamps), size_t(kFirstTimestamp), size_t(kFirstTimestamp + 3)}) {
    SCOPED_TRACE(n);
    std::vector<float> storage(n + 8, 7.0f);  // guard values behind the row
    std::span<float> row(storage.data(), n);
    DecodeFilters filters = suppressing({5, uint32_t(n), uint32_t(n + 3), kVocabSize}, {kEndOfText, uint32_t(n + 1)});
    for (const std::vector<uint32_t>& sampled :
         {std::vector<uint32_t>{}, {kFirstTimestamp + 1}, {kFirstTimestamp, kText, kFirstTimestamp + 2}}) {
      filters.apply(row, sampled, true);
      for (size_t i = n; i < storage.size(); ++i) ASSERT_EQ(storage[i], 7.0f) << "wrote past the row at " << i;
    }
    EXPECT_EQ(row[5], -kInf);
  }
}

TEST(GreedyChoice, TakesTheLowestOfTheLargest) {
  struct Case {
    std::vector<float> row;
    uint32_t id;
  };
  const Case cases[] = {
      {{1, 3, 3, 2}, 1},   {{kNaN, 1, kNaN, 2}, 3},   {{-kInf, -kInf}, 0}, {{kNaN, kNaN, -kInf}, 0},
      {{-kInf, -5, -kInf}, 1}, {{kInf, kInf}, 0}, {{0.5f}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(greedy_choice(c.row), c.id);
}

class GreedyDecode : public testing::Test {
 protected:
  std::shared_ptr<const WhisperModel> model_with_context(uint32_t n_text_ctx) {
    test_support::WhisperShape shape;
    shape.n_audio_ctx = 1500;
    shape.n_text_ctx = n_text_ctx;
    const auto random = test_support::RandomWhisper::make(shape, 31, false);
    const auto folder = dir_.path() / std::to_string(n_text_ctx);
    test_support::write_whisper_folder(random, folder);
    auto loaded = WhisperModel::load(folder);
    EXPECT_TRUE(loaded.ok()) << loaded.error().display();
    return std::make_shared<WhisperModel>(std::move(loaded).value());
  }
  Array features(const WhisperModel& model) {
    std::vector<float> mel(size_t(3000) * model.config.n_mels);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = float(std::sin(double(i) * 0.37)) * 0.5f;
    auto input = Array::from_bytes({reinterpret_cast<const uint8_t*>(mel.data()), mel.size() * 4},
                                   {1, 3000, int32_t(model.config.n_mels)}, mlx::Dtype::F32);
    auto out = model.encoder.forward(*input, Device::Gpu);
    EXPECT_TRUE(out.ok());
    return std::move(out).value();
  }
  testkit::TempDir dir_;
};

TEST_F(GreedyDecode, StopsAtTheBudgetWithoutAddingEndOfText) {
  struct Case {
    uint32_t ctx;
    size_t prompt;
    size_t budget;
  };
  const auto small = model_with_context(16);
  const auto full = model_with_context(448);
  const Array small_features = features(*small), full_features = features(*full);
  // End of text masked everywhere, so every window runs to its budget.
  const DecodeFilters no_end = suppressing({kEndOfText}, {});
  for (const Case& c : {Case{16, 3, 8}, Case{16, 14, 2}, Case{16, 16, 0}, Case{448, 227, 221}}) {
    SCOPED_TRACE(testing::Message() << "ctx " << c.ctx << " prompt " << c.prompt);
    std::vector<uint32_t> prompt(c.prompt, kText);
    prompt[0] = kStartOfTranscript;
    const WhisperModel& model = c.ctx == 16 ? *small : *full;
    auto tokens = model.greedy_decode(c.ctx == 16 ? small_features : full_features, prompt, no_end, Device::Gpu);
    ASSERT_TRUE(tokens.ok()) << tokens.error().display();
    // A full context still decodes the prefill's token: the budget counts from one.
    EXPECT_EQ(tokens->tokens.size(), std::max<size_t>(c.budget, 1));
    EXPECT_GE(tokens->tokens.front(), kFirstTimestamp);
  }
}

TEST_F(GreedyDecode, AStopRequestEndsItBetweenSteps) {
  const auto model = model_with_context(448);
  const std::vector<uint32_t> prompt = {kStartOfTranscript, kFirstLanguage, kTranscribe};
  std::stop_source stop;
  stop.request_stop();
  auto tokens = model->greedy_decode(features(*model), prompt, suppressing({kEndOfText}, {}), Device::Gpu,
                                     stop.get_token());
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().display(), "transcription cancelled");
}

TEST_F(GreedyDecode, TheFirstTokenIsATimestampAndEndOfTextIsDropped) {
  const auto model = model_with_context(448);
  const std::vector<uint32_t> prompt = {kStartOfTranscript, kFirstLanguage, kTranscribe};
  // Everything but end of text masked after the first token: the window is that one timestamp.
  DecodeFilters only_timestamp_then_end;
  for (uint32_t id = 0; id < kVocabSize; ++id)
    if (id != kEndOfText && id < kFirstTimestamp) only_timestamp_then_end.suppress_tokens.push_back(id);
  auto tokens = model->greedy_decode(features(*model), prompt, only_timestamp_then_end, Device::Gpu);
  ASSERT_TRUE(tokens.ok()) << tokens.error().display();
  ASSERT_EQ(tokens->tokens.size(), 1u);
  EXPECT_GE(tokens->tokens.front(), kFirstTimestamp);
}

// What silence is judged by, against the same positions run in one pass without caches: the
// no-speech probability of the raw logits at the start of transcript (after a previous-text
// context, so that it is not the last prompt position), and the mean log-probability of the
// chosen tokens under the filters, the end of text included, over one more than the tokens.
TEST_F(GreedyDecode, ReportsTheNoSpeechProbabilityAndTheMeanLogProbability) {
  const auto model = model_with_context(448);
  const Array audio = features(*model);
  const std::vector<uint32_t> prompt = {kStartOfPrevious, kText, kText + 1, kStartOfTranscript, kFirstLanguage,
                                        kTranscribe};
  DecodeFilters filters = suppressing({}, {});
  ASSERT_EQ(model->config.n_vocab, kVocabSize);
  filters.vocab = *WhisperVocab::of_size(kVocabSize);
  auto decoded = model->greedy_decode(audio, prompt, filters, Device::Gpu);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  ASSERT_FALSE(decoded->tokens.empty());

  std::vector<uint32_t> fed = prompt;
  fed.insert(fed.end(), decoded->tokens.begin(), decoded->tokens.end());
  std::vector<int32_t> ids(fed.begin(), fed.end());
  auto batch = Array::from_bytes({reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 4},
                                 {1, int32_t(ids.size())}, mlx::Dtype::I32);
  ASSERT_TRUE(batch.ok());
  auto out = model->decoder.forward(*batch, audio, 0, {}, {}, Device::Gpu);
  ASSERT_TRUE(out.ok()) << out.error().display();
  auto all = logits_to_f32(out->logits, fed.size() * kVocabSize, Device::Gpu);
  ASSERT_TRUE(all.ok());
  const auto row_at = [&](size_t position) {
    return std::vector<float>(all->begin() + ptrdiff_t(position * kVocabSize),
                              all->begin() + ptrdiff_t((position + 1) * kVocabSize));
  };
  const auto log_softmax_at = [](const std::vector<float>& row, uint32_t id) {
    double top = -kInf;
    for (float v : row) top = std::max(top, double(v));
    double sum = 0;
    for (float v : row) sum += std::isfinite(v) ? std::exp(double(v) - top) : 0.0;
    return double(row[id]) - top - std::log(sum);
  };
  // In log space: on random weights the probability is near 1 / n_vocab.
  EXPECT_NEAR(std::log(decoded->no_speech_prob), log_softmax_at(row_at(3), filters.vocab.no_speech), 1e-3);

  const bool ended = decoded->tokens.size() < 224;  // stopped by end of text, not by the budget
  std::vector<uint32_t> chosen = decoded->tokens;
  if (ended) chosen.push_back(kEndOfText);
  double sum = 0;
  for (size_t i = 0; i < chosen.size(); ++i) {
    std::vector<float> row = row_at(prompt.size() - 1 + i);
    filters.apply(row, std::span(chosen).first(i), i == 0);
    sum += log_softmax_at(row, chosen[i]);
  }
  EXPECT_NEAR(decoded->avg_logprob, sum / double(decoded->tokens.size() + 1), 1e-3);
}

}  // namespace
}  // namespace tessel::audio
