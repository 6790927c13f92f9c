/*
 * Loads the added-token list and cuts those tokens out of text, leaving the plain stretches
 * between them for the caller. Loading puts each token into one of two byte tries according to its
 * normalized flag, and a call to split() searches just one of them, so finding both kinds takes
 * two passes. The tries and the two lookup maps all hold positions in tokens_, which grows only
 * while loading.
 */
#include "added_vocabulary.h"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "common/utf8.h"
#include "json_fields.h"
#include "utf8.h"

namespace tessel::tokenizer {
namespace {

// Combining marks count as part of a word, so a letter followed by a separate accent is not a word
// boundary.
bool is_word_char(char32_t cp) {
  if (cp == '_') return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) ||
         (cat >= UTF8PROC_CATEGORY_MN && cat <= UTF8PROC_CATEGORY_ME);
}

// Needs pos > 0, as the subtraction would wrap at 0; both callers compare first.
size_t char_start_before(std::string_view s, size_t pos) {
  return common::utf8_char_start(s, pos - 1);
}

}  // namespace

TokResult<std::unique_ptr<AddedVocabulary>> AddedVocabulary::from_json(const nlohmann::json& added) {
  std::unique_ptr<AddedVocabulary> v(new AddedVocabulary());
  if (added.is_null()) return v;
  if (!added.is_array()) return common::fail(TokenizerError{"added_tokens: not an array"});
  for (const auto& entry : added) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer() || entry["id"].get<int64_t>() < 0 ||
        entry["id"].get<int64_t>() > UINT32_MAX ||
        !entry.contains("content") || !entry["content"].is_string())
      return common::fail(TokenizerError{"added_tokens: each entry needs \"id\" and \"content\""});
    AddedToken t;
    t.id = entry["id"].get<uint32_t>();
    t.content = entry["content"].get<std::string>();
    t.special = TRY(bool_field(entry, "added_tokens", "special", false));
    t.lstrip = TRY(bool_field(entry, "added_tokens", "lstrip", false));
    t.rstrip = TRY(bool_field(entry, "added_tokens", "rstrip", false));
    t.single_word = TRY(bool_field(entry, "added_tokens", "single_word", false));
    // Without the key, special tokens are matched in raw input and the others in normalised text.
    t.normalized = TRY(bool_field(entry, "added_tokens", "normalized", !t.special));
    // Empty content cannot be stored: Trie::insert reads content[0], and split() relies on a match
    // having length to move forward.
    if (t.content.empty()) continue;
    size_t index = v->tokens_.size();
    // For a repeated id or content the later entry takes over the map slot, while the earlier one
    // stays in tokens_.
    v->by_id_[t.id] = index;
    v->by_content_[t.content] = index;

    (t.normalized ? v->normalized_ : v->raw_).insert(t.content, index);
    // Has to come last: index is the size before this push, and t gives up its content here.
    v->tokens_.push_back(std::move(t));
  }
  return v;
}

void AddedVocabulary::Trie::insert(std::string_view content, size_t index) {
  uint32_t node = 0;
  for (unsigned char c : content) {
    // Node 3 with byte 0x41 gives key 0x341. The byte fills the low eight bits, so two different
    // edges never share a key.
    uint64_t key = (uint64_t{node} << 8) | c;
    auto it = edges.find(key);
    if (it == edges.end()) {
      uint32_t next = static_cast<uint32_t>(terminal.size());
      terminal.push_back(-1);
      it = edges.emplace(key, next).first;
    }
    node = it->second;
  }
  terminal[node] = static_cast<int64_t>(index);
  first_byte[static_cast<unsigned char>(content[0])] = true;
  ++size;
}

// Walks on until no edge fits and keeps the last terminal passed: with "ab" and "abcd" stored,
// "abcx" yields "ab".
std::optional<size_t> AddedVocabulary::Trie::longest_at(std::string_view text, size_t pos) const {
  std::optional<size_t> best;
  uint32_t node = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    auto it = edges.find((uint64_t{node} << 8) | static_cast<unsigned char>(text[i]));
    if (it == edges.end()) break;
    node = it->second;
    if (terminal[node] >= 0) best = static_cast<size_t>(terminal[node]);
  }
  return best;
}

// The segments are views into text, so its buffer must outlive them. In order they cover the whole
// input without gaps, whitespace taken by lstrip or rstrip included.
std::vector<TextSegment> AddedVocabulary::split(std::string_view text, bool normalized_text, bool skip_special) const {
  const Trie& trie = normalized_text ? normalized_ : raw_;
  std::vector<TextSegment> out;
  if (trie.size == 0) {
    if (!text.empty()) out.push_back({text, std::nullopt});
    return out;
  }
  size_t text_start = 0;  // start of the plain text not yet emitted
  size_t pos = 0;
  while (pos < text.size()) {
    if (!trie.first_byte[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    auto found = trie.longest_at(text, pos);
    if (!found) {
      ++pos;
      continue;
    }
    const AddedToken& tok = tokens_[*found];
    if (skip_special && tok.special) {
      ++pos;
      continue;
    }
    size_t begin = pos, end = pos + tok.content.size();
    // A token "cat" is refused inside "cats" because "s" is a word character; either end of the
    // text counts as a boundary.
    if (tok.single_word) {
      bool ok = true;
      if (begin > 0) {
        size_t p = char_start_before(text, begin);
        ok = !is_word_char(common::utf8_next(text, p));
      }
      if (ok && end < text.size()) {
        size_t p = end;
        ok = !is_word_char(common::utf8_next(text, p));
      }
      if (!ok) {
        ++pos;
        continue;
      }
    }
    // Whitespace on the left joins the token's segment, but not beyond text_start, where the
    // previous token ended.
    if (tok.lstrip) {
      while (begin > text_start) {
        size_t p = char_start_before(text, begin), q = p;
        if (!is_unicode_whitespace(common::utf8_next(text, q))) break;
        begin = p;
      }
    }
    if (tok.rstrip) {
      while (end < text.size()) {
        size_t q = end;
        if (!is_unicode_whitespace(common::utf8_next(text, q))) break;
        end = q;
      }
    }
    if (begin > text_start) out.push_back({text.substr(text_start, begin - text_start), std::nullopt});
    out.push_back({text.substr(begin, end - begin), tok.id});
    pos = text_start = end;
  }
  if (text_start < text.size()) out.push_back({text.substr(text_start), std::nullopt});
  return out;
}

// The pointer refers into tokens_ and lives as long as the vocabulary.
const AddedToken* AddedVocabulary::by_id(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

std::optional<uint32_t> AddedVocabulary::id_of(std::string_view content) const {
  auto it = by_content_.find(std::string(content));
  if (it == by_content_.end()) return std::nullopt;
  return tokens_[it->second].id;
}

}  // namespace tessel::tokenizer
