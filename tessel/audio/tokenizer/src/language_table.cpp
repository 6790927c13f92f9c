/*
 * Ties a language code to its Whisper token through one fixed table: a code's position, added to
 * the first language token, is its id. Codes are compared exactly, so case matters. The other
 * functions word a vocabulary for messages.
 */
#include <array>

#include "tessel/audio/whisper_tokenizer.h"
#include "tessel/audio/whisper_tokens.h"

namespace tessel::audio {
namespace {

// The order is data: moving an entry changes its token. "zh" at position 1 gives 50259 + 1 =
// 50260, and "yue" at 99 lies outside a 99-language vocabulary.
constexpr std::array<std::string_view, 100> kCodes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

}  // namespace

std::span<const std::string_view> whisper_language_codes() { return kCodes; }

std::optional<size_t> language_index(std::string_view code) {
  for (size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == code) return i;
  return std::nullopt;
}

// An unknown or empty code gives the same id as "en"; a caller that must tell them apart uses
// language_index.
uint32_t language_token(std::string_view code) {
  return whisper_tokens::kFirstLanguage + uint32_t(language_index(code).value_or(0));
}

std::string WhisperVocab::describe() const {
  if (!multilingual) return "English-only";
  return std::to_string(n_languages) + " languages";
}

std::string unsupported_vocab_message(uint32_t n_vocab) {
  return "n_vocab " + std::to_string(n_vocab) +
         " is not a Whisper vocabulary: 51864 (English-only), 51865 (99 languages) and 51866 (100 languages) "
         "ids are supported";
}

}  // namespace tessel::audio
