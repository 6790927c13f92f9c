#pragma once
// The WordPiece tokenizer of BERT sentence-embedding models, read from their tokenizer.json:
// the Bert normalizer (cleaning, CJK spacing, accent stripping, lower-casing as the file
// says), the Bert pre-tokenizer (white space and punctuation), greedy longest-match WordPiece
// with "##" continuations, and [CLS] ... [SEP] around the text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarry/core/error.h"

namespace quarry::bert {

struct BertNormalizerOptions {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};

class WordPieceTokenizer {
 public:
  static Result<WordPieceTokenizer> parse(std::string_view json_text);
  static Result<WordPieceTokenizer> read(const std::filesystem::path& path);

  // The ids of "[CLS]", the text's pieces and "[SEP]"; the pieces are cut so that the whole
  // holds at most max_tokens ids (at least the two special ones are always there).
  std::vector<int32_t> encode(std::string_view text, size_t max_tokens) const;

  // The text after the normalizer, as UTF-8.
  std::string normalize(std::string_view text) const;
  // The normalized text split into words by the pre-tokenizer.
  std::vector<std::string> pre_tokenize(std::string_view text) const;

  std::optional<int32_t> token_id(const std::string& token) const;
  size_t vocab_size() const { return vocab_.size(); }
  // The largest id in the vocab.
  int32_t max_id() const { return max_id_; }
  int32_t cls_id() const { return cls_id_; }
  int32_t sep_id() const { return sep_id_; }
  int32_t unk_id() const { return unk_id_; }

 private:
  std::vector<char32_t> normalize_code_points(std::string_view text) const;
  // Appends the pieces of one word; false once `limit` ids are reached.
  bool add_word(const std::vector<char32_t>& word, std::vector<int32_t>& ids, size_t limit) const;

  BertNormalizerOptions normalizer_;
  bool normalize_ = true;
  std::unordered_map<std::string, int32_t> vocab_;
  std::string continuation_prefix_ = "##";
  size_t max_input_chars_per_word_ = 100;
  int32_t unk_id_ = 0;
  int32_t cls_id_ = 0;
  int32_t sep_id_ = 0;
  int32_t max_id_ = 0;
};

}  // namespace quarry::bert
