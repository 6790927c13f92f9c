#pragma once
// Precomputed token sets that let a constraint build its per-token mask without testing the
// whole vocabulary byte by byte:
// - a prefix tree over every token's bytes, walked together with the grammar so that a byte
//   the grammar rejects discards every token below it at once;
// - for the state "inside a string", which most JSON output spends its tokens in, the set of
//   tokens that stay inside any string (copied as a whole), and a prefix tree of what the
//   tokens that close the string hold after the closing quote.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/server/constraint_json/json_lexer.h"

namespace tessel::server::constraint_json {

// Token byte strings as a prefix tree laid out in preorder: node 0 is the root, a node's
// subtree is the range [i, next[i]), and the tokens whose bytes end at node i are
// tokens[first_token[i] .. first_token[i + 1]).
struct TokenTrie {
  std::vector<uint8_t> byte;   // the edge byte into the node (unused for the root)
  std::vector<uint32_t> depth;
  std::vector<uint32_t> next;
  std::vector<uint32_t> first_token;  // one more entry than nodes
  std::vector<uint32_t> tokens;
  uint32_t max_depth = 0;

  // Builds the tree over (token id, key bytes) pairs.
  static TokenTrie build(std::vector<std::pair<uint32_t, std::string_view>> entries);
  size_t node_count() const { return byte.size(); }
};

// How a grammar's next bytes relate to string contents, for the string shortcut.
enum class StringMode : uint8_t {
  None,            // not inside plain string contents
  ContentFree,     // inside a string whose contents do not change what may follow it
  ContentMatters,  // inside a string whose contents decide what follows (an object key)
};

struct TokenIndex {
  TokenTrie all;                 // every token with bytes
  std::vector<uint8_t> in_string;  // 1: the token reads as string contents and does not close the string
  TokenTrie after_close;         // string-closing tokens, keyed by their bytes after the closing quote
  TokenTrie closing;             // string-closing tokens, keyed by all their bytes
  // Tokens of the two string sets that start with whitespace, by that run's length, longest first:
  // they fit only while the whitespace run before them leaves room.
  std::vector<std::pair<uint32_t, uint32_t>> leading_ws;  // (run length, token id)

  // `pieces(i)` gives token i's bytes.
  template <class Pieces>
  static TokenIndex build(size_t vocab_size, Pieces pieces);
};

// Fills masks for one grammar type: G offers step(byte) -> bool, string_mode(), string_room()
// and ws_run(), and is cheap to copy-assign. Keeps one grammar per trie depth between calls.
template <class G>
class MaskFiller {
 public:
  // Sets mask[i] = 1 for every token i below mask.size() whose bytes `live` accepts; leaves the
  // other entries as they are (the caller clears the mask first).
  void fill(const TokenIndex& index, const G& live, std::span<uint8_t> mask) {
    const StringMode mode = live.string_mode();
    // The string sets hold whatever a string's contents may be; where a token could reach the
    // string's length bound, each one is walked instead.
    if (mode == StringMode::None || live.string_room() < index.all.max_depth) return walk(index.all, live, mask);
    const size_t n = std::min(mask.size(), index.in_string.size());
    std::memcpy(mask.data(), index.in_string.data(), n);
    if (mode == StringMode::ContentFree) {
      G closed = live;
      if (closed.step('"')) walk(index.after_close, closed, mask);
    } else {
      walk(index.closing, live, mask);
    }
    // The string sets were classified from an empty whitespace run; the run so far shortens it.
    const uint32_t run = live.ws_run();
    if (run == 0) return;
    for (const auto& [length, id] : index.leading_ws) {
      if (length + run <= kMaxWhitespaceRun) break;
      if (id < mask.size()) mask[id] = 0;
    }
  }

 private:
  void mark(const TokenTrie& trie, size_t node, std::span<uint8_t> mask) {
    for (uint32_t t = trie.first_token[node]; t < trie.first_token[node + 1]; ++t) {
      const uint32_t id = trie.tokens[t];
      if (id < mask.size()) mask[id] = 1;
    }
  }

  void walk(const TokenTrie& trie, const G& start, std::span<uint8_t> mask) {
    if (trie.node_count() == 0) return;
    if (stack_.size() < trie.max_depth + 1) stack_.resize(trie.max_depth + 1, start);
    stack_[0] = start;
    mark(trie, 0, mask);
    const size_t count = trie.node_count();
    for (size_t i = 1; i < count;) {
      const uint32_t d = trie.depth[i];
      G& g = stack_[d];
      g = stack_[d - 1];
      if (!g.step(trie.byte[i])) {
        i = trie.next[i];
        continue;
      }
      mark(trie, i, mask);
      ++i;
    }
  }

  std::vector<G> stack_;
};

template <class Pieces>
TokenIndex TokenIndex::build(size_t vocab_size, Pieces pieces) {
  TokenIndex index;
  index.in_string.assign(vocab_size, 0);
  std::vector<std::pair<uint32_t, std::string_view>> all, after_close, closing;
  all.reserve(vocab_size);
  for (size_t i = 0; i < vocab_size; ++i) {
    const uint32_t id = static_cast<uint32_t>(i);
    const std::string_view bytes = pieces(id);
    if (bytes.empty()) continue;
    all.emplace_back(id, bytes);
    // Read the token as string contents from a plain position with no whitespace before it.
    StringReader reader;
    uint32_t leading = 0, run = 0;
    bool in_lead = true, fits = true;
    size_t close_at = std::string_view::npos;
    for (size_t k = 0; k < bytes.size() && fits; ++k) {
      const uint8_t b = static_cast<uint8_t>(bytes[k]);
      if (is_json_ws(b)) {
        ++run;
        if (in_lead) ++leading;
        fits = run <= kMaxWhitespaceRun;
      } else {
        in_lead = false;
        run = 0;
      }
      if (!fits) break;
      const auto step = reader.step(b);
      if (step == StringReader::Step::Reject) fits = false;
      if (step == StringReader::Step::Close) {
        close_at = k;
        break;
      }
    }
    if (!fits) continue;
    if (close_at == std::string_view::npos) {
      index.in_string[i] = 1;
    } else {
      after_close.emplace_back(id, bytes.substr(close_at + 1));
      closing.emplace_back(id, bytes);
    }
    if (leading > 0) index.leading_ws.emplace_back(leading, id);
  }
  std::sort(index.leading_ws.begin(), index.leading_ws.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  index.all = TokenTrie::build(std::move(all));
  index.after_close = TokenTrie::build(std::move(after_close));
  index.closing = TokenTrie::build(std::move(closing));
  return index;
}

}  // namespace tessel::server::constraint_json
