// The long-form loop over a scripted window source: the tokens of each window are given, and
// the source records what the loop asked of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/transcriber.h"
#include "tessel/audio/whisper_tokens.h"
#include "testkit/temp_dir.h"

namespace tessel::audio {
namespace {

using namespace whisper_tokens;

uint32_t ts(double seconds) { return kFirstTimestamp + uint32_t(std::lround(seconds / 0.02)); }

// A level the loop hears (a window of digital silence is passed over without a decode).
constexpr float kSound = 0.1f;

class ScriptedSource : public WindowSource {
 public:
  explicit ScriptedSource(std::vector<std::vector<uint32_t>> windows) : windows_(std::move(windows)) {}

  WhisperResult<void> encode(const AudioWindow& window) override {
    window_sizes.push_back(window.samples.size());
    return {};
  }
  WhisperResult<uint32_t> detect_language(const WhisperVocab&) override {
    ++detections;
    return detected;
  }
  WhisperResult<DecodedWindow> decode(std::span<const uint32_t> prompt, const DecodeFilters&) override {
    prompts.emplace_back(prompt.begin(), prompt.end());
    if (prompts.size() > windows_.size()) return common::fail(WhisperError::mlx("no more scripted windows"));
    DecodedWindow window{windows_[prompts.size() - 1]};
    if (prompts.size() <= silence.size()) {
      window.no_speech_prob = silence[prompts.size() - 1].first;
      window.avg_logprob = silence[prompts.size() - 1].second;
    }
    return window;
  }

  // By window: the no-speech probability and mean log-probability its decode reports.
  std::vector<std::pair<float, float>> silence;
  uint32_t detected = kFirstLanguage + 2;  // "de"
  int detections = 0;
  std::vector<size_t> window_sizes;
  std::vector<std::vector<uint32_t>> prompts;

 private:
  std::vector<std::vector<uint32_t>> windows_;
};

class LongForm : public testing::Test {
 protected:
  void SetUp() override {
    test_support::write_whisper_tokenizer(dir_.path());
    tokenizer_ = *WhisperTokenizer::from_path(dir_.path());
    auto model = std::make_shared<WhisperModel>();
    model->config.n_mels = 80;
    model->config.n_vocab = kVocabSize;
    model->config.n_text_ctx = 448;
    auto t = Transcriber::create(model, tokenizer_);
    ASSERT_TRUE(t.ok()) << t.error().display();
    transcriber_.emplace(std::move(t).value());
  }

  std::vector<uint32_t> ids(std::string_view text) const { return *tokenizer_->encode(text); }
  // An opening timestamp, the text's ids, a closing timestamp.
  std::vector<uint32_t> segment(double from, std::string_view text, double to) const {
    std::vector<uint32_t> out = {ts(from)};
    for (uint32_t id : ids(text)) out.push_back(id);
    out.push_back(ts(to));
    return out;
  }
  // A segment followed by its closing timestamp once more, as a model writes it when the next
  // segment would open there but the window ends: the next window starts at that timestamp.
  std::vector<uint32_t> segment_going_on(double from, std::string_view text, double to) const {
    std::vector<uint32_t> out = segment(from, text, to);
    out.push_back(ts(to));
    return out;
  }
  static std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  Transcription run(ScriptedSource& source, size_t samples, TranscribeOptions options = {"en"}) {
    const std::vector<float> audio(samples, kSound);
    auto result = transcriber_->transcribe_with(source, audio, options);
    EXPECT_TRUE(result.ok()) << result.error().display();
    return result.ok() ? std::move(result).value() : Transcription{};
  }

