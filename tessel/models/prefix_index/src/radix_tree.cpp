/*
 * Stores chains as paths from the root, one node per block, so chains with a common prefix share
 * its nodes. Insert lists the slot with its full chain depth on every node of its path, which lets
 * match_best answer from the deepest node it reaches without looking further down. Nodes refer to
 * each other by position in one vector, and removal unlinks a node but leaves it in place, so
 * positions stay valid until clear().
 */
#include <algorithm>
#include <limits>

#include "tessel/models/prefix_index/prefix_index.h"

namespace tessel::models {
namespace {

uint32_t capped_depth(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

void RadixTree::clear() {
  // Position 0 must exist before any other call, since each descent starts there; the constructor
  // gets its root from here too.
  nodes_.assign(1, RadixNode{});
  n_entries_ = 0;
}

std::optional<uint32_t> RadixTree::child(uint32_t node, uint64_t hash, uint64_t layout_key) const {
  for (uint32_t c : nodes_[node].children) {
    // The layout key is compared along with the hash, so equal chains under different keys already
    // part below the root.
    if (nodes_[c].block_hash == hash && nodes_[c].layout_key == layout_key) return c;
  }
  return std::nullopt;
}

std::optional<std::vector<uint32_t>> RadixTree::walk(std::span<const uint64_t> chain, uint64_t layout_key) const {
  std::vector<uint32_t> path;
  // An empty chain yields an empty path, not nullopt, so callers that use path->back() return
  // early on empty chains.
  uint32_t node = 0;
  for (uint64_t h : chain) {
    const auto next = child(node, h, layout_key);
    if (!next) return std::nullopt;
    node = *next;
    path.push_back(node);
  }
  return path;
}

// Removes (slot_id, depth) from every node of the path, last to first, unlinking nodes left
// without entries and children.
void RadixTree::take_out(const std::vector<uint32_t>& path, uint64_t slot_id, uint32_t depth) {
  // Going from the last node to the first matters: a child is unlinked before its parent is
  // tested, so a branch that served only this slot disappears in one pass.
  for (size_t i = path.size(); i-- > 0;) {
    auto& entries = nodes_[path[i]].entries;
    for (size_t j = 0; j < entries.size(); ++j) {
      if (entries[j].first == slot_id && entries[j].second == depth) {
        entries[j] = entries.back();
        entries.pop_back();
        break;
      }
    }
    if (entries.empty() && nodes_[path[i]].children.empty()) {
      auto& siblings = nodes_[i == 0 ? 0 : path[i - 1]].children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), path[i]), siblings.end());
    }
  }
  n_entries_ -= 1;
}

void RadixTree::insert(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) {
  if (chain.empty()) return;
  const uint32_t depth = capped_depth(chain.size());

  if (const auto path = walk(chain, layout_key)) {
    // Displaces other slots registered for exactly this chain. An entry on the last node whose
    // depth equals the chain length ends here; a larger depth belongs to a longer chain passing
    // through and stays. The search restarts after each take_out because that call changes the
    // list.
    while (true) {
      const auto& last = nodes_[path->back()].entries;
      const auto other = std::find_if(last.begin(), last.end(), [&](const auto& e) {
        return e.first != slot_id && e.second == depth;
      });
      if (other == last.end()) break;
      take_out(*path, other->first, depth);
    }
  }

  // Descends again from the root instead of using the path found above, as take_out may have
  // unlinked its nodes. Replacing slot 1 by slot 2 on {1,2} in a fresh tree unlinks nodes 1 and 2
  // and appends nodes 3 and 4.
  std::vector<uint32_t> path;
  uint32_t node = 0;
  for (uint64_t h : chain) {
    auto next = child(node, h, layout_key);
    if (!next) {
      // Appending can reallocate nodes_, so the parent is reached by position afterwards and no
      // reference is held across this line.
      nodes_.push_back(RadixNode{{}, {}, h, layout_key});
      next = static_cast<uint32_t>(nodes_.size() - 1);
      nodes_[node].children.push_back(*next);
    }
    node = *next;
    path.push_back(node);
  }

  bool listed_before = false;
  for (size_t i = 0; i < path.size(); ++i) {
    auto& entries = nodes_[path[i]].entries;
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == slot_id; });
    const bool last = i + 1 == path.size();
    // Registering a slot again for the same chain finds it on each node, so nothing is added and
    // the count stays the same.
    if (it != entries.end()) {
      it->second = depth;
      if (!last) listed_before = true;
      continue;
    }
    entries.emplace_back(slot_id, depth);
    if (last && !listed_before) n_entries_ += 1;
  }
}

void RadixTree::remove(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) {
  if (chain.empty()) return;
  const auto path = walk(chain, layout_key);
  if (!path) return;
  const uint32_t depth = capped_depth(chain.size());
  const auto& last = nodes_[path->back()].entries;
  // The depth must match as well as the id: slot 1 registered for {1,2,3} is listed as (1, 3) on
  // the node for {1,2}, so removing {1,2} for slot 1 finds no (1, 2) and changes nothing.
  const bool found = std::any_of(last.begin(), last.end(),
                                 [&](const auto& e) { return e.first == slot_id && e.second == depth; });
  if (found) take_out(*path, slot_id, depth);
}

std::optional<PrefixMatch> RadixTree::match_best(std::span<const uint64_t> chain, uint64_t layout_key) const {
  std::optional<PrefixMatch> answer;
  uint32_t node = 0;
  uint64_t consumed = 0;
  for (uint64_t h : chain) {
    if (nodes_[node].children.empty()) break;
    const auto next = child(node, h, layout_key);
    if (!next) break;
    node = *next;
    consumed += 1;
    const auto& entries = nodes_[node].entries;
    if (entries.empty()) continue;
    size_t best = 0;
    for (size_t j = 1; j < entries.size(); ++j) {
      // Prefers the deepest chain and, through >=, the later list position among equals.
      if (entries[j].second >= entries[best].second) best = j;
    }
    // Each deeper node overwrites the answer, so the last one written has the longest run. The
    // reported length is the number of blocks walked, not the depth of the stored chain.
    answer = PrefixMatch{entries[best].first, consumed};
  }
  return answer;
}

std::string RadixTree::debug() const {
  std::string out = "RadixTree { nodes: [";
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const auto& n = nodes_[i];
    out += (i ? ", " : "") + std::string("RadixNode { children: [");
    for (size_t c = 0; c < n.children.size(); ++c) out += (c ? ", " : "") + std::to_string(n.children[c]);
    out += "], entries: [";
    for (size_t e = 0; e < n.entries.size(); ++e) {
      out += (e ? ", " : "") + std::string("(") + std::to_string(n.entries[e].first) + ", " +
             std::to_string(n.entries[e].second) + ")";
    }
    out += "], block_hash: " + std::to_string(n.block_hash) + ", layout_key: " + std::to_string(n.layout_key) + " }";
  }
  return out + "], n_entries: " + std::to_string(n_entries_) + " }";
}

}  // namespace tessel::models
