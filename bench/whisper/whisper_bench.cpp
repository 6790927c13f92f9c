// One 30 s window through tessel's Whisper and through whisper.cpp, both on one generated
// random-weight model (F16 weights) and the same number of threads: log-mel, encoder, and 224
// forced decode steps with the same tokens. Each figure is the best of the runs; the two
// implementations take turns within each run. rtf = (mel + encode + 224 steps) / 30 s.
//
//   whisper_bench [runs] [threads] [shape ...]    shapes: tiny (4 + 4 layers, 384 wide, 6 heads),
//                                                  base (6 + 6, 512, 8); default both
// WHISPER_BENCH_IMPL=tessel (or whisper.cpp) runs one side only, for profiling;
// WHISPER_BENCH_PROFILE=1 prints the runtime's time per operation of tessel's decode steps.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_shapes.h"
#include "tessel/audio/mel.h"
#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/whisper_model.h"
#include "tessel/mlx/profile.h"
#include "whisper.h"

namespace fs = std::filesystem;
using namespace tessel::audio;

namespace {

// Serves as the token count, the loop length on both sides and the divisor for per-step times, so
// these stay in step when it changes.
constexpr int kSteps = 224;
constexpr double kWindowSeconds = 30.0;

// Each stage starts at 1e30 so that the first real measurement wins the minimum. A side that never
// runs keeps those values.
struct Times {
  double mel_ms = 1e30, encode_ms = 1e30, step_ms = 1e30;
  // Takes the minimum per stage, so the result can mix the mel time of one run with the encoder
  // time of another.
  void keep_best(const Times& t) {
    mel_ms = std::min(mel_ms, t.mel_ms);
    encode_ms = std::min(encode_ms, t.encode_ms);
    step_ms = std::min(step_ms, t.step_ms);
  }
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<float> speechlike_audio() {
  std::vector<float> x(kMelWindowSamples);
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / kMelSampleRate;
    // The phase 180t + 40t² gives a pitch of 180 + 80t Hz, rising from 180 Hz to about 2580 Hz at
    // 30 s. The 3 Hz tremolo scales the amplitude between 0.2 and 1.0 of 0.3.
    x[i] = float(0.3 * std::sin(2 * M_PI * (180.0 * t + 40.0 * t * t)) * (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t)));
  }
  return x;
}

std::vector<int32_t> forced_tokens() {
  std::vector<int32_t> tokens = {50258, 50259, 50360, 50365};
  // The four fixed ids count towards kSteps, so 220 more follow, all below 50000: i = 0 gives 220,
  // i = 1 gives 8139, and i = 7 wraps from 55653 to 5653.
  for (int i = 0; tokens.size() < kSteps; ++i) tokens.push_back(int32_t((i * 7919 + 220) % 50000));
  return tokens;
}

// Always returns false, so a failing bool function can report and leave in one statement.
bool fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return false;
}

// Fills out stage by stage; on false, the later stages still hold their initial values.
bool run_tessel(const WhisperModel& model, const MelExtractor& mel, const std::vector<float>& audio,
                const std::vector<int32_t>& tokens, Times& out) {
  auto start = std::chrono::steady_clock::now();
  auto frames = mel.extract_flat(audio);
  if (!frames.ok()) return fail(frames.error().display());
  out.mel_ms = ms_since(start);

  start = std::chrono::steady_clock::now();
  auto input = Array::from_bytes({reinterpret_cast<const uint8_t*>(frames->data()), frames->size() * 4},
                                 {1, kMelFrames, int32_t(mel.n_mels())}, tessel::mlx::Dtype::F32);
  if (!input.ok()) return fail(input.error().display());
  auto features = model.encoder.forward(*input, Device::Gpu);
  // Evaluating here keeps the encoder's work inside encode_ms; otherwise it would be counted in
  // the first decode step.
  if (!features.ok() || !features->eval().ok()) return fail("encoder failed");
  out.encode_ms = ms_since(start);

  // Only the variable's presence counts, so even the value 0 turns profiling on.
  const bool profiling = std::getenv("WHISPER_BENCH_PROFILE") != nullptr;
  namespace profile = tessel::mlx::profile;
  if (profiling) {
    // Clearing the counters for each run limits the figures to this run's decode steps.
    profile::reset();
    profile::set_enabled(true);
  }
  start = std::chrono::steady_clock::now();
  // Both caches start empty and are replaced by each step's result, while step doubles as the
  // token's position. Steps must therefore run in order from 0.
  std::vector<KvPair> self, cross;
  for (int step = 0; step < kSteps; ++step) {
    auto id = Array::from_bytes({reinterpret_cast<const uint8_t*>(&tokens[size_t(step)]), 4}, {1, 1},
                                tessel::mlx::Dtype::I32);
    auto result = model.decoder.forward(*id, *features, step, self, cross, Device::Gpu);
    if (!result.ok()) return fail(result.error().display());
    // The logits are converted within the timed loop but choose nothing: the next token comes from
    // the fixed list.
    auto logits = logits_to_f32(result->logits, model.config.n_vocab, Device::Gpu);
    if (!logits.ok()) return fail(logits.error().display());
    self = std::move(result->self_kv);
    cross = std::move(result->cross_kv);
  }
  out.step_ms = ms_since(start) / kSteps;
  if (profiling) {
    profile::set_enabled(false);
    const profile::Figures f = profile::read();
    // Totals are divided by the step count: 448000 ns over 224 steps prints as 2.0 us per step.
    for (const profile::OpTime& op : f.ops)
      std::fprintf(stderr, "decode op=%s calls_per_step=%.1f us_per_step=%.1f\n", op.name.c_str(),
                   double(op.calls) / kSteps, double(op.nanoseconds) / 1e3 / kSteps);
    std::fprintf(stderr, "decode pool idle_us_per_step=%.1f\n", double(f.pool_idle_nanoseconds) / 1e3 / kSteps);
  }
  return true;
}

