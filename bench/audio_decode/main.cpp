// Peak memory of decoding one upload as the transcription routes do: straight to 16 kHz while
// decoding (the default), or, with --whole, all of it at its own rate and then resampled, as
// an upload used to be. Prints one line: mode, source rate, 16 kHz samples, time, peak RSS.
// The goal for a 1-hour 96 kHz FLAC of silence (a 554 KB file): peak RSS within a few hundred
// MB of the 16 kHz samples (230 MB), where the whole decode took 2 GB.
//
//   audio_decode_bench FILE [--whole]
//   ffmpeg -f lavfi -i anullsrc=r=96000:cl=mono -t 3600 -c:a flac silence-1h-96k.flac


#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessel/audio/resample.h"
#include "tessel/audio/wav.h"

namespace {

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: audio_decode_bench FILE [--whole]\n");
    return 2;
  }
  const bool whole = argc > 2 && std::strcmp(argv[2], "--whole") == 0;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const double before_mb = peak_rss_mb();
  const auto start = std::chrono::steady_clock::now();
  tessel::audio::WavDecoder decoder;
  std::vector<float> samples;
  if (whole) {
    auto decoded = decoder.decode(bytes);
    if (!decoded.ok()) {
      std::fprintf(stderr, "%s\n", decoded.error().display().c_str());
      return 1;
    }
    samples = tessel::audio::resample_to_16k(decoded->samples, decoded->sample_rate);
  } else {
    auto decoded = decoder.decode_16k(bytes);
    if (!decoded.ok()) {
      std::fprintf(stderr, "%s\n", decoded.error().display().c_str());
      return 1;
    }
    samples = std::move(decoded->samples);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("mode=%s file_bytes=%zu samples_16k=%zu audio_s=%.1f decode_s=%.2f rss_before_mb=%.0f peak_rss_mb=%.0f\n",
              whole ? "whole-then-resample" : "resample-while-decoding", bytes.size(), samples.size(),
              double(samples.size()) / 16000.0, secs, before_mb, peak_rss_mb());
  return 0;
}
