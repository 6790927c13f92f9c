// tessel's Whisper against whisper.cpp on the same random weights: the same mel goes into both
// encoders and the same tokens into both decoders, one at a time; and whole transcriptions,
// with whisper.cpp's logits going through the same filters and greedy choice.

#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/transcriber.h"
#include "tessel/audio/whisper_tokens.h"
#include "tessel/mlx/ops.h"
#include "testkit/all_close.h"
#include "testkit/temp_dir.h"
#include "whisper.h"

namespace tessel::audio {
namespace {

// One thread for whisper.cpp: its threads wait for each other by spinning, which stalls for minutes
// when the test shares a busy machine; the results do not depend on the count.
constexpr int kThreads = 1;

// A repeatable test signal at 16 kHz: a tone whose frequency rises as 200 + 240 t Hz, so 3080 Hz
// after 12 s, plus a weak, irregular part driven by i * i % 7919. The amplitude stays within 0.35,
// so nothing needs clipping.
std::vector<float> chirp(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    x[i] = float(0.3 * std::sin(2 * M_PI * (200.0 * t + 120.0 * t * t)) + 0.05 * std::sin(0.013 * double(i * i % 7919)));
  }
  return x;
}

// On equal maxima the lowest index wins, as max_element returns the first one.
size_t argmax(const float* v, size_t n) { return size_t(std::max_element(v, v + n) - v); }

TEST(WhisperCppAgreement, LogitsOfAForcedDecodeAgree) {
  testkit::TempDir dir;
  test_support::WhisperShape shape;  // 2 + 2 layers, width 64, 2 heads, 51866 ids
  // F16 values on both sides: whisper.cpp reads them as F16, tessel's archive holds them as F32.
  const auto random = test_support::RandomWhisper::make(shape, 2024, true);
  test_support::write_whisper_folder(random, dir.path() / "model", {{}, false, true});
  test_support::write_whisper_cpp_model(random, dir.path() / "ggml-model.bin");

  test_support::write_whisper_tokenizer(dir.path() / "model");

  auto loaded = WhisperModel::load(dir.path() / "model");
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  auto tokenizer = WhisperTokenizer::from_path(dir.path() / "model");
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().display();
  auto transcriber = Transcriber::create(std::make_shared<WhisperModel>(std::move(loaded).value()), *tokenizer);
  ASSERT_TRUE(transcriber.ok()) << transcriber.error().display();
  const WhisperModel* model = &transcriber->model();
  // Comes back frame after frame. The loops below read 3000 frames of 80 bands, so the 12 s signal
  // has to be filled up to the whole window.
  const std::vector<float> frames = *transcriber->mel().extract_flat(chirp(16000 * 12));

  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context_params params = whisper_context_default_params();
  // whisper.cpp runs on the CPU while tessel runs on Device::Gpu, so the comparison needs a
  // tolerance for rounding.
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params((dir.path() / "ggml-model.bin").c_str(), params);
  ASSERT_NE(ctx, nullptr);
  std::vector<float> by_band(frames.size());  // whisper.cpp holds the mel band after band
  // Transposes from frame order to band order: band 1 of frame 2 moves from index 2 * 80 + 1 = 161
  // to 1 * 3000 + 2 = 3002.
  for (int t = 0; t < 3000; ++t)
    for (int m = 0; m < 80; ++m) by_band[size_t(m) * 3000 + t] = frames[size_t(t) * 80 + m];
  ASSERT_EQ(whisper_set_mel(ctx, by_band.data(), 3000, 80), 0);
  ASSERT_EQ(whisper_encode(ctx, 0, kThreads), 0);

  // tessel's encoder takes the frames in their own order, so this uses frames and not by_band.
  auto input = mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(frames.data()), frames.size() * 4},
                                      {1, 3000, 80}, mlx::Dtype::F32);
  ASSERT_TRUE(input.ok());
  auto features = model->encoder.forward(*input, Device::Gpu);
  ASSERT_TRUE(features.ok()) << features.error().display();

  // A fixed sequence, not each model's own choice: both decoders see the same history at every
  // step, so one early difference can't send them down separate paths and make the later logits
  // incomparable.
  const std::vector<int32_t> tokens = {50258, 50259, 50360, 50365, 440,  1723, 4356, 13,   814, 3713,
                                       1025,  286,   264,   11,    2067, 281,  1261, 6209, 30,  50415};
  // Empty before step 0. Each forward call takes the caches of the step before and returns new
  // ones, which must be stored before the next token; step is the token's position on both sides.
  std::vector<KvPair> self, cross;
  for (size_t step = 0; step < tokens.size(); ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    const whisper_token token = tokens[step];
    ASSERT_EQ(whisper_decode(ctx, &token, 1, int(step), kThreads), 0);
    // This points into memory that ctx owns and the next whisper_decode overwrites, so it is used
    // up within the step.
    const float* theirs = whisper_get_logits(ctx);

    auto ids = mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(&tokens[step]), 4}, {1, 1}, mlx::Dtype::I32);
    auto out = model->decoder.forward(*ids, *features, int32_t(step), self, cross, Device::Gpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    auto ours = logits_to_f32(out->logits, shape.n_vocab, Device::Gpu);
    ASSERT_TRUE(ours.ok());
    self = std::move(out->self_kv);
    cross = std::move(out->cross_kv);

    // The tolerance follows the largest logit of the step: if that is 20, each value may differ by
    // 0.02.
    double scale = 0;
    for (size_t v = 0; v < shape.n_vocab; ++v) scale = std::max(scale, std::fabs(double(theirs[v])));
    EXPECT_TRUE(testkit::all_close(std::span<const float>(ours->data(), shape.n_vocab),
                                   std::span<const float>(theirs, shape.n_vocab), {.absolute = 1e-3 * scale}))
        << "largest logit " << scale;
    // Closeness alone isn't enough: two nearly tied logits could swap places within the tolerance
    // and change the greedy choice.
    EXPECT_EQ(argmax(ours->data(), shape.n_vocab), argmax(theirs, shape.n_vocab));
  }
  whisper_free(ctx);
}

