/*
 * Decides how many drafted tokens the verifier confirms, which tokens a round commits, and how
 * large the next draft block should be. The block walk compares ready-made targets, while the
 * deferred walk asks for one verifier token at a time.
 */
#include <algorithm>

#include "tessel/models/speculative/drafter_loop.h"
#include "tessel/models/speculative/round_state.h"

namespace tessel::models::speculative {

// Drafts 5, 7, 9 against targets 5, 7, 8, 4 accept 2 and commit 5, 7, 8, the last being the
// verifier's own token. A budget of 2 trims the commit to 5, 7 but leaves accepted at 2.
Walk walk_block_greedy(std::span<const uint32_t> drafts, std::span<const uint32_t> targets, size_t budget) {
  Walk walk;
  while (walk.accepted < drafts.size() && walk.accepted < targets.size() &&
         drafts[walk.accepted] == targets[walk.accepted])
    ++walk.accepted;
  walk.committed.assign(drafts.begin(), drafts.begin() + static_cast<std::ptrdiff_t>(walk.accepted));
  if (walk.accepted < targets.size()) walk.committed.push_back(targets[walk.accepted]);
  if (walk.committed.size() > budget) walk.committed.resize(budget);
  return walk;
}

// token_at is called for rising i and never past the first mismatch, so later rows cost nothing.
// If every draft matches it is called once more, at drafts.size(), for the extra token. A spent
// budget stops the committing, not the counting.
Result<Walk> walk_deferred(std::span<const uint32_t> drafts, size_t budget,
                           const std::function<Result<uint32_t>(size_t)>& token_at) {
  Walk walk;
  for (size_t i = 0;; ++i) {
    const uint32_t token = TRY(token_at(i));
    if (walk.committed.size() < budget) walk.committed.push_back(token);
    if (i >= drafts.size() || token != drafts[i]) break;
    ++walk.accepted;
  }
  return walk;
}

Result<Walk> walk_deferred_greedy(const arch::Architecture& verifier, const mlx::Array& rows,
                                  std::span<const uint32_t> drafts, size_t budget, mlx::Device device) {
  const int32_t width = rows.shape().back();
  return walk_deferred(drafts, budget, [&](size_t i) -> Result<uint32_t> {
    const auto row_index = static_cast<int32_t>(i);
    // Rows must hold one more position than the number of drafts accepted.
    mlx::Array row = TRY(rows.slice({0, row_index, 0}, {1, row_index + 1, width}, {1, 1, 1}, device));
    mlx::Array logits = TRY(verifier.logits_from_hidden(row, device));
    return TRY(argmax_ids(logits, device)).at(0);
  });
}

size_t dflash_next_block_size(std::span<const RoundCounts> history, size_t limit, size_t cap) {
  cap = std::min(limit, cap);
  if (cap <= 1) return cap;
  const size_t window = std::min<size_t>(history.size(), 8);
  size_t kept = 0, accepted = 0, drafted = 0, full = 0, last_drafted = 0;
  for (const RoundCounts& round : history.last(window)) {
    // Rounds without drafts say nothing about acceptance, and skipping them keeps the divisor
    // below above zero.
    if (round.drafted == 0) continue;
    ++kept;
    accepted += round.accepted;
    drafted += round.drafted;
    if (round.accepted >= round.drafted) ++full;
    last_drafted = round.drafted;
  }
  if (kept == 0) return cap;
  const double rate = static_cast<double>(accepted) / static_cast<double>(drafted);
  const double mean = static_cast<double>(accepted) / static_cast<double>(kept);
  // With 7 drafted last and a cap of 16, size is 8. Full acceptance throughout raises it to 10, a
  // rate of 0.4 with a mean of at least 2 gives 6, and a rate of 0.2 halves it to 4.
  const size_t size = std::min(std::max<size_t>(last_drafted + 1, 2), cap);
  // Shrinking stops at 4, or at the cap if that is lower, so a size of 2 can come out as 4.
  const size_t floor = std::min<size_t>(cap, 4);
  const size_t shrunk = size >= 2 ? size - 2 : 0;
  if (rate < 0.3 || mean < 2.0) {
    if (size >= 8) return std::max(floor, std::min(size / 2, cap));
    return std::max(floor, shrunk);
  }
  if (rate < 0.5) return std::max(floor, shrunk);
  if (rate >= 0.85 && static_cast<double>(full) / static_cast<double>(kept) >= 0.75)
    return std::min(size + 2, cap);
  return size;
}

}  // namespace tessel::models::speculative
