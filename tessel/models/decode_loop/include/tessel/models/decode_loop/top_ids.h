#pragma once
// The ids of the largest logits, in the order the log-probability report lists them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessel::models {

// The first min(n, size) ids of a selection sort of the ids 0..size-1 by descending logit:
// step j finds the first position from j on whose logit no later one exceeds (a strict `>`
// scan, so NaN never wins once passed) and swaps it into position j. Equal logits therefore
// keep the order those swaps leave them in, which is not always id order.
std::vector<uint32_t> top_ids_by_selection(std::span<const float> logits, size_t n);

}  // namespace tessel::models
