#pragma once
// A finished transcription as text: plain, JSON, SubRip or WebVTT subtitles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/audio/transcription.h"

namespace tessel::audio {

enum class TranscriptFormat : uint8_t { Txt, Json, Srt, Vtt };

std::string render(const Transcription& transcription, TranscriptFormat format);

// "00:01:02,500" (SRT, separator ',') or "00:01:02.500" (VTT, '.'): milliseconds rounded half
// away from zero, negative and NaN times as 0, hours not limited to two digits.
std::string subtitle_time(float seconds, char separator);

}  // namespace tessel::audio
