/*
 * Seeds and steps the generator; each output is scrambled from the state as it was before the
 * step.
 */
#include "tessel/models/sampler/sampler.h"

namespace tessel::models {

Pcg32 Pcg32::seeded(std::optional<uint64_t> seed) {
  Pcg32 rng;
  rng.increment = kIncrement;
  rng.state = (seed.value_or(kDefaultSeed) + rng.increment) * kMultiplier + rng.increment;
  return rng;
}

uint32_t Pcg32::next_u32() {
  const uint64_t old = state;
  state = old * kMultiplier + increment;
  const auto x = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
  const auto rot = static_cast<uint32_t>(old >> 59);
  // When rot is 0, the mask turns a shift by 32, undefined for this type, into 0.
  return (x >> rot) | (x << ((32 - rot) & 31));
}

float Pcg32::next_unit() {
  return static_cast<float>(next_u32() >> 8) * (1.0f / 16777216.0f);
}

}  // namespace tessel::models
