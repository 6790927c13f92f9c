#pragma once
// The tokenizer files of a model snapshot folder: tokenizer.json (the tokenizer itself) and the
// beginning/end-of-sequence texts of tokenizer_config.json; and prompt encoding.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessel/core/error.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server {

using Tokenizer = tokenizer::Tokenizer;
using TokenizerHandle = std::shared_ptr<const Tokenizer>;

struct TokenizerConfig {
  std::optional<std::string> bos_token;
  std::optional<std::string> eos_token;
};

// Builds the tokenizer from "tokenizer.json" in `snapshot`.
Result<TokenizerHandle> load_tokenizer(const std::filesystem::path& snapshot);

// Reads "tokenizer_config.json" in `snapshot`; every key but the two tokens is ignored.
Result<TokenizerConfig> load_tokenizer_config(const std::filesystem::path& snapshot);
// The same from the file's text; `path` only names the file in error texts.
Result<TokenizerConfig> parse_tokenizer_config(std::string_view text, const std::filesystem::path& path);

// Ids of the prompt text, with no special tokens added around it.
Result<std::vector<uint32_t>> encode(const Tokenizer& tokenizer, std::string_view text);

// The token-field rule: a string, or an object's string "content"; anything else is absent.
std::optional<std::string> de_token_field(const nlohmann::ordered_json& value);

}  // namespace tessel::server
