#pragma once
// Compressed audio files written with FFmpeg's encoders and muxers, held in memory: the
// speech endpoint's mp3, Opus, AAC and FLAC answers (and test fixtures of any codec).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessel/audio/wav.h"

struct AVFormatContext;

namespace tessel::audio {

// An FFmpeg output context that writes into memory.
class MemoryMuxer {
 public:
  MemoryMuxer() = default;
  ~MemoryMuxer();
  MemoryMuxer(const MemoryMuxer&) = delete;
  MemoryMuxer& operator=(const MemoryMuxer&) = delete;

  // The muxer by FFmpeg's name; a negative FFmpeg error code on failure.
  int open(const std::string& muxer);
  AVFormatContext* get() const { return context_; }
  // Writes the trailer and gives the file's bytes.
  WavResult<std::vector<uint8_t>> finish();

 private:
  AVFormatContext* context_ = nullptr;
};

struct EncodeSpec {
  std::string muxer;    // an FFmpeg output format: "mp3", "ogg", "adts", "flac", "ipod", "wav", ...
  std::string encoder;  // an FFmpeg encoder: "libmp3lame", "libopus", "aac", "flac", "pcm_s16le", ...
  uint32_t sample_rate = 24000;
  uint32_t channels = 1;
  int64_t bit_rate = 96000;  // for the lossy codecs
  bool allow_experimental = false;  // encoders FFmpeg marks experimental (its native Opus)
};

// Whether this FFmpeg build has both the encoder and the muxer.
bool can_encode(const EncodeSpec& spec);

// The file's bytes for interleaved float samples (frame after frame, clamped to [-1, 1]);
// an Encode error naming the step that failed.
WavResult<std::vector<uint8_t>> encode_audio_file(const EncodeSpec& spec, std::span<const float> interleaved);

}  // namespace tessel::audio
