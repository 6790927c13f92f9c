#pragma once
// The tokenizer of a model folder, as every generator loads it: tokenizer.json parsed once for
// both the tokenizer and the detokenizer family it implies.

#include <filesystem>
#include <memory>

#include "tessel/core/error.h"
#include "tessel/server/detokenizer/detokenizer.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server::engine {

struct LoadedTokenizer {
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
  TokenizerKind kind = TokenizerKind::Other;  // Other when the file is not JSON
};

// Errors are Other "load tokenizer: ...".
Result<LoadedTokenizer> load_snapshot_tokenizer(const std::filesystem::path& snapshot);

// "SpmStrip", "SpmNoStrip", "ByteLevel", "Other".
const char* tokenizer_kind_name(TokenizerKind kind);

}  // namespace tessel::server::engine