// whisper.cpp's encoder and decoder behind the long-form loop: the window's mel (tessel's own,
// as above) into whisper_encode, the prompt and then each chosen token into whisper_decode.
class WhisperCppSource : public WindowSource {
 public:
  // Both are borrowed: the caller frees ctx, and ctx and mel must outlive this object.
  WhisperCppSource(whisper_context* ctx, const MelExtractor& mel) : ctx_(ctx), mel_(mel) {}

  // Leaves the encoder's result inside ctx, where detect_language and decode pick it up, so it has
  // to run first for each window.
  WhisperResult<void> encode(const AudioWindow& window) override {
    const std::vector<float> frames = *mel_.extract_flat(window.samples, window.before, window.after);
    const size_t bands = mel_.n_mels();
    std::vector<float> by_band(frames.size());
    for (size_t t = 0; t < size_t(kMelFrames); ++t)
      for (size_t m = 0; m < bands; ++m) by_band[m * kMelFrames + t] = frames[t * bands + m];
    if (whisper_set_mel(ctx_, by_band.data(), kMelFrames, int(bands)) != 0 || whisper_encode(ctx_, 0, kThreads) != 0)
      return common::fail(WhisperError::mlx("whisper.cpp encode failed"));
    return {};
  }
  // The language ids lie side by side from the first language up to translate, so the search
  // covers just that slice and adds its start back to return a token id. With 51866 ids the slice
  // is 50259 to 50358, and offset 6 means id 50265. The ids come from ctx, so the vocabulary
  // argument goes unused. The start token is decoded at position 0, and decode starts again from
  // there.
  WhisperResult<uint32_t> detect_language(const WhisperVocab&) override {
    const whisper_token start = whisper_token_sot(ctx_);
    if (whisper_decode(ctx_, &start, 1, 0, kThreads) != 0) return common::fail(WhisperError::mlx("decode failed"));
    const float* logits = whisper_get_logits(ctx_);
    const whisper_token first = whisper_token_lang(ctx_, 0);
    return uint32_t(first + argmax(logits + first, size_t(whisper_token_translate(ctx_) - first)));
  }
  WhisperResult<DecodedWindow> decode(std::span<const uint32_t> prompt, const DecodeFilters& filters) override {
    const size_t ctx_len = 448, n_vocab = size_t(whisper_n_vocab(ctx_));
    // New tokens are limited by the room left in the context and by half of it: a prompt of 4
    // allows 224, a prompt of 300 allows 148. The subtraction is unsigned, so the prompt must not
    // exceed 448 tokens; it must also hold at least one, as the loop reads the logits of its last
    // token.
    const size_t max_new = std::min(ctx_len - prompt.size(), ctx_len / 2);
    std::vector<whisper_token> input(prompt.begin(), prompt.end());
    std::vector<uint32_t> sampled;
    std::vector<float> row(n_vocab);
    int past = 0;
    // The first pass feeds the whole prompt at position 0; each later pass feeds only the token
    // just chosen, with past counting what the cache already holds.
    while (true) {
      if (whisper_decode(ctx_, input.data(), int(input.size()), past, kThreads) != 0)
        return common::fail(WhisperError::mlx("decode failed"));
      past += int(input.size());
      // There is one row of logits per input token and only the last predicts the next token:
      // after a prompt of 4 it starts at 3 * n_vocab.
      const float* logits = whisper_get_logits(ctx_) + (input.size() - 1) * n_vocab;
      row.assign(logits, logits + n_vocab);
      // Works on the copy in row, not on the buffer of ctx. It must come before push_back, since
      // the last argument is true only while no token of this window has been chosen.
      filters.apply(row, sampled, sampled.empty());
      sampled.push_back(greedy_choice(row));
      // The end token is already in sampled here, so it counts towards max_new. The loop below
      // removes it again, and a window that opens with it yields no tokens.
      if (sampled.size() >= max_new || sampled.back() == uint32_t(whisper_token_eot(ctx_))) break;
      input = {whisper_token(sampled.back())};
    }
    while (!sampled.empty() && sampled.back() == uint32_t(whisper_token_eot(ctx_))) sampled.pop_back();
    return DecodedWindow{sampled};
  }

