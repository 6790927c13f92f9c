/*
 * Loads a BPE vocabulary with its ranked merges and turns pieces of text into token ids. Loading
 * resolves token strings to ids once, so merging works on pairs of integers. tokenize() answers
 * from a whole-piece lookup or the cache where it can and otherwise calls merge_word(), which
 * splits the piece into characters and joins neighbours by rank. After loading, only the cache
 * changes, and its mutex guards it during const calls.
 */
#include "bpe.h"

#include <cstdio>
#include <queue>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "json_fields.h"

namespace tessel::tokenizer {

TokResult<std::unique_ptr<BpeModel>> BpeModel::from_json(const nlohmann::json& model) {
  std::unique_ptr<BpeModel> m(new BpeModel());
  if (!model.is_object()) return common::fail(TokenizerError{"model: not an object"});
  std::string type = TRY(string_field(model, "model", "type", "BPE"));
  if (type != "BPE") return common::fail(TokenizerError{"unsupported model type \"" + type + "\""});
  if (!model.contains("vocab") || !model["vocab"].is_object())
    return common::fail(TokenizerError{"model: missing \"vocab\" object"});

  uint32_t max_id = 0;
  m->vocab_.reserve(model["vocab"].size());
  for (const auto& [token, id] : model["vocab"].items()) {
    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > UINT32_MAX)
      return common::fail(TokenizerError{"model: vocab id of \"" + token + "\" is not an id"});
    // The id table is dense: an id far beyond any real vocabulary would cost gigabytes.
    if (id.get<int64_t>() >= kMaxTokenId)
      return common::fail(TokenizerError{"model: vocab id of \"" + token + "\" is above " + std::to_string(kMaxTokenId - 1)});
    uint32_t v = id.get<uint32_t>();
    m->vocab_.emplace(token, v);
    max_id = std::max(max_id, v);
  }
  // Ids without a token stay null in the table. The entries point at the keys inside vocab_, whose
  // nodes keep their address when the map rehashes, so vocab_ must not lose entries while the
  // model lives.
  m->id_to_token_.assign(m->vocab_.empty() ? 0 : max_id + 1, nullptr);
  for (const auto& [token, id] : m->vocab_) m->id_to_token_[id] = &token;

  auto lookup = [&](const std::string& t) -> std::optional<uint32_t> {
    auto it = m->vocab_.find(t);
    if (it == m->vocab_.end()) return std::nullopt;
    return it->second;
  };
  const auto& merges = model.contains("merges") ? model["merges"] : nlohmann::json::array();
  m->merges_.reserve(merges.size());
  uint32_t rank = 0;
  for (const auto& entry : merges) {
    std::string a, b;
    if (entry.is_string()) {
      const auto& s = entry.get_ref<const std::string&>();
      // Searching from index 1 lets the left token itself begin with a space: "  b" splits into "
      // " and "b".
      auto space = s.find(' ', 1);
      if (space == std::string::npos) return common::fail(TokenizerError{"model: merge \"" + s + "\" has no space"});
      a = s.substr(0, space);
      b = s.substr(space + 1);
    } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
      a = entry[0].get<std::string>();
      b = entry[1].get<std::string>();
    } else {
      return common::fail(TokenizerError{"model: malformed merge at rank " + std::to_string(rank)});
    }
    auto ia = lookup(a), ib = lookup(b), ir = lookup(a + b);
    if (!ia || !ib || !ir)
      return common::fail(TokenizerError{"model: merge \"" + a + " " + b + "\" uses a token missing from the vocab"});
    // A later duplicate never wins over the earlier rank.
    m->merges_.emplace(pair_key(*ia, *ib), Merge{rank, *ir});
    // Counts skipped duplicates too, so a rank equals the entry's position in the list.
    ++rank;
  }

  m->byte_fallback_ = TRY(bool_field(model, "model", "byte_fallback", false));
  m->fuse_unk_ = TRY(bool_field(model, "model", "fuse_unk", false));
  m->ignore_merges_ = TRY(bool_field(model, "model", "ignore_merges", false));
  // An unk_token that is not in the vocabulary leaves unk_id_ empty, and merge_word() then fails
  // on a character it cannot map.
  if (model.contains("unk_token") && model["unk_token"].is_string()) m->unk_id_ = lookup(model["unk_token"].get<std::string>());
  if (model.contains("continuing_subword_prefix") && model["continuing_subword_prefix"].is_string())
    m->continuing_subword_prefix_ = model["continuing_subword_prefix"].get<std::string>();
  if (model.contains("end_of_word_suffix") && model["end_of_word_suffix"].is_string())
    m->end_of_word_suffix_ = model["end_of_word_suffix"].get<std::string>();
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // Upper-case hex with two digits, so 10 looks up "<0x0A>"; six characters and the terminator
    // fit the buffer.
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    auto id = lookup(name);
    m->byte_tokens_[b] = id ? static_cast<int64_t>(*id) : -1;
  }
  return m;
}

