#pragma once
// The masks between the text decoder's logits and the greedy choice: tokens never produced
// (or not at the start of a window), and the timestamp grammar — a window opens with a
// timestamp, timestamps pair up around each segment's text and never go backwards.

#include <cstdint>
#include <span>
#include <vector>

#include "tessel/audio/whisper_tokens.h"

namespace tessel::audio {

// Audio before a window's first timestamp is never transcribed, so the first one may lie at
// most 1.00 s into the window (in steps of 0.02 s).
inline constexpr uint32_t kMaxInitialTimestampSteps = 50;

struct DecodeFilters {
  std::vector<uint32_t> suppress_tokens;  // masked at every step
  std::vector<uint32_t> suppress_blank;   // masked at the first step of a window only
  WhisperVocab vocab;                     // where end of text and the timestamps are
  uint32_t max_initial_timestamp = kMaxInitialTimestampSteps;

  // Masks one row of n logits in place (n the vocabulary size; every id and range is clipped
  // to it). `sampled`: the window's tokens after the prompt; `at_begin`: its first step.
  // Allocates nothing.
  void apply(std::span<float> logits, std::span<const uint32_t> sampled, bool at_begin) const;
};

// The id of the largest value, the lowest id on ties; NaN is never chosen, and a row of only
// negative infinity or NaN gives 0.
uint32_t greedy_choice(std::span<const float> logits);

}  // namespace tessel::audio
