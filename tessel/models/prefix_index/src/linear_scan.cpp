/*
 * Finds the best prefix by comparing the prompt's chain with each stored chain of the same layout
 * key. Insert overwrites the id of an equal chain, so a pair of key and chain occurs at most once,
 * and remove can stop at its first hit. The order of the list matters, because match_best settles
 * ties by it.
 */
#include <algorithm>

#include "tessel/models/prefix_index/prefix_index.h"

namespace tessel::models {
namespace {

// The sizes are compared first because this form of std::equal reads as many elements from b as a
// holds.
bool same_chain(const std::vector<uint64_t>& a, std::span<const uint64_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

template <class T>
std::string list(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace

std::string LinearScan::debug() const {
  std::string out = "LinearScan { entries: [";
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    out += (i ? ", " : "") + std::string("LinearEntry { chained: ") + list(e.chained) +
           ", layout_key: " + std::to_string(e.layout_key) + ", slot_id: " + std::to_string(e.slot_id) + " }";
  }
  return out + "] }";
}

void LinearScan::insert(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) {
  if (chain.empty()) return;
  for (auto& e : entries_) {
    if (e.layout_key == layout_key && same_chain(e.chained, chain)) {
      // Replacing the id in place keeps the entry's position, and with it its rank in ties.
      e.slot_id = slot_id;
      return;
    }
  }
  entries_.push_back({std::vector<uint64_t>(chain.begin(), chain.end()), layout_key, slot_id});
}

void LinearScan::remove(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (e.layout_key == layout_key && e.slot_id == slot_id && same_chain(e.chained, chain)) {
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      return;
    }
  }
}

std::optional<PrefixMatch> LinearScan::match_best(std::span<const uint64_t> chain, uint64_t layout_key) const {
  std::optional<PrefixMatch> best;
  for (const auto& e : entries_) {
    if (e.layout_key != layout_key || e.chained.empty()) continue;
    const size_t n = std::min(e.chained.size(), chain.size());
    size_t run = 0;
    while (run < n && e.chained[run] == chain[run]) ++run;
    if (run == 0) continue;
    // The strict comparison keeps the earlier entry on equal runs: {1,2,3} and then {1,2,4} both
    // share two blocks with {1,2,9}, and the first one is returned.
    if (!best || run > best->matched_blocks) best = PrefixMatch{e.slot_id, run};
  }
  return best;
}

}  // namespace tessel::models
