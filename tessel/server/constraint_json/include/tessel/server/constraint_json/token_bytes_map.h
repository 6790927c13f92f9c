#pragma once
// The byte string every token id of a tokenizer stands for, and the token index built over
// them. Building decodes the whole vocabulary, so one map is kept per live tokenizer and
// shared by every constraint made for it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/server/constraint_json/token_index.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server::constraint_json {

class TokenBytesMap {
 public:
  // Decodes every id (added tokens included) alone with special tokens kept; an id that fails
  // to decode gets no bytes, so a constraint never allows it.
  static std::shared_ptr<const TokenBytesMap> build(const tokenizer::Tokenizer& tokenizer);
  // The map of a tokenizer, built on first use and kept while the tokenizer lives.
  static std::shared_ptr<const TokenBytesMap> shared_for(const std::shared_ptr<const tokenizer::Tokenizer>& tokenizer);
  // A map over given token texts (id = position).
  static std::shared_ptr<const TokenBytesMap> from_pieces(const std::vector<std::string>& pieces);

  // Token `id`'s bytes; empty for ids at or above the vocabulary size.
  std::string_view bytes(uint32_t id) const {
    if (static_cast<size_t>(id) + 1 >= offsets_.size()) return {};
    return std::string_view(bytes_).substr(offsets_[id], offsets_[id + 1] - offsets_[id]);
  }
  size_t vocab_size() const { return vocab_size_; }
  const TokenIndex& index() const { return index_; }

 private:
  TokenBytesMap() = default;
  void finish();

  std::string bytes_;               // every token's bytes, concatenated in id order
  std::vector<uint32_t> offsets_;   // vocab_size + 1 entries: token i is [offsets[i], offsets[i + 1])
  size_t vocab_size_ = 0;
  TokenIndex index_;
};

}  // namespace tessel::server::constraint_json