 private:
  whisper_context* ctx_;
  const MelExtractor& mel_;
};

// Keeps the tokens of every window that passes through.
class Recorded : public WindowSource {
 public:
  // Holds a reference, so the wrapped source must outlive the recorder.
  explicit Recorded(WindowSource& inner) : inner_(inner) {}
  WhisperResult<void> encode(const AudioWindow& window) override { return inner_.encode(window); }
  WhisperResult<uint32_t> detect_language(const WhisperVocab& vocab) override { return inner_.detect_language(vocab); }
  WhisperResult<DecodedWindow> decode(std::span<const uint32_t> prompt, const DecodeFilters& filters) override {
    auto decoded = inner_.decode(prompt, filters);
    // Stores a copy, so the caller still gets the full result. A failed decode adds no entry,
    // which keeps windows a list of successful decodes in order.
    if (decoded.ok()) windows.push_back(decoded->tokens);
    return decoded;
  }
  std::vector<std::vector<uint32_t>> windows;

 private:
  WindowSource& inner_;
};

// Returns null when the file can't be loaded, so callers check before use; a context that did load
// is theirs to release with whisper_free.
whisper_context* open_whisper_cpp(const std::filesystem::path& file) {
  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  return whisper_init_from_file_with_params(file.c_str(), params);
}

// Every published vocabulary size: the English-only one (tiny.en to medium.en), the
// 99-language one (tiny to large-v2) and the 100-language one (large-v3).
struct VocabCase {
  uint32_t n_vocab;
  std::vector<const char*> languages;
};
const VocabCase kVocabCases[] = {{51866, {"auto", "fr"}}, {51865, {"auto", "de"}}, {51864, {"en"}}};

TEST(WhisperCppAgreement, SpecialIdsAreWhisperCppsForEveryVocabulary) {
  for (const VocabCase& c : kVocabCases) {
    SCOPED_TRACE(c.n_vocab);
    testkit::TempDir dir;
    test_support::WhisperShape shape;
    // Only token ids are compared and nothing is encoded or decoded, so one layer on each side is
    // enough and keeps the model files small.
    shape.n_audio_layer = shape.n_text_layer = 1;
    shape.n_vocab = c.n_vocab;
    const auto random = test_support::RandomWhisper::make(shape, 5, true);
    test_support::write_whisper_cpp_model(random, dir.path() / "ggml-model.bin");
    whisper_context* ctx = open_whisper_cpp(dir.path() / "ggml-model.bin");
    ASSERT_NE(ctx, nullptr);
    const auto vocab = WhisperVocab::of_size(c.n_vocab);
    // Stops here for a size that of_size doesn't know, before the optional is dereferenced below.
    ASSERT_TRUE(vocab.has_value());
    EXPECT_EQ(vocab->multilingual, whisper_is_multilingual(ctx) != 0);
    EXPECT_EQ(vocab->end_of_text, uint32_t(whisper_token_eot(ctx)));
    EXPECT_EQ(vocab->start_of_transcript, uint32_t(whisper_token_sot(ctx)));
    EXPECT_EQ(vocab->first_language(), uint32_t(whisper_token_lang(ctx, 0)));
    EXPECT_EQ(vocab->translate, uint32_t(whisper_token_translate(ctx)));
    EXPECT_EQ(vocab->transcribe, uint32_t(whisper_token_transcribe(ctx)));
    EXPECT_EQ(vocab->start_of_lm, uint32_t(whisper_token_solm(ctx)));
    EXPECT_EQ(vocab->start_of_previous, uint32_t(whisper_token_prev(ctx)));
    EXPECT_EQ(vocab->no_speech, uint32_t(whisper_token_nosp(ctx)));
    EXPECT_EQ(vocab->no_timestamps, uint32_t(whisper_token_not(ctx)));
    EXPECT_EQ(vocab->first_timestamp, uint32_t(whisper_token_beg(ctx)));
    whisper_free(ctx);
  }
}

