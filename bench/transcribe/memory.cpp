// Peak resident memory of quarry's media transcription on recordings that cost little on disk
// and much once decoded, several at once as a scan extracts them. The process's own peak
// (VmHWM, reset before each case; ffmpeg runs apart and is not counted). One line per case:
//
//   transcribe_memory case=lying_wav files=4 seconds=... peak_mb=... outcome="..."
//
// Cases: a 96 KB WAV whose header says 1 Hz (13 hours once resampled to 16 kHz), four at once
// through the transcriber; an hour of quiet noise (a small FLAC) decoded window by window with
// nothing kept, and for comparison decoded whole; 11 s of speech through the transcriber (the
// model and one decoding state), and with --transcribe the hour too (whisper.cpp's test model:
// real tiny shapes, untrained weights; slow).
//
//   transcribe_memory_bench [--transcribe]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_memory.h"
#include "common/read_file.h"
#include "quarry/transcribe/transcriber.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quarry::transcribe;

const fs::path kTestModel = fs::path(WHISPER_FIXTURES) / "models/for-tests-ggml-tiny.bin";

double peak_mb() {
  auto status = common::read_whole_file("/proc/self/status");
  return status.ok() ? double(common::proc_kib_field(*status, "VmHWM").value_or(0)) / 1e6 : 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// PCM 16-bit mono at 1 sample per second: the bytes after the header are 48,000 "seconds".
fs::path lying_wav(const testkit::TempDir& dir, const std::string& name) {
  std::string wav = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
  const auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(char((v >> (8 * i)) & 0xFF));
  };
  for (const auto& [value, bytes] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {1u, 4}, {2u, 4}, {2u, 2}, {16u, 2}})
    le(value, bytes);
  wav += "data";
  le(96'000, 4);
  for (size_t i = 0; i < 96'000; ++i) wav.push_back(char(i * 7919 % 251));
  return dir.write(name, wav);
}

template <class Body>
void run_case(const char* name, int files, Body body) {
  reset_peak();
  const auto start = std::chrono::steady_clock::now();
  const std::string outcome = body();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("transcribe_memory case=%s files=%d seconds=%.1f peak_mb=%.0f outcome=\"%s\"\n", name, files, seconds,
              peak_mb(), outcome.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool transcribe_hour = argc > 1 && std::strcmp(argv[1], "--transcribe") == 0;
  const testkit::TempDir dir("transcribe-memory");
  auto opened = qt::Transcriber::open(kTestModel, {.fetch = {}, .decoder = {}, .threads = 2});
  if (!opened.ok()) {
    std::fprintf(stderr, "error: %s\n", opened.error().display().c_str());
    return 1;
  }
  qt::Transcriber& transcriber = **opened;

  constexpr int kFiles = 4;
  std::vector<fs::path> lying;
  for (int i = 0; i < kFiles; ++i) lying.push_back(lying_wav(dir, "lying" + std::to_string(i) + ".wav"));
  run_case("lying_wav", kFiles, [&] {
    std::vector<std::string> outcomes(kFiles);
    std::vector<std::thread> threads;
    for (int i = 0; i < kFiles; ++i)
      threads.emplace_back([&, i] {
        auto pages = transcriber.transcribe(lying[size_t(i)]);
        outcomes[size_t(i)] = pages.ok() ? "transcribed" : pages.error().display();
      });
    for (auto& t : threads) t.join();
    return outcomes.front();
  });

  const fs::path hour = dir / "hour.flac";
  const auto made = testkit::run_command("ffmpeg -v error -nostdin -f lavfi -i anoisesrc=r=16000:a=0.001:d=3600 '" +
                                         hour.string() + "'");
  if (made.status != 0) {
    std::fprintf(stderr, "error: ffmpeg could not write %s\n", hour.c_str());
    return 1;
  }
  run_case("hour_windows", 1, [&] {
    auto decoded = qt::decode_audio_windows(hour, hour, qt::kTranscribeWindowSamples,
                                            [](std::span<const float>) { return quarry::Result<void>(); });
    return decoded.ok() ? std::to_string(*decoded) + " samples" : decoded.error().display();
  });
  run_case("hour_whole", 1, [&] {
    auto decoded = qt::decode_audio(hour, hour);
    return decoded.ok() ? std::to_string(decoded->size()) + " samples" : decoded.error().display();
  });
  // What the model and one decoding state take, for the hour's figure to be read against.
  const fs::path speech = fs::path(WHISPER_FIXTURES) / "samples/jfk.wav";
  run_case("11s_transcribed", 1, [&] {
    auto pages = transcriber.transcribe(speech);
    return pages.ok() ? std::to_string(pages->front().size()) + " bytes of transcript" : pages.error().display();
  });
  if (transcribe_hour) {
    run_case("hour_transcribed", 1, [&] {
      auto pages = transcriber.transcribe(hour);
      return pages.ok() ? std::to_string(pages->front().size()) + " bytes of transcript" : pages.error().display();
    });
  }
  return 0;
}
