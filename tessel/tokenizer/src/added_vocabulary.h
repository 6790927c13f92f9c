#pragma once
// Added tokens of tokenizer.json ("added_tokens"): found in the raw text before anything else
// runs, leftmost first and longest at a position.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::tokenizer {

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
  bool normalized = false;  // matched in normalised text rather than in the raw input
};

// A stretch of input: either plain text to encode or one added token.
struct TextSegment {
  std::string_view text;
  std::optional<uint32_t> token;
};

class AddedVocabulary {
 public:
  static TokResult<std::unique_ptr<AddedVocabulary>> from_json(const nlohmann::json& added_tokens);

  // Cuts out the tokens matched in raw input (`normalized_text` false) or, in a second pass over
  // each normalised stretch, those marked "normalized" (true). With `skip_special`, tokens marked
  // special are left in the text.
  std::vector<TextSegment> split(std::string_view text, bool normalized_text, bool skip_special = false) const;

  const AddedToken* by_id(uint32_t id) const;
  std::optional<uint32_t> id_of(std::string_view content) const;
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  // Byte trie: edges keyed by (node << 8 | byte); terminal[node] is a token index or -1.
  struct Trie {
    std::unordered_map<uint64_t, uint32_t> edges;
    std::vector<int64_t> terminal{-1};
    std::array<bool, 256> first_byte{};
    size_t size = 0;

    void insert(std::string_view content, size_t index);
    // Longest token starting at `pos`, as an index into tokens_.
    std::optional<size_t> longest_at(std::string_view text, size_t pos) const;
  };

  std::vector<AddedToken> tokens_;
  std::unordered_map<uint32_t, size_t> by_id_;
  std::unordered_map<std::string, size_t> by_content_;
  Trie raw_, normalized_;
};

}  // namespace tessel::tokenizer
