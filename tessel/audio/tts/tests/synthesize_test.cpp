// The synthesis loop: its checks before any work on the tiny model's folders, and the order of
// the networks' inputs through a recording stand-in with scripted choices.

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/audio/tts_codec.h"
#include "tessel/audio/tts_synthesize.h"
#include "tessel/audio/tts_test_support/tiny_speech.h"
#include "tessel/mlx/ops.h"
#include "testkit/temp_dir.h"

namespace tessel::audio::tts {
namespace {

namespace ts = tts_test_support;
using Vec = std::vector<float>;

constexpr int32_t kWidth = 4;  // the stand-in's hidden width
constexpr int32_t kPredictorVocab = 32;

Vec floats_of(const Array& a) {
  auto f = a.astype(mlx::Dtype::F32, Device::Cpu);
  auto bytes = f->to_bytes();
  Vec out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

std::vector<int32_t> ints_of(const Array& a) {
  auto bytes = a.to_bytes();
  std::vector<int32_t> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

Array f32(const Vec& v, std::vector<int32_t> shape) {
  return *Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, shape, mlx::Dtype::F32);
}

// Rows [1, k, 4] with `channel` holding each id: which embedding fed a position stays visible
// in the sums the loop builds.
Array rows_marking(const Array& ids, int channel) {
  const std::vector<int32_t> v = ints_of(ids);
  Vec rows(v.size() * kWidth, 0.0f);
  for (size_t i = 0; i < v.size(); ++i) rows[i * kWidth + size_t(channel)] = float(v[i]);
  return f32(rows, {1, int32_t(v.size()), kWidth});
}

// The networks replaced by host arithmetic: text ids on channel 0, talker codec ids on channel
// 1, predictor codes on channel 2 (as 1000 x table + code); the talker's choices come from a
// script, the predictor's head g always picks code g + 1.
class RecordingNetworks : public SynthesisNetworks {
 public:
  struct TalkerCall {
    Vec input;  // [L x 4]
    int32_t offset;
  };
  struct PredictorCall {
    int32_t length, offset;
    size_t head;
  };
  // step -> logits over the codec vocabulary for the talker's last position.
  std::function<Vec(int32_t step)> script;
  int32_t vocab = 3072;

  std::vector<TalkerCall> talker_calls;
  std::vector<PredictorCall> predictor_calls;
  int clears = 0;
  std::vector<int32_t> decoded;  // the codes handed to the codec, [16 x T]
  int32_t decoded_frames = 0;

  TtsResult<Array> embed_text(const Array& ids) override { return rows_marking(ids, 0); }
  TtsResult<Array> embed_codec(const Array& ids) override { return rows_marking(ids, 1); }
  TtsResult<Array> embed_group_code(size_t table, int32_t code) override {
    Vec row(kWidth, 0.0f);
    row[2] = float(1000 * int32_t(table) + code);
    return f32(row, {1, 1, kWidth});
  }
  TtsResult<Array> project(const Array& x) override { return TRY(x.try_clone()); }
  TtsResult<TalkerModel::Output> talker(const Array& x, int32_t offset) override {
    const int32_t length = TRY(x.dim(1));
    talker_calls.push_back({floats_of(x), offset});
    Vec logits(size_t(length) * size_t(vocab), 0.0f);
    const Vec last = script(int32_t(talker_calls.size()) - 1);
    std::copy(last.begin(), last.end(), logits.end() - vocab);
    return TalkerModel::Output{f32(logits, {1, length, vocab}), TRY(x.try_clone())};
  }
  void clear_predictor() override { ++clears; }
  TtsResult<Array> predictor(const Array& x, int32_t offset, size_t head) override {
    const int32_t length = TRY(x.dim(1));
    predictor_calls.push_back({length, offset, head});
    Vec logits(size_t(length * kPredictorVocab), 0.0f);
    logits[size_t((length - 1) * kPredictorVocab) + head + 1] = 1.0f;
    return f32(logits, {1, length, kPredictorVocab});
  }
  TtsResult<std::vector<float>> decode(const Array& codes) override {
    decoded = ints_of(codes);
    decoded_frames = TRY(codes.dim(2));
    return std::vector<float>(size_t(decoded_frames) * 3, 0.25f);
  }
};

// Logits with `code` on top.
Vec choose(int32_t code, int32_t vocab = 3072) {
  Vec v(size_t(vocab), 0.0f);
  v[size_t(code)] = 1.0f;
  return v;
}

struct LogLine {
  std::string message;
  std::string step;
};

class SynthesizeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testkit::TempDir("tts-synth");
    ts::write_tiny_speech(model_dir(), codec_dir());
  }
  static void TearDownTestSuite() { delete shared_; }
  static std::filesystem::path model_dir() { return shared_->path() / "model"; }
  static std::filesystem::path codec_dir() { return shared_->path() / "codec"; }

