#pragma once
// A model folder's tokenizer.json as the model tools read it: the tokenizer, and the
// post-processor that adds the model's special tokens (a beginning-of-sequence token, say)
// around one encoded sequence.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::commands {

class ToolTokenizer {
 public:
  // Reads <model_dir>/tokenizer.json once; the error text is the reader's or the library's.
  static common::Result<ToolTokenizer, std::string> load(const std::filesystem::path& model_dir);

  // The ids of the text as one sequence with the post-processor's tokens around it.
  common::Result<std::vector<uint32_t>, std::string> encode_with_specials(std::string_view text) const;

  const tokenizer::Tokenizer& tokenizer() const { return *tokenizer_; }

 private:
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
  nlohmann::json post_processor_;
};

// The ids with what a tokenizer.json document's post-processor adds around one sequence.
std::vector<uint32_t> with_post_processor(const nlohmann::json& tokenizer_doc, std::vector<uint32_t> ids);

}  // namespace tessel::commands
