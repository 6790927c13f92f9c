#pragma once
// The BPE model of tokenizer.json: vocabulary, merges by rank, byte fallback and unknown token.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::tokenizer {

class BpeModel {
 public:
  static TokResult<std::unique_ptr<BpeModel>> from_json(const nlohmann::json& model);

  // Appends the ids of one pre-tokenised piece to `out`.
  TokResult<void> tokenize(std::string_view piece, std::vector<uint32_t>& out) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(uint32_t id) const;
  size_t vocab_size() const { return vocab_.size(); }

 private:
  struct Merge {
    uint32_t rank;
    uint32_t result;
  };
  static uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }

  TokResult<void> merge_word(std::string_view piece, std::vector<uint32_t>& out) const;

  std::unordered_map<std::string, uint32_t> vocab_;
  std::vector<const std::string*> id_to_token_;
  std::unordered_map<uint64_t, Merge> merges_;
  std::array<int64_t, 256> byte_tokens_{};  // id of "<0xNN>", -1 when absent
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
  bool fuse_unk_ = false;
  bool ignore_merges_ = false;
  std::string continuing_subword_prefix_;
  std::string end_of_word_suffix_;

  // Vocabulary ids lie below this bound (the largest vocabularies hold a few hundred thousand
  // tokens); the id-to-token table is dense.
  static constexpr int64_t kMaxTokenId = int64_t{1} << 24;
  // Results per piece: the same words recur throughout a text. Bounded and cleared when full.
  static constexpr size_t kCacheEntries = 1 << 16;
  static constexpr size_t kCacheMaxPieceBytes = 256;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::vector<uint32_t>> cache_;
};

}  // namespace tessel::tokenizer