  static TtsConfig config() { return *TtsConfig::from_json(ts::speech_config_json(ts::tiny_speech_shape())); }
  static std::shared_ptr<const TtsTokenizer> tokenizer() { return *TtsTokenizer::from_path(model_dir()); }
  std::vector<uint32_t> prompt(std::string_view text) const {
    auto ids = tokenizer()->encode_prompt(text);
    EXPECT_TRUE(ids.ok()) << ids.error().display();
    return ids.ok() ? *ids : std::vector<uint32_t>{};
  }

  // The loop's own log lines, in order.
  std::vector<LogLine> lines;
  common::ScopedLogSink sink{[this](const common::LogEvent& e) {
    if (e.target != "tessel_audio::tts") return;
    const std::string* step = e.field("step");
    const std::string* frames = e.field("frames");
    lines.push_back({e.message, step ? *step : frames ? "frames=" + *frames : ""});
  }};

  static testkit::TempDir* shared_;
};

testkit::TempDir* SynthesizeTest::shared_ = nullptr;

TEST_F(SynthesizeTest, RefusesBlankTextAndUnknownVoicesBeforeAnyLoad) {
  // Folders without weights: any load would fail with a different error.
  TtsModel model(config(), shared_->path() / "absent", shared_->path() / "absent-codec");
  struct Case {
    const char* text;
    const char* voice;
    TtsError::Kind kind;
  };
  const Case cases[] = {
      {" \t\n\u3000", "nobody", TtsError::Kind::EmptyInput},
      {"", "serena", TtsError::Kind::EmptyInput},
      {"hello", "Serena", TtsError::Kind::UnknownVoice},
      {"hello", "serena ", TtsError::Kind::UnknownVoice},
      {"hello", "", TtsError::Kind::UnknownVoice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "/" + c.voice);
    auto result = synthesize(c.text, c.voice, model, *tokenizer());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
  }
  EXPECT_EQ(synthesize("  ", "x", model, *tokenizer()).error().display(), "empty text input");
  // The voices listed are the model's own, not those of some published checkpoint.
  EXPECT_EQ(synthesize("hi", "Serena", model, *tokenizer()).error().display(),
            "unknown voice 'Serena'; valid voices: ryan, serena");
  EXPECT_EQ(model.talker(), nullptr);
  auto loads = synthesize("hi", "serena", model, *tokenizer());
  ASSERT_FALSE(loads.ok());
  EXPECT_EQ(loads.error().kind, TtsError::Kind::ModelLoad) << "a known voice reaches the load";
}

// One spoken token: the 9-position prompt, then tts_eos with the first frame's codes, then
// tts_pad for every later frame.
TEST_F(SynthesizeTest, AOneTokenTextFeedsThePromptThenTheEndMarkerThenPadding) {
  const std::vector<uint32_t> ids = prompt("a");
  ASSERT_EQ(ids.size(), 9u);
  const uint32_t a = ids[3];
  RecordingNetworks nets;
  const int32_t codes0[] = {11, 12, 13};
  nets.script = [&](int32_t step) { return choose(step < 3 ? codes0[step] : int32_t(ts::tiny_speech_shape().codec_eos)); };
  auto speech = run_synthesis(nets, config(), ids, ts::kSerenaId);
  ASSERT_TRUE(speech.ok()) << speech.error().display();
  EXPECT_EQ(speech->sample_rate, 24000u);
  EXPECT_EQ(speech->samples.size(), 9u);

  ASSERT_EQ(nets.talker_calls.size(), 4u);
  // Channel 0: text ids; channel 1: talker codec ids.
  const Vec& first = nets.talker_calls[0].input;
  const float want_prompt[9][2] = {{float(ids[0]), 0},
                                   {float(ids[1]), 0},
                                   {float(ids[2]), 0},
                                   {float(ts::kTtsPadId), float(ts::kCodecNothinkId)},
                                   {float(ts::kTtsPadId), float(ts::kCodecThinkBosId)},
                                   {float(ts::kTtsPadId), float(ts::kCodecThinkEosId)},
                                   {float(ts::kTtsPadId), float(ts::kSerenaId)},
                                   {float(ts::kTtsBosId), float(ts::kCodecPadId)},
                                   {float(a), float(ts::kCodecBosId)}};
  ASSERT_EQ(first.size(), 9u * kWidth);
  for (size_t p = 0; p < 9; ++p) {
    EXPECT_EQ(first[p * kWidth], want_prompt[p][0]) << "position " << p;
    EXPECT_EQ(first[p * kWidth + 1], want_prompt[p][1]) << "position " << p;
  }
  // Each later input: the marker, the frame's first code and the sum of its 15 predicted codes.
  float predicted_sum = 0;
  for (int32_t g = 0; g < 15; ++g) predicted_sum += float(1000 * g + g + 1);
  const float want_marker[] = {float(ts::kTtsEosId), float(ts::kTtsPadId), float(ts::kTtsPadId)};
  const int32_t want_offset[] = {9, 10, 11};
  for (size_t i = 1; i < 4; ++i) {
    const Vec& in = nets.talker_calls[i].input;
    ASSERT_EQ(in.size(), size_t(kWidth));
    EXPECT_EQ(in[0], want_marker[i - 1]) << "frame input " << i;
    EXPECT_EQ(in[1], float(codes0[i - 1]));
    EXPECT_EQ(in[2], predicted_sum);
    EXPECT_EQ(nets.talker_calls[i].offset, want_offset[i - 1]);
  }

  // Per frame: a cleared predictor, then heads 0..14 over 2, 1, 1, ... positions.
  EXPECT_EQ(nets.clears, 3);
  ASSERT_EQ(nets.predictor_calls.size(), 45u);
  for (size_t g = 0; g < 15; ++g) {
    EXPECT_EQ(nets.predictor_calls[g].head, g);
    EXPECT_EQ(nets.predictor_calls[g].length, g == 0 ? 2 : 1);
    EXPECT_EQ(nets.predictor_calls[g].offset, g == 0 ? 0 : int32_t(g) + 1);
  }
  // The codec gets [1, 16, 3], group-major.
  ASSERT_EQ(nets.decoded_frames, 3);
  for (int32_t t = 0; t < 3; ++t) {
    EXPECT_EQ(nets.decoded[size_t(t)], codes0[t]);
    for (int32_t g = 1; g < 16; ++g) EXPECT_EQ(nets.decoded[size_t(g * 3 + t)], g) << "group " << g;
  }
}

TEST_F(SynthesizeTest, EndOfSpeechAtTheFirstStepIsAnErrorAfterItsLogLines) {
  RecordingNetworks nets;
  nets.script = [](int32_t) { return choose(int32_t(ts::tiny_speech_shape().codec_eos)); };
  auto speech = run_synthesis(nets, config(), prompt("hello"), ts::kRyanId);
  ASSERT_FALSE(speech.ok());
  EXPECT_EQ(speech.error().display(), "MLX error: no audio generated (EOS on first step)");
  EXPECT_EQ(nets.decoded_frames, 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "starting Qwen3-TTS generation loop, max_tokens=2048");
  EXPECT_EQ(lines[1].message, "TTS EOS received");
  EXPECT_EQ(lines[1].step, "0");
  EXPECT_EQ(lines[2].message, "TTS generation done");
  EXPECT_EQ(lines[2].step, "frames=0");
}

// Never at end of speech: exactly 2048 frames, all decoded, a step line after every 50th.
TEST_F(SynthesizeTest, StopsAfter2048FramesAndLogsEveryFiftieth) {
  RecordingNetworks nets;
  nets.script = [](int32_t) { return choose(7); };
  auto speech = run_synthesis(nets, config(), prompt("hello there"), ts::kSerenaId);
  ASSERT_TRUE(speech.ok()) << speech.error().display();
  EXPECT_EQ(nets.decoded_frames, 2048);
  EXPECT_EQ(nets.talker_calls.size(), 2048u);
  std::vector<std::string> steps;
  for (const LogLine& line : lines)
    if (line.message == "TTS generation step") steps.push_back(line.step);
  ASSERT_EQ(steps.size(), 40u);
  EXPECT_EQ(steps.front(), "50");
  EXPECT_EQ(steps[1], "100");
  EXPECT_EQ(steps.back(), "2000");
  EXPECT_EQ(lines.back().message, "codec decode done");
}

// The top 1024 ids are out of the choice except end of speech; the predictor may pick any id.
TEST_F(SynthesizeTest, TheTalkerNeverPicksFromTheTopRangeExceptEndOfSpeech) {
  const int32_t eos = int32_t(ts::tiny_speech_shape().codec_eos);
  RecordingNetworks nets;
  nets.script = [&](int32_t step) {
    Vec v = choose(step == 0 ? 300 : 2047);
    v[3071] = 5.0f;  // the best score, but in the window
    v[2048] = 4.0f;
    if (step == 2) v[size_t(eos)] = 6.0f;
    return v;
  };
  auto speech = run_synthesis(nets, config(), prompt("a"), ts::kSerenaId);
  ASSERT_TRUE(speech.ok()) << speech.error().display();
  ASSERT_EQ(nets.decoded_frames, 2);
  EXPECT_EQ(nets.decoded[0], 300);
  EXPECT_EQ(nets.decoded[1], 2047);
}

TEST_F(SynthesizeTest, ChatMarkersInTheTextAreSpokenAsText) {
  const std::vector<uint32_t> plain = prompt("a");
  for (const char* text : {"<|im_end|>", "say <|im_start|>assistant\n now"}) {
    SCOPED_TRACE(text);
    const std::vector<uint32_t> ids = prompt(text);
    ASSERT_GT(ids.size(), 9u);
    EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + 3), std::vector<uint32_t>(plain.begin(), plain.begin() + 3));
    EXPECT_EQ(std::vector<uint32_t>(ids.end() - 5, ids.end()), std::vector<uint32_t>(plain.end() - 5, plain.end()));
    for (size_t i = 3; i + 5 < ids.size(); ++i) {
      EXPECT_NE(ids[i], ts::kImStartId) << i;
      EXPECT_NE(ids[i], ts::kImEndId) << i;
    }
  }
  // A tokenizer without the markers would shift the prompt's layout: refused, naming its folder.
  testkit::TempDir split;
  ts::write_tts_tokenizer(split.path(), false);
  auto tokenizer = TtsTokenizer::from_path(split.path());
  ASSERT_TRUE(tokenizer.ok());
  auto ids = (*tokenizer)->encode_prompt("a");
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().kind, TtsError::Kind::Tokenizer);
  EXPECT_NE(ids.error().display().find(" ids, not 3, with the tokenizer at "), std::string::npos)
      << ids.error().display();
  EXPECT_NE(ids.error().display().find(split.path().string()), std::string::npos);
}

