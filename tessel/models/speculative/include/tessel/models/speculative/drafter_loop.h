#pragma once
// What the loops of the drafter heads (the MTP sidecar, DFlash, EAGLE-3) share: their request,
// the walks that compare a round's drafts with the verifier's own tokens, and DFlash's adaptive
// block size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/speculative/dispatcher.h"

namespace tessel::models::speculative {

// One generation of a drafter loop: the request (k and sampling unused; these loops decode
// greedily) and the block size asked for, which the loop caps by the drafter's own.
struct DrafterRequest {
  SpecRequest base;
  size_t block_size = 5;
};

// The agreeing prefix of drafts and targets (targets.size() >= drafts.size()), and what a round
// commits: the agreeing drafts, then the target at the first disagreement (or after the last
// draft when there is one), cut to at most `budget` tokens.
struct Walk {
  size_t accepted = 0;
  std::vector<uint32_t> committed;
};
Walk walk_block_greedy(std::span<const uint32_t> drafts, std::span<const uint32_t> targets, size_t budget);

// The same walk with the verifier's token of each position computed only when the walk reaches
// it: token_at(i) gives the verifier's token at position i (0 <= i <= drafts.size()).
Result<Walk> walk_deferred(std::span<const uint32_t> drafts, size_t budget,
                           const std::function<Result<uint32_t>(size_t)>& token_at);
// walk_deferred over the verifier's final-normed states [1, n + 1, hidden]: a row reaches the
// output head only when the walk gets to it.
Result<Walk> walk_deferred_greedy(const arch::Architecture& verifier, const mlx::Array& rows,
                                  std::span<const uint32_t> drafts, size_t budget, mlx::Device device);

// One round of DFlash's history: how many of how many drafts were accepted.
struct RoundCounts {
  size_t accepted = 0;
  size_t drafted = 0;
};
// The next block size from the last rounds' acceptance: shrinks quickly when drafts are poor,
// grows by two when nearly whole blocks are accepted, never above min(limit, cap).
size_t dflash_next_block_size(std::span<const RoundCounts> history, size_t limit, size_t cap);

}  // namespace tessel::models::speculative
