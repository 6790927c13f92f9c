// Long-form transcription of generated audio (AAC in m4a, 44.1 kHz) on a random-weight model:
// decoding and resampling the upload, then the whole windowed loop. Each window's real cost is
// set against what its model work alone costs — the log-mel frames and the encoder, plus its
// prompt and its n decoded tokens replayed through the decoder without filters or choice — so
// window_cost_ratio shows what the loop, the filters and the greedy choice add (goal: at most
// 1.1). filter_us_per_token is the decode filters' time per token, filter_share its part of the
// decoder's time per token (goal: under 1%).
//
//   whisper_long_form_bench [audio_s] [threads] [shape]    shape: tiny or base (default base)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_shapes.h"
#include "tessel/audio/decode_filters.h"
#include "tessel/audio/test_support/audio_fixture.h"
#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/transcriber.h"
#include "tessel/audio/wav.h"
#include "tessel/audio/whisper_tokens.h"

namespace fs = std::filesystem;
using namespace tessel::audio;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

template <typename R>
auto take(R r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().display());
  return std::move(r).value();
}

// The model's own window source with its work timed: the encoder output is evaluated before
// decoding starts, so its time is not counted in the first decoder step.
class TimedSource final : public WindowSource {
 public:
  TimedSource(const WhisperModel& model, const MelExtractor& mel) : model_(model), mel_(mel) {}

  WhisperResult<void> encode(const AudioWindow& window) override {
    const auto start = Clock::now();
    auto frames = mel_.extract_flat(window.samples, window.before, window.after);
    if (!frames.ok()) die("mel: " + frames.error().display());
    const Array input = TRY(Array::from_bytes(
        {reinterpret_cast<const uint8_t*>(frames->data()), frames->size() * sizeof(float)},
        {1, kMelFrames, int32_t(mel_.n_mels())}, tessel::mlx::Dtype::F32));
    features_ = TRY(model_.encoder.forward(input, Device::Gpu));
    TRY_VOID(features_.eval());
    encode_ms += ms_since(start);
    return {};
  }

  WhisperResult<uint32_t> detect_language(const WhisperVocab&) override { die("the benchmark names its language"); }

  WhisperResult<DecodedWindow> decode(std::span<const uint32_t> prompt, const DecodeFilters& filters) override {
    auto start = Clock::now();
    DecodedWindow decoded = TRY(model_.greedy_decode(features_, prompt, filters, Device::Gpu));
    const std::vector<uint32_t>& tokens = decoded.tokens;
    decode_ms += ms_since(start);
    ++windows;

    // The same positions again without filters or choice: the prompt in one pass, then the
    // decoded tokens and the end of text when the budget did not cut the window short.
    const size_t ctx = model_.config.n_text_ctx;
    const size_t budget = std::min(ctx - prompt.size(), ctx / 2);
    std::vector<uint32_t> fed(tokens.begin(), tokens.end());
    if (fed.size() < budget) fed.push_back(filters.vocab.end_of_text);
    start = Clock::now();
    std::vector<int32_t> ids(prompt.begin(), prompt.end());
    Array batch = TRY(Array::from_bytes({reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 4},
                                        {1, int32_t(ids.size())}, tessel::mlx::Dtype::I32));
    TextDecoder::Output out = TRY(model_.decoder.forward_last(batch, features_, 0, {}, {}, Device::Gpu));
    std::vector<float> row = TRY(logits_to_f32(out.logits, model_.config.n_vocab, Device::Gpu));
    int32_t offset = int32_t(prompt.size());
    for (size_t i = 0; i + 1 < fed.size(); ++i, ++offset) {
      const int32_t id = int32_t(fed[i]);
      Array one = TRY(Array::from_bytes({reinterpret_cast<const uint8_t*>(&id), 4}, {1, 1}, tessel::mlx::Dtype::I32));
      TextDecoder::Output step = TRY(model_.decoder.forward(one, features_, offset, out.self_kv, out.cross_kv, Device::Gpu));
      out = std::move(step);
      row = TRY(logits_to_f32(out.logits, model_.config.n_vocab, Device::Gpu));
    }
    replay_ms += ms_since(start);
    steps += fed.size();

    // The filters alone, step by step over this window's tokens, on a row of the real logits.
    for (size_t i = 0; i < fed.size(); ++i) {
      scratch_ = row;
      start = Clock::now();
      filters.apply(scratch_, std::span<const uint32_t>(tokens).first(std::min(i, tokens.size())), i == 0);
      filter_ms += ms_since(start);
    }
    return decoded;
  }