// Both runs go through the same transcribe_with loop, mel extractor and options and differ only in
// the window source, so a mismatch points to the model or its decode loop, not to how the audio is
// cut into windows.
TEST(WhisperCppAgreement, EveryWindowDecodesToTheSameTokens) {
  const std::vector<float> audio = chirp(16000 * 41);  // at least two windows
  for (const VocabCase& c : kVocabCases) {
    SCOPED_TRACE(c.n_vocab);
    testkit::TempDir dir;
    test_support::WhisperShape shape;
    shape.n_vocab = c.n_vocab;
    const auto random = test_support::RandomWhisper::make(shape, 77, true);
    test_support::write_whisper_folder(random, dir.path() / "model");
    test_support::write_whisper_cpp_model(random, dir.path() / "ggml-model.bin");
    test_support::write_whisper_tokenizer(dir.path() / "model", c.n_vocab);
    auto loaded = WhisperModel::load(dir.path() / "model");
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    auto tokenizer = WhisperTokenizer::from_path(dir.path() / "model");
    ASSERT_TRUE(tokenizer.ok());
    auto transcriber = Transcriber::create(std::make_shared<WhisperModel>(std::move(loaded).value()), *tokenizer);
    ASSERT_TRUE(transcriber.ok()) << transcriber.error().display();
    whisper_context* ctx = open_whisper_cpp(dir.path() / "ggml-model.bin");
    ASSERT_NE(ctx, nullptr);

    for (const char* language : c.languages) {
      SCOPED_TRACE(language);
      const TranscribeOptions options{language, WhisperTask::Transcribe};
      ModelWindowSource tessel_model(transcriber->model(), transcriber->mel(), Device::Gpu);
      WhisperCppSource peer_model(ctx, transcriber->mel());
      // Fresh recorders for each language, so their windows start out empty. ctx is shared by the
      // languages, which works because each window is encoded anew and each decode begins at
      // position 0.
      Recorded ours(tessel_model), theirs(peer_model);
      auto by_tessel = transcriber->transcribe_with(ours, audio, options);
      auto by_peer = transcriber->transcribe_with(theirs, audio, options);
      ASSERT_TRUE(by_tessel.ok()) << by_tessel.error().display();
      ASSERT_TRUE(by_peer.ok()) << by_peer.error().display();
      ASSERT_GE(ours.windows.size(), 2u);
      // Checked before the loop, which indexes both lists by the same w.
      ASSERT_EQ(ours.windows.size(), theirs.windows.size());
      for (size_t w = 0; w < ours.windows.size(); ++w) {
        EXPECT_EQ(ours.windows[w], theirs.windows[w]) << "window " << w;
        // Every window opens with a timestamp of at most 1.00 s, and holds no id past the
        // vocabulary.
        ASSERT_FALSE(ours.windows[w].empty());
        EXPECT_GE(ours.windows[w][0], transcriber->vocab().first_timestamp);
        // Timestamps advance in steps of 0.02 s, so 50 ids past the first one is 1.00 s.
        EXPECT_LE(ours.windows[w][0], transcriber->vocab().first_timestamp + 50);
        for (uint32_t id : ours.windows[w]) EXPECT_LT(id, c.n_vocab);
      }
      EXPECT_EQ(by_tessel->text, by_peer->text);
      EXPECT_EQ(by_tessel->language, by_peer->language);
      if (c.n_vocab == 51864) {
        EXPECT_EQ(by_tessel->language, "en");
      }
      ASSERT_EQ(by_tessel->segments.size(), by_peer->segments.size());
      for (size_t i = 0; i < by_tessel->segments.size(); ++i) {
        EXPECT_EQ(by_tessel->segments[i].text, by_peer->segments[i].text);
        // Exact equality is right for these floats: both sides compute the times with the same
        // code from the same tokens.
        EXPECT_EQ(by_tessel->segments[i].start, by_peer->segments[i].start);
        EXPECT_EQ(by_tessel->segments[i].end, by_peer->segments[i].end);
      }
      // The model's own entry point gives what its window source gave.
      auto direct = transcriber->transcribe(audio, options, Device::Gpu);
      ASSERT_TRUE(direct.ok());
      EXPECT_EQ(direct->text, by_tessel->text);
    }
    // Released once per vocabulary, after the last language, when the sources that point to it are
    // already gone.
    whisper_free(ctx);
  }
}

}  // namespace
}  // namespace tessel::audio
