/*
 * Edits the logits in place, first by bias and then by how often each id occurs in the history;
 * ids outside the vocabulary are skipped.
 */
#include <algorithm>
#include <vector>

#include "tessel/models/sampler/sampler.h"

namespace tessel::models {

void apply_penalties(std::span<float> values, std::span<const uint32_t> history,
                     std::span<const std::pair<uint32_t, float>> logit_bias, float repetition, float presence,
                     float frequency) {
  const size_t vocab = values.size();
  for (const auto& [id, bias] : logit_bias) {
    if (id < vocab) values[id] += bias;
  }
  if (history.empty() || (repetition == 1.0f && presence == 0.0f && frequency == 0.0f)) return;

  // Sorting a copy puts equal ids side by side, so the run length is the count.
  std::vector<uint32_t> sorted(history.begin(), history.end());
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size();) {
    const uint32_t id = sorted[i];
    size_t j = i;
    while (j < sorted.size() && sorted[j] == id) ++j;
    const auto count = static_cast<float>(j - i);
    i = j;
    if (id >= vocab) continue;
    float v = values[id];
    // Both branches lower the logit when repetition is above 1: with 2, a logit of 3 becomes 1.5
    // and −3 becomes −6.
    if (repetition != 1.0f) v = v < 0.0f ? v * repetition : v / repetition;
    if (presence != 0.0f) v -= presence;
    v -= frequency * count;
    values[id] = v;
  }
}

}  // namespace tessel::models
