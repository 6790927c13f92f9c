#pragma once
// The text tokenizer of the speech-synthesis model folder: tokenizer.json when present, else a
// byte-level BPE assembled from vocab.json and merges.txt with the added tokens of
// tokenizer_config.json. Read-only once built and shared without locks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/audio/tts_error.h"

namespace tessel::tokenizer {
class Tokenizer;
}

namespace tessel::audio::tts {

inline constexpr std::string_view kRolePrefix = "<|im_start|>assistant\n";
inline constexpr std::string_view kClosingSuffix = "<|im_end|>\n<|im_start|>assistant\n";
inline constexpr size_t kRolePrefixIds = 3;
inline constexpr size_t kClosingSuffixIds = 5;

class TtsTokenizer {
 public:
  static TtsResult<std::shared_ptr<const TtsTokenizer>> from_path(const std::filesystem::path& dir);

  // The ids of `text` as one sequence, added tokens matched first, nothing added around them.
  TtsResult<std::vector<uint32_t>> encode(std::string_view text) const;

  // The talker's prompt: the role prefix "<|im_start|>assistant\n" (exactly 3 ids), the text
  // with special tokens read as plain text (at least one id), then the closing suffix
  // "<|im_end|>\n<|im_start|>assistant\n" (exactly 5 ids). The prompt's layout depends on those
  // counts: a tokenizer that splits the markers is refused, naming its folder.
  TtsResult<std::vector<uint32_t>> encode_prompt(std::string_view text) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  TtsTokenizer(std::shared_ptr<const tokenizer::Tokenizer> inner, std::filesystem::path dir)
      : inner_(std::move(inner)), dir_(std::move(dir)) {}
  std::shared_ptr<const tokenizer::Tokenizer> inner_;
  std::filesystem::path dir_;
};

struct SelectedAddedToken {
  uint32_t id = 0;  // orders the list only; the tokenizer assigns the real id
  std::string content;
  bool special = false;
};

// The usable entries of tokenizer_config.json's "added_tokens_decoder", sorted by id (stable).
// Anything unreadable gives an empty list: the file is optional.
std::vector<SelectedAddedToken> select_added_tokens(std::string_view tokenizer_config_text);

}  // namespace tessel::audio::tts
