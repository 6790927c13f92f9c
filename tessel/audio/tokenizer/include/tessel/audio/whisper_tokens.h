#pragma once
// The special ids of the Whisper vocabularies, never looked up by their text. Every published
// checkpoint has one of three sizes, and the size alone places its special tokens: 51864 ids
// (the English-only models), 51865 (99 languages: tiny to large-v2) and 51866 (100 languages:
// large-v3 and its turbo). The constants below are those of the 100-language vocabulary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::audio {

struct WhisperVocab {
  uint32_t n_vocab = 51866;
  bool multilingual = true;   // false: no language or task token goes into a prompt
  uint32_t n_languages = 100;  // language tokens that follow start of transcript
  uint32_t end_of_text = 50257;  // every id below it is text
  uint32_t start_of_transcript = 50258;
  uint32_t translate = 50359;
  uint32_t transcribe = 50360;
  uint32_t start_of_lm = 50361;
  uint32_t start_of_previous = 50362;
  uint32_t no_speech = 50363;
  uint32_t no_timestamps = 50364;
  uint32_t first_timestamp = 50365;  // 0.00 s, then steps of 0.02 s up to the last id

  // The vocabulary of that many ids; nothing for a size no Whisper checkpoint has.
  static constexpr std::optional<WhisperVocab> of_size(uint32_t n_vocab);

  uint32_t first_language() const { return start_of_transcript + 1; }  // English
  bool is_timestamp(uint32_t id) const { return id >= first_timestamp; }
  // "English-only", "99 languages", "100 languages".
  std::string describe() const;
};

// Why a vocabulary size is refused, naming the sizes that are taken.
std::string unsupported_vocab_message(uint32_t n_vocab);

constexpr std::optional<WhisperVocab> WhisperVocab::of_size(uint32_t n_vocab) {
  // The English-only ids start one lower (no text token at 50256) and leave room for 99
  // unused language tokens; each language a multilingual vocabulary adds beyond 99 moves the
  // task, marker and timestamp ids up by one.
  if (n_vocab < 51864 || n_vocab > 51866) return std::nullopt;
  WhisperVocab v;
  v.n_vocab = n_vocab;
  v.multilingual = n_vocab >= 51865;
  v.n_languages = n_vocab == 51866 ? 100 : 99;
  const uint32_t base = v.multilingual ? 1 : 0;
  const uint32_t shift = v.multilingual ? v.n_languages - 98 : 0;
  v.end_of_text = 50256 + base;
  v.start_of_transcript = 50257 + base;
  v.translate = 50357 + shift;
  v.transcribe = 50358 + shift;
  v.start_of_lm = 50359 + shift;
  v.start_of_previous = 50360 + shift;
  v.no_speech = 50361 + shift;
  v.no_timestamps = 50362 + shift;
  v.first_timestamp = 50363 + shift;
  return v;
}

namespace whisper_tokens {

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

}  // namespace whisper_tokens

static_assert(WhisperVocab::of_size(whisper_tokens::kVocabSize)->first_timestamp == whisper_tokens::kFirstTimestamp);
static_assert(WhisperVocab::of_size(whisper_tokens::kVocabSize)->end_of_text == whisper_tokens::kEndOfText);

}  // namespace tessel::audio