// The context carries the state from one call to the next: the mel feeds the encoder and the
// encoder output feeds the decoder, so the order is fixed.
bool run_whisper_cpp(whisper_context* ctx, int threads, const std::vector<float>& audio,
                     const std::vector<int32_t>& tokens, Times& out) {
  auto start = std::chrono::steady_clock::now();
  if (whisper_pcm_to_mel(ctx, audio.data(), int(audio.size()), threads) != 0) return fail("whisper_pcm_to_mel");
  out.mel_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  if (whisper_encode(ctx, 0, threads) != 0) return fail("whisper_encode");
  out.encode_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  for (int step = 0; step < kSteps; ++step) {
    const whisper_token token = tokens[size_t(step)];
    if (whisper_decode(ctx, &token, 1, step, threads) != 0) return fail("whisper_decode");
    // The volatile read makes the program really fetch a logit, which the compiler could otherwise
    // drop as unused.
    volatile float sink = whisper_get_logits(ctx)[0];
    (void)sink;
  }
  out.step_ms = ms_since(start) / kSteps;
  return true;
}

void print(const char* impl, const char* shape, int threads, const Times& t) {
  // With mel 20 ms, encoder 400 ms and 5 ms per step, the sum is 20 + 400 + 1120 = 1540 ms, giving
  // an rtf of 0.0513.
  const double rtf = (t.mel_ms + t.encode_ms + t.step_ms * kSteps) / 1000.0 / kWindowSeconds;
  std::printf("whisper impl=%s model=%s weights=f16 threads=%d mel_ms=%.1f encode_ms=%.1f decode_ms_per_token=%.2f "
              "rtf=%.4f\n",
              impl, shape, threads, t.mel_ms, t.encode_ms, t.step_ms, rtf);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so at least one run takes place.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  // The runtime sizes its pool once, from this variable, when it first runs.
  setenv("TESSEL_CPU_THREADS", std::to_string(threads).c_str(), 1);
  std::vector<std::string> shapes;
  for (int i = 3; i < argc; ++i) shapes.emplace_back(argv[i]);
  if (shapes.empty()) shapes = {"tiny", "base"};

  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
  const std::vector<float> audio = speechlike_audio();
  const std::vector<int32_t> tokens = forced_tokens();
  // The process id keeps benchmarks running at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("whisper_bench_" + std::to_string(getpid()));

  for (const std::string& name : shapes) {
    const auto shape = whisper_bench::named_shape(name);
    if (!shape) {
      std::fprintf(stderr, "error: unknown shape %s (tiny, base)\n", name.c_str());
      return 2;
    }
    // One set of random weights is written in both formats, so the two sides compute with the same
    // model.
    const auto random = test_support::RandomWhisper::make(*shape, 42, true);
    test_support::write_whisper_folder(random, dir / name);
    test_support::write_whisper_cpp_model(random, dir / (name + ".bin"));

    auto model = WhisperModel::load(dir / name);
    // The comma operator prints the error through fail, then returns 1 from main.
    if (!model.ok()) return fail(model.error().display()), 1;
    auto mel = MelExtractor::create(shape->n_mels);
    whisper_context_params params = whisper_context_default_params();
    // Keeps whisper.cpp on the CPU, where its thread count applies.
    params.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params((dir / (name + ".bin")).c_str(), params);
    if (!ctx || !mel.ok()) return fail("cannot load the models"), 1;

    const char* only = std::getenv("WHISPER_BENCH_IMPL");
    // With the variable unset both sides run; a value matching neither name runs none and prints
    // no result.
    const bool tessel = !only || std::string(only) == "tessel", peer = !only || std::string(only) == "whisper.cpp";
    Times ours, theirs;
    for (int run = 0; run < runs; ++run) {
      // Fresh per run; a skipped side stays at 1e30 and leaves the best figures unchanged.
      Times a, b;
      if (tessel && !run_tessel(*model, *mel, audio, tokens, a)) return 1;
      if (peer && !run_whisper_cpp(ctx, threads, audio, tokens, b)) return 1;
      ours.keep_best(a);
      theirs.keep_best(b);
    }
    if (tessel) print("tessel", name.c_str(), threads, ours);
    if (peer) print("whisper.cpp", name.c_str(), threads, theirs);
    whisper_free(ctx);
  }
  std::error_code ec;
  // The error_code overload does not throw on a filesystem error, so a failed cleanup leaves the
  // exit status at 0.
  fs::remove_all(dir, ec);
  return 0;
}
