/*
 * Builds an all-allowed mask on demand and keeps it for as long as callers ask for the same size.
 */
#include "tessel/models/constraint/constraint.h"

namespace tessel::models {

std::string NoOpConstraint::debug() const {
  std::string out = "NoOpConstraint { mask: [";
  for (size_t i = 0; i < mask_.size(); ++i) {
    if (i > 0) out += ", ";
    out += (mask_[i] & 1u) ? "true" : "false";
  }
  return out + "] }";
}

std::span<const uint8_t> NoOpConstraint::step_mask(size_t vocab_size) {
  // A new size rewrites the storage, so spans returned earlier must not be used afterwards.
  if (mask_.size() != vocab_size) mask_.assign(vocab_size, 1);
  return mask_;
}

}  // namespace tessel::models
