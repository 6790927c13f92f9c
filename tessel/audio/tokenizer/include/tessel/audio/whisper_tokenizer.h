#pragma once
// The text side of the speech-recognition model: tokenizer.json through tessel's tokenizer,
// the language table, the ids decoding must never produce, and the task.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tessel/audio/whisper_tokens.h"

namespace tessel::tokenizer {
class Tokenizer;
}

namespace tessel::audio {

struct TokenizerError {
  enum class Kind : uint8_t { Load, Encode, Decode };
  Kind kind = Kind::Load;
  std::string message;

  std::string display() const;
  // The kind's name and the quoted message: Load("...").
  std::string debug() const;
};

template <class T>
using TokenizerResult = common::Result<T, TokenizerError>;

enum class WhisperTask : uint8_t { Transcribe, Translate };

// "Transcribe", "Translate".
std::string_view whisper_task_name(WhisperTask task);

class WhisperTokenizer {
 public:
  // Reads dir/tokenizer.json.
  static TokenizerResult<std::shared_ptr<const WhisperTokenizer>> from_path(const std::filesystem::path& dir);

  // The ids of the text alone: no special tokens around it.
  TokenizerResult<std::vector<uint32_t>> encode(std::string_view text) const;
  // Text of the ids up to 50256; every larger id is dropped first, special tokens skipped.
  TokenizerResult<std::string> decode(std::span<const uint32_t> ids) const;
  // Ascending, without duplicates: punctuation and symbols that are not speech, and the
  // start-of-transcript, task and no-speech ids of `vocab`.
  std::vector<uint32_t> suppress_tokens(const WhisperVocab& vocab = {}) const;
  // The id tokenizer.json gives a token's text (special tokens included); nothing when absent.
  std::optional<uint32_t> token_id(std::string_view text) const;
  // Fails with the reason when a special token tokenizer.json names sits elsewhere than in
  // `vocab`: a tokenizer of another vocabulary would read every language, task and timestamp
  // id wrongly.
  TokenizerResult<void> check_matches(const WhisperVocab& vocab) const;

 private:
  explicit WhisperTokenizer(std::shared_ptr<const tokenizer::Tokenizer> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const tokenizer::Tokenizer> inner_;
};

using EncodeFn = std::function<TokenizerResult<std::vector<uint32_t>>(std::string_view)>;

// The suppress list over any encoder; an encoding that fails contributes nothing.
std::vector<uint32_t> suppress_tokens_with(const EncodeFn& encode, const WhisperVocab& vocab = {});

// The language token of a code ("en" 50259 ... "yue" 50358); any other text, upper case
// included, gives 50259.
uint32_t language_token(std::string_view code);

// The row of a code in the language table (0 for "en"); nothing for any other text.
std::optional<size_t> language_index(std::string_view code);

// The 100 codes in id order.
std::span<const std::string_view> whisper_language_codes();

}  // namespace tessel::audio
