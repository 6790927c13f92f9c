// Real-time factor of transcribing one recording (ffmpeg decode plus whisper.cpp, the library's
// default threads): seconds spent per second of audio, best of a few runs. Models: whisper.cpp's
// test model (real tiny shapes, untrained weights), then ~/.cache/bramble/whisper/ggml-base.en.bin
// when it is there, then any model files named on the command line.
//
//   transcribe_bench [runs] [model.bin ...]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quarry/transcribe/transcriber.h"

namespace fs = std::filesystem;
using quarry::transcribe::Transcriber;

namespace {

const fs::path kFixtures = WHISPER_FIXTURES;

// "ggml-base.en" from ".../ggml-base.en.bin".
std::string model_name(const fs::path& file) { return file.stem().string(); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<fs::path> models = {kFixtures / "models/for-tests-ggml-tiny.bin"};
  if (const char* home = std::getenv("HOME")) {
    fs::path cached = fs::path(home) / ".cache/bramble/whisper/ggml-base.en.bin";
    std::error_code ec;
    if (fs::exists(cached, ec)) models.push_back(cached);
  }
  for (int i = 2; i < argc; ++i) models.emplace_back(argv[i]);
  const fs::path audio = kFixtures / "samples/jfk.wav";

  auto samples = quarry::transcribe::decode_audio(audio, audio);
  if (!samples.ok()) {
    std::fprintf(stderr, "error: %s\n", samples.error().display().c_str());
    return 1;
  }
  const double audio_s = static_cast<double>(samples->size()) / quarry::transcribe::kSampleRate;

  for (const fs::path& file : models) {
    auto transcriber = Transcriber::open(file);
    if (!transcriber.ok()) {
      std::fprintf(stderr, "error: %s: %s\n", file.c_str(), transcriber.error().display().c_str());
      return 1;
    }
    double best = 1e30;
    std::string transcript;
    for (int run = 0; run < runs; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto pages = (*transcriber)->transcribe(audio);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!pages.ok()) {
        std::fprintf(stderr, "error: %s\n", pages.error().display().c_str());
        return 1;
      }
      best = std::min(best, seconds);
      transcript = pages->front();
    }
    std::printf("transcribe model=%s audio_s=%.1f rtf=%.3f\n", model_name(file).c_str(), audio_s, best / audio_s);
    if (!transcript.empty()) std::fprintf(stderr, "%s\n", transcript.c_str());
  }
  return 0;
}
