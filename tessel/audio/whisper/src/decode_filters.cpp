/*
 * Bars tokens by setting their logits to negative infinity, then picks the largest value left. The
 * filter applies the fixed suppressions first, then the timestamp rules read from the tail of the
 * sampled tokens, and last weighs timestamps against everything else. That comparison has to come
 * last because it must count only what the earlier masks left open. Nothing is kept between calls:
 * the history arrives with each one.
 */
#include "tessel/audio/decode_filters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tessel/audio/whisper_tokens.h"

namespace tessel::audio {
namespace {

constexpr float kMasked = -std::numeric_limits<float>::infinity();

void mask_range(std::span<float> logits, size_t from, size_t to) {
  to = std::min(to, logits.size());
  if (from < to) std::fill(logits.begin() + ptrdiff_t(from), logits.begin() + ptrdiff_t(to), kMasked);
}

void mask_ids(std::span<float> logits, std::span<const uint32_t> ids) {
  for (uint32_t id : ids)
    if (id < logits.size()) logits[id] = kMasked;
}

// log of the summed softmax mass of the timestamps, up to the constant every logit shares.
float timestamp_log_mass(std::span<const float> logits, size_t first_timestamp) {
  // The largest logit is taken out of the sum, so each exponent is at most 0 and exp cannot
  // overflow.
  float top = kMasked;
  for (size_t i = first_timestamp; i < logits.size(); ++i)
    if (logits[i] > top) top = logits[i];  // NaN never compares greater
  if (!std::isfinite(top)) return kMasked;
  float sum = 0.0f;
  for (size_t i = first_timestamp; i < logits.size(); ++i) sum += std::exp(logits[i] - top);
  return top + std::log(sum);
}

}  // namespace

void DecodeFilters::apply(std::span<float> logits, std::span<const uint32_t> sampled, bool at_begin) const {
  const size_t first_timestamp = vocab.first_timestamp;
  auto is_timestamp = [&](uint32_t id) { return vocab.is_timestamp(id); };
  if (at_begin) mask_ids(logits, suppress_blank);
  mask_ids(logits, suppress_tokens);
  if (vocab.no_timestamps < logits.size()) logits[vocab.no_timestamps] = kMasked;

  // A timestamp that opens the window or follows another is followed by text (or the end); one
  // that follows text closes a segment, so text cannot come next.
  bool may_repeat = false;
  const size_t count = sampled.size();
  if (count >= 1 && is_timestamp(sampled[count - 1])) {
    if (count == 1 || is_timestamp(sampled[count - 2])) {
      mask_range(logits, first_timestamp, logits.size());
    } else {
      // Only plain text is barred here; end of text and the ids above it stay open, so the window
      // can end or the next segment can start.
      mask_range(logits, 0, vocab.end_of_text);
      may_repeat = true;
    }
  }
  for (size_t i = count; i-- > 0;) {
    if (!is_timestamp(sampled[i])) continue;
    // With the last timestamp at first_timestamp + 10, the next segment may open on that same id
    // after a closing timestamp; otherwise +10 is masked too and time must move forward.
    mask_range(logits, first_timestamp, size_t(sampled[i]) + (may_repeat ? 0 : 1));
    break;
  }
  if (sampled.empty()) {
    // The first token must be a timestamp; with the default limit of 50, offsets 0 to 50 stay
    // open.
    mask_range(logits, 0, first_timestamp);
    mask_range(logits, first_timestamp + size_t(max_initial_timestamp) + 1, logits.size());
  }

  if (logits.size() > first_timestamp) {
    const float timestamps = timestamp_log_mass(logits, first_timestamp);
    float best_other = kMasked;
    for (size_t i = 0; i < first_timestamp; ++i)
      if (logits[i] > best_other) best_other = logits[i];
    // Three timestamps at probability 0.2 each outweigh one text token at 0.4, although the greedy
    // choice alone would take the text. The constant left out of the log mass is the same on both
    // sides.
    if (timestamps > best_other) mask_range(logits, 0, first_timestamp);
  }
}

uint32_t greedy_choice(std::span<const float> logits) {
  uint32_t best = 0;
  float best_value = kMasked;
  for (size_t i = 0; i < logits.size(); ++i)
    if (logits[i] > best_value) {
      best_value = logits[i];
      best = uint32_t(i);
    }
  return best;
}

}  // namespace tessel::audio
