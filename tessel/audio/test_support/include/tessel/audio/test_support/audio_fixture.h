#pragma once
// Audio files for tests, fuzz seeds and benchmarks, written with FFmpeg's own encoders and
// muxers: any codec in any container this FFmpeg build has, or hand-made packets of a given
// codec (damaged streams, video-only files).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessel::audio::test_support {

struct AudioClip {
  std::string muxer = "wav";          // "wav", "flac", "ogg", "ipod" (m4a), "matroska", "mp3", "webm"
  std::string encoder = "pcm_s16le";  // "pcm_f32le", "flac", "libvorbis", "aac", "libmp3lame", "libopus"
  uint32_t sample_rate = 16000;
  uint32_t channels = 1;
  std::vector<float> interleaved;  // frame after frame
};

// The file's bytes; nullopt when this FFmpeg build lacks the encoder or the muxer.
std::optional<std::vector<uint8_t>> encode_audio(const AudioClip& clip);

struct RawStream {
  bool video = false;
  std::string codec = "pcm_s16le";  // a codec name: "pcm_s16le", "mjpeg", ...
  uint32_t sample_rate = 16000;     // audio
  uint32_t channels = 1;            // audio
  std::vector<std::vector<uint8_t>> packets;  // written as they are, one per time step
};

// One stream of packets written as they are, in the given container.
std::vector<uint8_t> write_raw_stream(const std::string& muxer, const RawStream& stream);

// A canonical 44-byte-header WAV file of 16-bit samples, written by hand.
std::vector<uint8_t> pcm16_wav(const std::vector<float>& interleaved, uint32_t sample_rate, uint32_t channels);

// A few seconds of a gliding tone with a slow tremolo, something like a voice's shape.
std::vector<float> gliding_tone(size_t samples, uint32_t sample_rate, float amplitude = 0.3f);

}  // namespace tessel::audio::test_support
