#pragma once
// The verifier's arg-max over its whole vocabulary for one final hidden row, when the logits of
// the hot rows at that row are already known: the rows outside the hot vocabulary (the cold rows)
// are first scored from an 8-bit copy of the head, with a bound on how far each score can lie
// from the head's own logit, and only the rows whose bound reaches the best logit are multiplied
// in the head's own type. The answer is the one the full head gives (same logits, same lowest-id
// choice among equals) while most of the head is read at half its size. Dense heads only; any
// other head, and any row the copy cannot bound, takes the full product instead.

#include <cstdint>
#include <memory>
#include <span>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"

namespace tessel::models::speculative {

// The 8-bit copy of a verifier's cold rows, built on first use and kept for the verifier and hot
// list it was built for.
struct ColdRowsSlot;
std::shared_ptr<ColdRowsSlot> new_cold_rows_slot();

// Makes the slot's copy ahead of the first check (a few hundred milliseconds for a large head)
// when the model's head is dense; otherwise does nothing.
Result<void> prepare_cold_rows(const arch::Architecture& verifier, ColdRowsSlot& slot,
                               std::span<const uint32_t> hot_ids, mlx::Device device);

// What one arg-max did: the cold rows multiplied in the head's type (0 when the full head ran)
// and whether the full head ran.
struct ColdRowsStats {
  uint64_t exact_rows = 0;
  bool full_head = false;
};

// The full-vocabulary arg-max of hidden [1, 1, hidden] (after the final norm), given hot_logits,
// the logits of hidden against the head rows hot_ids (hot_logits[i] for hot_ids[i], as the head
// computes them). With no hot rows every row is cold: the greedy token of a draft step.
Result<uint32_t> full_vocab_argmax(const arch::Architecture& verifier, ColdRowsSlot& slot,
                                   std::span<const uint32_t> hot_ids, std::span<const float> hot_logits,
                                   const mlx::Array& hidden, mlx::Device device, ColdRowsStats* stats = nullptr);

}  // namespace tessel::models::speculative
