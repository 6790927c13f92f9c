#pragma once
// The answer formats of POST /v1/audio/speech, one row each: its name in the request, the
// content type, and the FFmpeg muxer and encoder of the compressed ones.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::server::audio {

enum class SpeechFormat : uint8_t { Wav, Pcm, Mp3, Opus, Aac, Flac };

struct SpeechFormatRow {
  SpeechFormat format;
  std::string_view name;
  std::string_view content_type;
  std::string_view muxer;    // empty: written here, not through FFmpeg
  std::string_view encoder;
};

inline constexpr std::array<SpeechFormatRow, 6> kSpeechFormats = {{
    {SpeechFormat::Wav, "wav", "audio/wav", "", ""},
    {SpeechFormat::Pcm, "pcm", "audio/pcm", "", ""},  // raw little-endian 32-bit floats
    {SpeechFormat::Mp3, "mp3", "audio/mpeg", "mp3", "libmp3lame"},
    {SpeechFormat::Opus, "opus", "audio/ogg", "ogg", "libopus"},  // Opus in an Ogg file
    {SpeechFormat::Aac, "aac", "audio/aac", "adts", "aac"},      // AAC in ADTS frames
    {SpeechFormat::Flac, "flac", "audio/flac", "flac", "flac"},
}};
static_assert(size_t(SpeechFormat::Flac) + 1 == kSpeechFormats.size());

inline const SpeechFormatRow& speech_format_row(SpeechFormat format) { return kSpeechFormats[size_t(format)]; }

// The row a request names, exactly; nothing for any other text or a format this FFmpeg build
// cannot write.
std::optional<SpeechFormat> find_speech_format(std::string_view name);
// "wav, pcm, mp3, ...": the formats this build writes.
std::string supported_speech_formats();

}  // namespace tessel::server::audio