  testkit::TempDir dir_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  std::optional<Transcriber> transcriber_;
};

void expect_segments(const Transcription& t, const std::vector<Segment>& want) {
  ASSERT_EQ(t.segments.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "segment " << i);
    EXPECT_EQ(t.segments[i].text, want[i].text);
    EXPECT_FLOAT_EQ(t.segments[i].start, want[i].start);
    EXPECT_FLOAT_EQ(t.segments[i].end, want[i].end);
  }
}

TEST_F(LongForm, NoSamplesRunNoWindow) {
  ScriptedSource source({});
  const Transcription t = run(source, 0, {"auto"});
  EXPECT_TRUE(source.window_sizes.empty());
  EXPECT_EQ(source.detections, 0);
  EXPECT_EQ(t.text, "");
  EXPECT_TRUE(t.segments.empty());
  EXPECT_EQ(t.language, "en");
  EXPECT_EQ(t.duration, 0.0f);
}

// A window whose speech goes on past its last segment hands the next window that segment's end;
// one whose text ends closed by a single timestamp has said all it holds and is passed whole.
TEST_F(LongForm, EachWindowStartsAtTheLastTimestampOfTheOneBefore) {
  ScriptedSource source({
      join({segment(0, " Hello", 2), segment(2, " world", 10), segment_going_on(10, " more", 25)}),
      segment_going_on(0, " end", 1.5),
      {ts(0)},  // silence: the model ends at once
  });
  const Transcription t = run(source, 640000);
  EXPECT_EQ(source.window_sizes, (std::vector<size_t>{480000, 240000, 216000}));
  expect_segments(t, {{"Hello", 0, 2}, {"world", 2, 10}, {"more", 10, 25}, {"end", 25, 26.5f}});
  EXPECT_EQ(t.text, "Hello world more end");
  EXPECT_FLOAT_EQ(t.duration, 40.0f);
  // The first window's text is the second window's context; the third sees only the second's.
  ASSERT_EQ(source.prompts.size(), 3u);
  EXPECT_EQ(source.prompts[0], (std::vector<uint32_t>{kStartOfTranscript, kFirstLanguage, kTranscribe}));
  EXPECT_EQ(source.prompts[1], join({{kStartOfPrevious}, ids("Hello world more"),
                                     {kStartOfTranscript, kFirstLanguage, kTranscribe}}));
  EXPECT_EQ(source.prompts[2], join({{kStartOfPrevious}, ids("end"), {kStartOfTranscript, kFirstLanguage, kTranscribe}}));
}

TEST_F(LongForm, WindowAdvance) {
  struct Case {
    const char* name;
    size_t samples;
    std::vector<uint32_t> first_window;
    std::vector<size_t> window_sizes;
  };
  const Case cases[] = {
      {"30 s closing at 28.00 s, speech going on: a 2 s second window", 480000, segment_going_on(0, " a", 28),
       {480000, 32000}},
      // Text closed by one timestamp at the end: nothing more is said in that window.
      {"30 s, text closed at 28.00 s: the whole window", 900000, segment(0, " a", 28), {480000, 420000}},
      {"last timestamp 0.02 s: the whole window", 900000, segment(0, " a", 0.02), {480000, 420000}},
      {"last timestamp 0.00 s: the whole window", 900000, {ts(0), ts(0)}, {480000, 420000}},
      {"last timestamp 0.04 s: 640 samples", 900000, segment_going_on(0, " a", 0.04), {480000, 480000, 419360}},
      {"no timestamp at all: the whole window", 500000, ids(" a"), {480000, 20000}},
      // 16001 / 16000 s in single precision, times 16000, truncates to 16000.
      {"a timestamp past a short window: that window, exactly", 16001, segment(0, " a", 9), {16001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source({c.first_window, {ts(0)}, {ts(0)}});
    run(source, c.samples);
    EXPECT_EQ(source.window_sizes, c.window_sizes);
  }
}

TEST_F(LongForm, SegmentsMayOpenHalfASecondPastAShortWindow) {
  struct Case {
    double opens;
    bool kept;
  };
  for (const Case& c : {Case{5.4, true}, Case{5.5, true}, Case{5.6, false}}) {
    SCOPED_TRACE(c.opens);
    ScriptedSource source({join({segment(0, " first", 1), segment(c.opens, " late", 6)})});
    const Transcription t = run(source, 80000);  // 5 s
    ASSERT_EQ(t.segments.size(), c.kept ? 2u : 1u);
    if (c.kept) {
      EXPECT_FLOAT_EQ(t.segments[1].end, 6.0f);  // may end beyond the audio
    }
  }
}

TEST_F(LongForm, PreviousTextKeepsTheLast223Tokens) {
  std::string long_text = "word0";
  for (int i = 1; i < 150; ++i) long_text += " word" + std::to_string(i);
  ScriptedSource source({segment(0, " " + long_text, 20), segment(0, " short", 2), {ts(0)}, {ts(0)}});
  run(source, 900000);
  const std::vector<uint32_t> all = ids(long_text);
  ASSERT_GT(all.size(), 223u);
  ASSERT_GE(source.prompts.size(), 2u);
  const std::vector<uint32_t> tail(all.end() - 223, all.end());
  EXPECT_EQ(source.prompts[1], join({{kStartOfPrevious}, tail, {kStartOfTranscript, kFirstLanguage, kTranscribe}}));
}

TEST_F(LongForm, WhiteSpaceRunsBecomeOneSpaceInTheText) {
  ScriptedSource source({join({segment(0, " Hello\n\nthere  you", 2), segment(2, " all\tdone ", 4)}), {ts(0)}});
  const Transcription t = run(source, 160000);
  expect_segments(t, {{"Hello\n\nthere  you", 0, 2}, {"all\tdone", 2, 4}});
  EXPECT_EQ(t.text, "Hello there you all done");
}

// Text after an opening timestamp that no timestamp closes: the next window starts at that
// timestamp and decodes its audio again, so the text stands only once.
TEST_F(LongForm, TextLeftOpenIsDecodedAgainNotRepeated) {
  ScriptedSource source({
      join({segment(0, " first", 3), {ts(3)}, ids(" cut off")}),
      segment_going_on(0, " cut off here", 2.5),
      join({{ts(0)}, ids(" tail")}),  // open at 0.00: the window moves on whole, so it stays
      {ts(0)},
  });
  const Transcription t = run(source, 16000 * 40);
  EXPECT_EQ(source.window_sizes, (std::vector<size_t>{480000, 480000, 480000, 72000}));
  expect_segments(t, {{"first", 0, 3}, {"cut off here", 3, 5.5f}, {"tail", 5.5f, 5.5f}});
  EXPECT_EQ(t.text, "first cut off here tail");
}

TEST_F(LongForm, LanguageAndTask) {
  struct Case {
    std::string language;
    WhisperTask task;
    uint32_t language_token, task_token;
    std::string reported;
    int detections;
  };
  const Case cases[] = {
      {"auto", WhisperTask::Transcribe, kFirstLanguage + 2, kTranscribe, "de", 1},
      {"de", WhisperTask::Translate, kFirstLanguage + 2, kTranslate, "de", 0},
      {"xx", WhisperTask::Transcribe, kFirstLanguage, kTranscribe, "xx", 0},
      {"AUTO", WhisperTask::Transcribe, kFirstLanguage, kTranscribe, "AUTO", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ScriptedSource source({segment_going_on(0, " a", 28), {ts(0)}});
    const Transcription t = run(source, 480000, {c.language, c.task});
    EXPECT_EQ(t.language, c.reported);
    EXPECT_EQ(source.detections, c.detections);  // the first window only
    for (const auto& prompt : source.prompts)
      EXPECT_EQ(std::vector<uint32_t>(prompt.end() - 2, prompt.end()),
                (std::vector<uint32_t>{c.language_token, c.task_token}));
  }
}

// The prompts of the English-only and the 99-language vocabularies: their own ids, and no
// language or task at all for an English-only model.
TEST(LongFormVocabularies, PromptsFollowTheVocabulary) {
  struct Case {
    uint32_t n_vocab;
    TranscribeOptions options;
    std::vector<uint32_t> first_prompt;
    std::string reported;
  };
  const Case cases[] = {
      {51864, {"fr", WhisperTask::Translate}, {50257}, "en"},
      {51864, {"auto", WhisperTask::Transcribe}, {50257}, "en"},
      {51865, {"de", WhisperTask::Transcribe}, {50258, 50261, 50359}, "de"},
      {51865, {"ja", WhisperTask::Translate}, {50258, 50266, 50358}, "ja"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_vocab << " " << c.options.language);
    testkit::TempDir dir;
    test_support::write_whisper_tokenizer(dir.path(), c.n_vocab);
    auto tokenizer = *WhisperTokenizer::from_path(dir.path());
    auto model = std::make_shared<WhisperModel>();
    model->config.n_mels = 80;
    model->config.n_vocab = c.n_vocab;
    model->config.n_text_ctx = 448;
    auto transcriber = Transcriber::create(model, tokenizer);
    ASSERT_TRUE(transcriber.ok()) << transcriber.error().display();
    const WhisperVocab& v = transcriber->vocab();
    std::vector<uint32_t> first = {v.first_timestamp};
    const std::vector<uint32_t> text = *tokenizer->encode(" a");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(*tokenizer->decode(text), " a");
    first.insert(first.end(), text.begin(), text.end());
    first.push_back(v.first_timestamp + 1400);  // 28.00 s, and opened again: the speech goes on
    first.push_back(v.first_timestamp + 1400);
    ScriptedSource source({first, {v.first_timestamp}});
    const std::vector<float> audio(480000, kSound);
    auto t = transcriber->transcribe_with(source, audio, c.options);
    ASSERT_TRUE(t.ok()) << t.error().display();
    EXPECT_EQ(t->language, c.reported);
    EXPECT_EQ(source.detections, 0);
    ASSERT_EQ(source.prompts.size(), 2u);
    EXPECT_EQ(source.prompts[0], c.first_prompt);
    // The second window's context opens with this vocabulary's start-of-previous marker.
    EXPECT_EQ(source.prompts[1].front(), v.start_of_previous);
    EXPECT_EQ(std::vector<uint32_t>(source.prompts[1].end() - ptrdiff_t(c.first_prompt.size()), source.prompts[1].end()),
              c.first_prompt);
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_FLOAT_EQ(t->segments[0].end, 28.0f);

    // The 100th language is not in a 99-language vocabulary.
    if (c.n_vocab == 51865) {
      ScriptedSource unused({});
      auto refused = transcriber->transcribe_with(unused, audio, {"yue", WhisperTask::Transcribe});
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().display(), "config parse error: language 'yue' is not among the 99 languages of this model");
    }
  }
}

// A caller's prompt is the first window's context, as an earlier window's text would be.
// A window is passed over as silence only when the no-speech token is likely (above 0.6) and
// its words unlikely (mean log-probability below -1): its "you" is dropped, the whole window is
// skipped, and the next window's context is the text before it.
TEST_F(LongForm, AWindowTheModelTakesForSilenceSaysNothing) {
  struct Case {
    const char* name;
    float no_speech_prob, avg_logprob;
    bool silent;
  };
  const Case cases[] = {
      {"likely silence, unsure words", 0.9f, -1.5f, true},
      {"likely silence, sure words", 0.9f, -0.5f, false},
      {"unlikely silence, unsure words", 0.5f, -1.5f, false},
      {"at both thresholds", 0.6f, -1.0f, false},
      {"NaN probability", std::nanf(""), -1.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Speech, then the window under test (a kept one moves on to its last timestamp, 28 s),
    // then speech again.
    ScriptedSource source({segment(0, " before", 30), segment_going_on(0, " you", 28), segment(0, " after", 30)});
    source.silence = {{0.0f, -0.2f}, {c.no_speech_prob, c.avg_logprob}, {0.0f, -0.2f}};
    const Transcription t = run(source, 88 * 16000);  // the third window reaches the end either way
    EXPECT_EQ(t.text, c.silent ? "before after" : "before you after");
    ASSERT_EQ(source.prompts.size(), 3u);
    // The third window starts where the silent one ends and continues from the text before it.
    EXPECT_EQ(t.segments.back().start, c.silent ? 60.0f : 58.0f);
    const std::vector<uint32_t> context = ids(c.silent ? "before" : "you");
    EXPECT_EQ(std::vector<uint32_t>(source.prompts[2].begin() + 1, source.prompts[2].begin() + 1 + ptrdiff_t(context.size())),
              context);
  }
}

// Windows without sound are passed over without being decoded, and so is a tail shorter than
// one hop of the front end: a clip of a sample or two, or of digital silence, says nothing.
TEST_F(LongForm, SoundlessWindowsAndTailsShorterThanAFrameAreNotDecoded) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    size_t decoded;  // windows
  };
  std::vector<float> speech_then_silence(2 * 480000, 0.0f);
  std::fill_n(speech_then_silence.begin(), 480000, kSound);
  std::vector<float> quiet(480000, 0.0009f);
  quiet[1234] = -0.002f;  // one sample loud enough
  std::vector<float> long_tail(480000 + 160, kSound);
  const Case cases[] = {
      {"one sample", {kSound}, 0},
      {"159 samples", std::vector<float>(159, kSound), 0},
      {"160 samples", std::vector<float>(160, kSound), 1},
      {"a window of sound, then one of silence", speech_then_silence, 1},
      {"a minute of silence", std::vector<float>(2 * 480000, 0.0f), 0},
      {"below -60 dBFS but for one sample", quiet, 1},
      {"a tail of 159 samples", std::vector<float>(480000 + 159, kSound), 1},
      {"a tail of one hop", long_tail, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source({segment(0, " you", 30), segment(0, " you", 30)});
    auto t = transcriber_->transcribe_with(source, c.audio, {"en"});
    ASSERT_TRUE(t.ok()) << t.error().display();
    EXPECT_EQ(source.prompts.size(), c.decoded);
    EXPECT_EQ(source.window_sizes.size(), c.decoded);
    EXPECT_EQ(t->segments.size(), c.decoded);
  }
}

TEST_F(LongForm, ThePromptIsTheFirstWindowsContext) {
  ScriptedSource source({segment_going_on(0, " a", 28), {ts(0)}});
  TranscribeOptions options{"en"};
  options.prompt = "  Tessel and quarry. ";
  run(source, 480000, options);
  ASSERT_EQ(source.prompts.size(), 2u);
  std::vector<uint32_t> want = {kStartOfPrevious};
  for (uint32_t id : ids(" Tessel and quarry.")) want.push_back(id);
  want.insert(want.end(), {kStartOfTranscript, kFirstLanguage, kTranscribe});
  EXPECT_EQ(source.prompts[0], want);
  // The next window's context is the first window's own text.
  const std::vector<uint32_t> a = ids("a");
  EXPECT_EQ(std::vector<uint32_t>(source.prompts[1].begin() + 1, source.prompts[1].begin() + 1 + ptrdiff_t(a.size())), a);
}

// A stop request (the client went away) ends the call before the next window.
TEST_F(LongForm, AStopRequestEndsTheCallBeforeTheNextWindow) {
  std::stop_source stop;
  struct StopAfterFirst : ScriptedSource {
    using ScriptedSource::ScriptedSource;
    std::stop_source* stop = nullptr;
    WhisperResult<DecodedWindow> decode(std::span<const uint32_t> prompt, const DecodeFilters& f) override {
      stop->request_stop();
      return ScriptedSource::decode(prompt, f);
    }
  } source({segment(0, " a", 28), segment(0, " b", 28), {ts(0)}});
  source.stop = &stop;
  const std::vector<float> audio(3 * 480000, kSound);
  auto result = transcriber_->transcribe_with(source, audio, {"en", WhisperTask::Transcribe, stop.get_token()});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "transcription cancelled");
  EXPECT_EQ(source.window_sizes.size(), 1u);
}

TEST_F(LongForm, AFailedWindowEndsTheCall) {
  ScriptedSource source({segment_going_on(0, " a", 28)});  // nothing for the second window
  const std::vector<float> audio(480000, kSound);
  auto result = transcriber_->transcribe_with(source, audio, {"en"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "MLX op error: no more scripted windows");
}

}  // namespace
}  // namespace tessel::audio
