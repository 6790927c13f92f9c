#pragma once
// Our reader of tokenizer.json: normaliser, pre-tokeniser, BPE model (byte-level and
// SentencePiece-style with byte fallback), added tokens and decoder. Built once per model and
// then used read-only from any number of threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tessel::tokenizer {

struct TokenizerError {
  std::string message;
};

template <class T>
using TokResult = common::Result<T, TokenizerError>;

class Normalizer;
class PreTokenizer;
class BpeModel;
class Decoder;
class AddedVocabulary;

class Tokenizer {
 public:
  static TokResult<std::shared_ptr<const Tokenizer>> from_file(const std::filesystem::path& path);
  static TokResult<std::shared_ptr<const Tokenizer>> from_json_text(std::string_view text);
  static TokResult<std::shared_ptr<const Tokenizer>> from_json(const nlohmann::json& doc);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Ids of `text` as one sequence; added tokens in the text are recognised, nothing is added
  // around it. Invalid UTF-8 is read as U+FFFD.
  TokResult<std::vector<uint32_t>> encode(std::string_view text) const;
  // The same with special added tokens read as plain text: a client's "<|im_end|>" is spoken,
  // never taken for the marker.
  TokResult<std::vector<uint32_t>> encode_plain(std::string_view text) const;

  // Text of `ids` through the decoder; ids outside the vocabulary are skipped.
  TokResult<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

  // Number of ids, added tokens included when asked.
  size_t vocab_size(bool with_added_tokens) const;

  // The vocabulary entry or added token of `id`.
  std::optional<std::string> id_to_token(uint32_t id) const;
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  bool is_special(uint32_t id) const;

 private:
  Tokenizer();
  TokResult<std::vector<uint32_t>> encode_text(std::string_view text, bool skip_special) const;
  std::unique_ptr<Normalizer> normalizer_;
  std::unique_ptr<PreTokenizer> pre_tokenizer_;
  std::unique_ptr<BpeModel> model_;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<AddedVocabulary> added_;
};

}  // namespace tessel::tokenizer
