// Only the logits at or above the n-th largest can be picked in the first n steps of the
// selection sort, so the sort is replayed on those few, tracking where the swaps move them;
// everything else only fills positions. With a NaN present the comparisons are no longer an
// order, and the plain sort runs.

#include "tessel/models/decode_loop/top_ids.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <utility>

namespace tessel::models {
namespace {

std::vector<uint32_t> plain_selection(std::span<const float> x, size_t n) {
  std::vector<uint32_t> order(x.size());
  std::iota(order.begin(), order.end(), 0u);
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    size_t best = j;
    for (size_t p = j + 1; p < order.size(); ++p) {
      if (x[order[p]] > x[order[best]]) best = p;
    }
    std::swap(order[j], order[best]);
    out.push_back(order[j]);
  }
  return out;
}

// The n-th largest logit (n >= 1, n <= size), counting equal logits separately.
float nth_largest(std::span<const float> x, size_t n) {
  std::vector<float> heap(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  for (size_t i = n; i < x.size(); ++i) {
    if (x[i] > heap.front()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      heap.back() = x[i];
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  }
  return heap.front();
}

}  // namespace

std::vector<uint32_t> top_ids_by_selection(std::span<const float> x, size_t n) {
  n = std::min(n, x.size());
  if (n == 0) return {};
  if (std::any_of(x.begin(), x.end(), [](float v) { return std::isnan(v); })) return plain_selection(x, n);

  const float floor = nth_largest(x, n);
  struct Candidate {
    uint32_t id;
    size_t pos;  // its position in the sort's id list
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] >= floor) candidates.push_back({static_cast<uint32_t>(i), i});
  }
  // Positions the swaps changed, with the id now there; any other position holds its own id.
  std::vector<std::pair<size_t, uint32_t>> moved;
  auto id_at = [&](size_t pos) {
    for (const auto& [p, id] : moved)
      if (p == pos) return id;
    return static_cast<uint32_t>(pos);
  };
  auto place = [&](size_t pos, uint32_t id) {
    for (auto& entry : moved)
      if (entry.first == pos) {
        entry.second = id;
        return;
      }
    moved.emplace_back(pos, id);
  };

  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    // Candidates not yet picked sit at positions j and later; the sort takes the largest logit,
    // the earliest position among equals.
    Candidate* best = nullptr;
    for (Candidate& c : candidates) {
      if (c.pos < j) continue;
      if (best == nullptr || x[c.id] > x[best->id] || (x[c.id] == x[best->id] && c.pos < best->pos)) best = &c;
    }
    const uint32_t displaced = id_at(j);
    const size_t best_pos = best->pos;
    for (Candidate& c : candidates)
      if (c.id == displaced) c.pos = best_pos;
    best->pos = j;
    place(best_pos, displaced);
    place(j, best->id);
    out.push_back(best->id);
  }
  return out;
}

}  // namespace tessel::models
