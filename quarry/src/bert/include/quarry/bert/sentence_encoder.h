#pragma once
// A sentence-embedding model of the catalogue, opened from its folder: texts in, one unit-
// length vector per text out.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/bert/catalogue.h"
#include "quarry/bert/encoder.h"
#include "quarry/core/error.h"
#include "quarry/bert/wordpiece.h"

namespace quarry::bert {

struct EncoderOptions {
  size_t threads = 0;         // 0: one per core
  size_t max_tokens = 512;    // per text, [CLS] and [SEP] included; also capped by the model's positions
  size_t tokens_per_pass = 16384;  // bounds the memory of one forward pass; results do not depend on it
};

class SentenceEncoder {
 public:
  // Reads config.json, tokenizer.json and model.safetensors from the folder for the named
  // catalogue model; any missing, unreadable or inconsistent file is an error naming it.
  static Result<SentenceEncoder> open(const std::filesystem::path& folder, std::string_view model_name,
                                      const EncoderOptions& options = {});

  // One vector of dimension() floats per text, in order. Queries get the model's query prefix;
  // each text is cut to max_tokens tokens.
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, bool is_query) const;

  size_t dimension() const { return encoder_->config().hidden_size; }
  const ModelSpec& model() const { return *spec_; }
  const WordPieceTokenizer& tokenizer() const { return *tokenizer_; }
  size_t max_tokens() const { return max_tokens_; }

 private:
  SentenceEncoder() = default;

  const ModelSpec* spec_ = nullptr;
  std::unique_ptr<WordPieceTokenizer> tokenizer_;
  std::unique_ptr<BertEncoder> encoder_;
  size_t max_tokens_ = 512;
  size_t tokens_per_pass_ = 16384;
};

}  // namespace quarry::bert
