#pragma once
// Decoding of uploaded or named audio files: the FFmpeg libraries probe the container held in
// memory and decode its default audio track, and the channels are mixed to one. Despite the
// name, any container and codec of the allowed demuxers is read (WAV, MP3, FLAC, Ogg,
// Matroska/WebM, MP4/M4A, ADTS AAC).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace tessel::audio {

struct WavError {
  enum class Kind : uint8_t { Probe, NoAudioTrack, Decode, Empty, Encode };
  Kind kind = Kind::Decode;
  std::string message;  // Probe, Decode and Encode only

  static WavError probe(std::string message) { return {Kind::Probe, std::move(message)}; }
  static WavError no_audio_track() { return {Kind::NoAudioTrack, {}}; }
  static WavError decode(std::string message) { return {Kind::Decode, std::move(message)}; }
  static WavError empty() { return {Kind::Empty, {}}; }

  std::string display() const;
};

template <class T>
using WavResult = common::Result<T, WavError>;

struct DecodedAudio {
  std::vector<float> samples;  // mono, nominally -1.0 to 1.0, at `sample_rate`
  uint32_t sample_rate = 0;    // the track's own rate, or 16000 from decode_16k
};

class WavDecoder {
 public:
  // Two hours: far beyond any upload the endpoints accept, and it bounds what a small file of
  // a highly compressed codec can expand to.
  static constexpr uint64_t kDefaultMaxSeconds = 7200;
  // Below this a track cannot carry speech (a telephone line samples at 8000 Hz).
  static constexpr uint32_t kMinSampleRate = 4000;

  explicit WavDecoder(uint64_t max_seconds = kDefaultMaxSeconds) : max_seconds_(max_seconds) {}

  // The whole file's bytes; the demuxer opens nothing else (no files, no network). Refused: a
  // track sampled below kMinSampleRate, and a decode far longer or shorter than the length the
  // container declares (common/declared_length.h).
  WavResult<DecodedAudio> decode(std::span<const uint8_t> bytes) const;
  // The same, resampled to 16 kHz while it decodes: only the 16 kHz samples are ever held, so
  // a small file of a long, high-rate recording costs what its speech-rate samples do. The
  // limit still counts the track's own samples.
  WavResult<DecodedAudio> decode_16k(std::span<const uint8_t> bytes) const;

 private:
  WavResult<DecodedAudio> decode_to(std::span<const uint8_t> bytes, bool to_16k) const;

  uint64_t max_seconds_;
};

// Adds each frame's channels in order and multiplies the sum by the reciprocal of the channel
// count; a trailing incomplete frame is dropped.
std::vector<float> mix_to_mono(std::span<const float> interleaved, uint32_t channels);

// The same mixing fed piece by piece, so that a long stream is never held interleaved: a frame
// split across two pieces is completed by the second.
class MonoMixer {
 public:
  explicit MonoMixer(uint32_t channels);

  void push(float sample) {
    if (channels_ == 1) {  // a copy, bit for bit (0 + -0 would lose the sign)
      out_.push_back(sample);
      return;
    }
    sum_ += sample;
    if (++filled_ == channels_) {
      out_.push_back(sum_ * reciprocal_);
      sum_ = 0.0f;
      filled_ = 0;
    }
  }
  void push(std::span<const float> interleaved) {
    for (float s : interleaved) push(s);
  }
  // Frames mixed since the start, taken ones included.
  uint64_t frames() const { return taken_ + out_.size(); }
  std::vector<float> take() && { return std::move(out_); }
  // The frames mixed since the last call; a frame still missing channels stays inside.
  std::vector<float>& ready() { return out_; }
  void clear_ready() {
    taken_ += out_.size();
    out_.clear();
  }

 private:
  uint32_t channels_;
  float reciprocal_;
  float sum_ = 0.0f;
  uint32_t filled_ = 0;
  uint64_t taken_ = 0;
  std::vector<float> out_;
};

}  // namespace tessel::audio