std::optional<uint32_t> BpeModel::token_to_id(std::string_view token) const {
  auto it = vocab_.find(std::string(token));
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

// Null both for an id past the table and for a gap within it.
const std::string* BpeModel::id_to_token(uint32_t id) const {
  return id < id_to_token_.size() ? id_to_token_[id] : nullptr;
}

// Appends to out and leaves it untouched on failure, since merge_word() writes ids only once it
// has succeeded. Failures are not cached.
TokResult<void> BpeModel::tokenize(std::string_view piece, std::vector<uint32_t>& out) const {
  if (piece.empty()) return {};
  // With ignore_merges a piece that is itself a token is taken whole; other pieces still go
  // through the merges below.
  if (ignore_merges_) {
    if (auto id = token_to_id(piece)) {
      out.push_back(*id);
      return {};
    }
  }
  if (piece.size() > kCacheMaxPieceBytes) return merge_word(piece, out);
  std::string key(piece);
  {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return {};
    }
  }
  // Merging runs without the lock, so threads do not wait for each other's work. Two of them may
  // compute the same piece, in which case the later emplace changes nothing. The separate vector
  // keeps ids already in out from entering the cache.
  std::vector<uint32_t> ids;
  TRY_VOID(merge_word(piece, ids));
  out.insert(out.end(), ids.begin(), ids.end());
  std::lock_guard lock(cache_mutex_);
  if (cache_.size() >= kCacheEntries) cache_.clear();
  cache_.emplace(std::move(key), std::move(ids));
  return {};
}

TokResult<void> BpeModel::merge_word(std::string_view piece, std::vector<uint32_t>& out) const {
  // Symbols form a doubly linked list over the initial characters; merging is driven by a heap
  // ordered by (rank, position) so the lowest-ranked, leftmost pair always merges first.
  struct Symbol {
    uint32_t id;
    int32_t prev, next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  symbols.reserve(piece.size());
  bool last_was_unk = false;
  auto push_symbol = [&](uint32_t id) {
    int32_t index = static_cast<int32_t>(symbols.size());
    symbols.push_back({id, index - 1, index + 1, true});
  };

  std::string lookup_buf;
  size_t pos = 0;
  while (pos < piece.size()) {
    size_t len = common::utf8_lead_length(static_cast<unsigned char>(piece[pos]));
    // A character cut short at the end of the piece is clamped, so that the test for the last
    // character below still holds.
    if (pos + len > piece.size()) len = piece.size() - pos;
    std::string_view ch = piece.substr(pos, len);
    lookup_buf.clear();
    // Prefix and suffix are part of the looked-up entry: with prefix "##" and suffix "</w>", the
    // piece "ab" looks up "a" and then "##b</w>". A single character gets only the suffix.
    if (pos > 0) lookup_buf += continuing_subword_prefix_;
    lookup_buf.append(ch);
    if (pos + len == piece.size()) lookup_buf += end_of_word_suffix_;
    pos += len;

    auto it = vocab_.find(lookup_buf);
    if (it != vocab_.end()) {
      push_symbol(it->second);
      last_was_unk = false;
      continue;
    }
    if (byte_fallback_) {
      bool all = true;
      // The fallback is all or nothing for a character: if one of its bytes has no token, the
      // whole character becomes unknown.
      for (unsigned char c : ch) all = all && byte_tokens_[c] >= 0;
      if (all) {
        for (unsigned char c : ch) push_symbol(static_cast<uint32_t>(byte_tokens_[c]));
        last_was_unk = false;
        continue;
      }
    }
    if (!unk_id_)
      return common::fail(TokenizerError{"no vocabulary entry for \"" + std::string(ch) + "\" and no unk_token"});
    // With fuse_unk, a run of unknown characters gives one id; without it, each gives its own.
    if (!(fuse_unk_ && last_was_unk)) push_symbol(*unk_id_);
    last_was_unk = true;
  }
  if (symbols.empty()) return {};
  // push_symbol() links every symbol to a successor, so the last link has to be cut here.
  symbols.back().next = -1;

  // The ids are those seen when the pair was queued, which lets the merge loop recognise an
  // outdated candidate.
  struct Candidate {
    uint32_t rank;
    int32_t left;
    uint32_t left_id, right_id;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> heap;
  auto consider = [&](int32_t left) {
    if (left < 0) return;
    int32_t right = symbols[left].next;
    if (right < 0) return;
    auto it = merges_.find(pair_key(symbols[left].id, symbols[right].id));
    if (it != merges_.end()) heap.push({it->second.rank, left, symbols[left].id, symbols[right].id});
  };
  for (int32_t i = 0; i + 1 < static_cast<int32_t>(symbols.size()); ++i) consider(i);

  while (!heap.empty()) {
    Candidate c = heap.top();
    heap.pop();
    Symbol& left = symbols[c.left];
    // Outdated candidates stay in the heap and are dropped here. For "abc" with merges "a b" at
    // rank 0 and "b c" at rank 1, the first merge kills symbol 1, so the queued pair starting
    // there is skipped.
    if (!left.alive || left.id != c.left_id || left.next < 0) continue;
    Symbol& right = symbols[left.next];
    if (right.id != c.right_id) continue;
    left.id = merges_.at(pair_key(c.left_id, c.right_id)).result;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = c.left;
    // The merged symbol forms new pairs with both neighbours. Continuing the example, a merge "ab
    // c" would be queued now with left 0.
    consider(left.prev);
    consider(c.left);
  }
  // Symbol 0 always survives because a merge removes only its right-hand symbol, so the walk can
  // start there.
  for (int32_t i = 0; i >= 0; i = symbols[i].next) out.push_back(symbols[i].id);
  return {};
}

}  // namespace tessel::tokenizer
