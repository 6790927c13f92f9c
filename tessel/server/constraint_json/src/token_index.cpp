/*
 * Packs a vocabulary into a trie stored in preorder in parallel arrays, so that a walk can skip a
 * whole subtree by going to next[node].
 */
#include "tessel/server/constraint_json/token_index.h"

namespace tessel::server::constraint_json {

TokenTrie TokenTrie::build(std::vector<std::pair<uint32_t, std::string_view>> entries) {
  // Sorting puts keys with a common prefix side by side and a prefix before its extensions; equal
  // keys are ordered by id.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  TokenTrie trie;
  const auto add_node = [&](uint8_t byte, uint32_t depth) {
    trie.byte.push_back(byte);
    trie.depth.push_back(depth);
    trie.next.push_back(0);
    trie.first_token.push_back(static_cast<uint32_t>(trie.tokens.size()));
    trie.max_depth = std::max(trie.max_depth, depth);
    return static_cast<uint32_t>(trie.byte.size() - 1);
  };
  std::vector<uint32_t> path = {add_node(0, 0)};  // path[d]: the open node at depth d
  std::string_view previous;
  for (const auto& [id, key] : entries) {
    size_t common = 0;
    while (common < previous.size() && common < key.size() && previous[common] == key[common]) ++common;
    // Sorted keys: the open path beyond the common prefix is finished.
    while (path.size() > common + 1) {
      // For ab and ac, the node of b is 2; when ac arrives it gets next 3, which is where c is
      // then added.
      trie.next[path.back()] = static_cast<uint32_t>(trie.byte.size());
      path.pop_back();
    }
    for (size_t d = common; d < key.size(); ++d)
      path.push_back(add_node(static_cast<uint8_t>(key[d]), static_cast<uint32_t>(d + 1)));
    trie.tokens.push_back(id);
    previous = key;
  }
  for (uint32_t node : path) trie.next[node] = static_cast<uint32_t>(trie.byte.size());
  // A closing entry, so that the tokens ending at node n run from first_token[n] up to
  // first_token[n + 1] for the last node too.
  trie.first_token.push_back(static_cast<uint32_t>(trie.tokens.size()));
  return trie;
}

}  // namespace tessel::server::constraint_json
