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

class TtsTokenizer {
 public:
  static TtsResult<std::shared_ptr<const TtsTokenizer>> from_path(const std::filesystem::path& dir);

  // The ids of `text` as one sequence, added tokens matched first, nothing added around them.
  TtsResult<std::vector<uint32_t>> encode(std::string_view text) const;

 private:
  explicit TtsTokenizer(std::shared_ptr<const tokenizer::Tokenizer> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const tokenizer::Tokenizer> inner_;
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
