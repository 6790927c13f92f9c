#pragma once
// Fixed ids of the Whisper vocabulary with 100 languages; never looked up by their text.

#include <cstdint>

namespace tessel::audio::whisper_tokens {

inline constexpr uint32_t kLastText = 50256;
inline constexpr uint32_t kEndOfText = 50257;
inline constexpr uint32_t kStartOfTranscript = 50258;
inline constexpr uint32_t kFirstLanguage = 50259;  // English; one id per row of the language table
inline constexpr uint32_t kTranslate = 50359;
inline constexpr uint32_t kTranscribe = 50360;
inline constexpr uint32_t kStartOfPrevious = 50362;
inline constexpr uint32_t kNoSpeech = 50363;
inline constexpr uint32_t kNoTimestamps = 50364;
inline constexpr uint32_t kFirstTimestamp = 50365;  // 0.00 s, then steps of 0.02 s
inline constexpr uint32_t kVocabSize = 51866;

}  // namespace tessel::audio::whisper_tokens