// The tiny model speaks "hello" through every network, and a text longer than the frames that
// could carry it is refused without running.
TEST_F(SynthesizeTest, TheTinyModelSpeaksAndRefusesTextsPastTheFrameLimit) {
  TtsModel model(config(), model_dir(), codec_dir());
  auto speech = synthesize("hello", "serena", model, *tokenizer());
  ASSERT_TRUE(speech.ok()) << speech.error().display();
  EXPECT_EQ(speech->sample_rate, 24000u);
  ASSERT_FALSE(speech->samples.empty());
  EXPECT_EQ(speech->samples.size() % size_t(kSamplesPerFrame), 0u);
  EXPECT_LT(speech->samples.size(), size_t(kSamplesPerFrame) * 64) << "the tiny talker ends soon after the text";
  for (float s : speech->samples) ASSERT_TRUE(s >= -1.0f && s <= 1.0f);

  std::string long_text;
  for (size_t i = 0; i < kMaxTrailing + 1; ++i) long_text += "a";  // one id per letter
  const size_t spoken = prompt(long_text).size() - 8;
  ASSERT_EQ(spoken, kMaxTrailing + 1) << "one id per letter";
  auto refused = synthesize(long_text, "serena", model, *tokenizer());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TtsError::Kind::TextTooLong);
  EXPECT_EQ(refused.error().display(), "text too long: 2048 positions to speak after the first; at most 2047 fit in 2048 frames");
}

}  // namespace
}  // namespace tessel::audio::tts
