#pragma once
// Decoding constraints: the decode loops ask an engine for a mask of allowed tokens before
// each masked step and report every emitted token to it. An engine belongs to one generation
// and is used only on that generation's thread (it is moved there, never shared).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessel::models {

class ConstraintEngine {
 public:
  virtual ~ConstraintEngine() = default;

  // One line naming the engine and its state, for logs.
  virtual std::string debug() const = 0;
  // Exactly vocab_size entries, bit 0 set = allowed. The storage is the engine's and stays
  // valid until the next call on the engine.
  virtual std::span<const uint8_t> step_mask(size_t vocab_size) = 0;
  // Every emitted token, in order, including end tokens and forced tokens the mask forbade.
  virtual void advance(uint32_t token_id) = 0;
  // The constrained output is complete. The decode loops do not consult it; a finished
  // engine allows only end tokens through its mask.
  virtual bool finished() const = 0;
  // Whether the next step is to be masked.
  virtual bool needs_mask() const { return true; }
};

// Allows every token; used when a format was asked for but the data the real engines need is
// missing. Builds its all-allowed mask once per vocabulary size.
class NoOpConstraint final : public ConstraintEngine {
 public:
  std::string debug() const override;
  std::span<const uint8_t> step_mask(size_t vocab_size) override;
  void advance(uint32_t) override {}
  bool finished() const override { return false; }

 private:
  std::vector<uint8_t> mask_;
};

}  // namespace tessel::models
