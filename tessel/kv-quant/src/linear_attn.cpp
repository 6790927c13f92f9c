/*
 * Evaluates, measures and clones the two optional state arrays of a linear-attention cache,
 * skipping a state that is not set.
 */
#include "tessel/kv-quant/linear_attn.h"

#include "tessel/kv-quant/bytes.h"

namespace tessel::kv_quant {

Result<void> LinearAttnCache::eval_for_spill() const {
  // MLX arrays are lazy, so eval runs their pending work here; an error from the first state
  // returns before the second is evaluated.
  if (conv_state) TRY_VOID(conv_state->eval());
  if (delta_state) TRY_VOID(delta_state->eval());
  return {};
}

int64_t LinearAttnCache::resident_bytes() const {
  int64_t total = 0;
  if (conv_state) total += static_cast<int64_t>(array_bytes(*conv_state));
  if (delta_state) total += static_cast<int64_t>(array_bytes(*delta_state));
  return total;
}

Result<LinearAttnCache> LinearAttnCache::try_deep_clone() const {
  LinearAttnCache copy;
  if (conv_state) copy.conv_state = TRY(conv_state->try_clone());
  if (delta_state) copy.delta_state = TRY(delta_state->try_clone());
  return copy;
}

}  // namespace tessel::kv_quant