  double encode_ms = 0, decode_ms = 0, replay_ms = 0, filter_ms = 0;
  size_t windows = 0, steps = 0;

 private:
  const WhisperModel& model_;
  const MelExtractor& mel_;
  Array features_;
  std::vector<float> scratch_;
};

// A tone gliding up and down with a syllable-rate tremolo and a little noise.
std::vector<float> speechlike(size_t samples, uint32_t rate) {
  std::vector<float> x(samples);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (size_t i = 0; i < samples; ++i) {
    const double t = double(i) / rate;
    const double pitch = 160.0 + 60.0 * std::sin(2 * M_PI * t / 7.0);
    x[i] = float(0.3 * std::sin(2 * M_PI * pitch * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 4.0 * t))) + noise(rng);
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  const int audio_s = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const std::string shape_name = argc > 3 ? argv[3] : "base";
  setenv("TESSEL_CPU_THREADS", std::to_string(threads).c_str(), 1);

  const auto shape = whisper_bench::named_shape(shape_name);
  if (!shape) die("unknown shape " + shape_name + " (tiny, base)");
  const fs::path dir = fs::temp_directory_path() / ("whisper_long_form_bench_" + std::to_string(getpid()));
  test_support::write_whisper_folder(test_support::RandomWhisper::make(*shape, 42, true), dir / "model");
  test_support::write_whisper_tokenizer(dir / "tokenizer");

  constexpr uint32_t kRate = 44100;
  const auto m4a = test_support::encode_audio({"ipod", "aac", kRate, 1, speechlike(size_t(audio_s) * kRate, kRate)});
  if (!m4a) die("this FFmpeg build has no AAC encoder");

  auto start = Clock::now();
  auto decoded = WavDecoder().decode_16k(*m4a);
  if (!decoded.ok()) die(decoded.error().display());
  const std::vector<float> samples = std::move(decoded->samples);
  const double audio_decode_ms = ms_since(start);

  auto model = std::make_shared<const WhisperModel>(take(WhisperModel::load(dir / "model"), "load"));
  std::shared_ptr<const WhisperTokenizer> tokenizer = take(WhisperTokenizer::from_path(dir / "tokenizer"), "tokenizer");
  const Transcriber transcriber = take(Transcriber::create(model, tokenizer), "transcriber");
  TimedSource source(*model, transcriber.mel());

  start = Clock::now();
  const Transcription result = take(transcriber.transcribe_with(source, samples, {"en", WhisperTask::Transcribe}), "transcribe");
  // The benchmark's own replay and filter timing is not part of the loop's cost.
  const double loop_ms = ms_since(start) - source.replay_ms - source.filter_ms;

  const double model_ms = source.encode_ms + source.replay_ms;
  const double step_ms = source.replay_ms / double(std::max<size_t>(1, source.steps));
  const double filter_us = source.filter_ms * 1000.0 / double(std::max<size_t>(1, source.steps));
  std::printf("whisper stage=long_form impl=tessel model=%s weights=f16 threads=%d audio_s=%.1f windows=%zu "
              "tokens=%zu segments=%zu rtf=%.4f audio_decode_ms=%.1f window_cost_ratio=%.3f decode_ms_per_token=%.2f "
              "filter_us_per_token=%.1f filter_share=%.4f encode_ms=%.0f greedy_ms=%.0f replay_ms=%.0f rest_ms=%.0f\n",
              shape_name.c_str(), threads, double(samples.size()) / kSampleRate, source.windows, source.steps,
              result.segments.size(), loop_ms / 1000.0 / (double(samples.size()) / kSampleRate), audio_decode_ms,
              loop_ms / model_ms, step_ms, filter_us, filter_us / 1000.0 / step_ms, source.encode_ms, source.decode_ms,
              source.replay_ms, loop_ms - source.encode_ms - source.decode_ms);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
