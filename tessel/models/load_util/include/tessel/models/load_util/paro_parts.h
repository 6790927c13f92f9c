#pragma once
// Rotation-quantized (ParoQuant) linear layers as a checkpoint stores them: AWQ-packed 4-bit
// weights and zero points with f16 scales, and the learned input rotation (angles, channel
// pairs, per-channel scales). Loading converts the weights to the runtime's affine layout and
// precomputes the rotation's cosines, sines and packed pairs.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/load_util/load_util.h"

namespace tessel::models {

// The layer "{prefix}.qweight", ".scales", ".qzeros", ".theta", ".pairs", ".channel_scales":
// an affine 4-bit matrix [out, in] with f16 scales and biases, and its rotation.
Result<layers::Linear> load_paro_parts(Weights& weights, std::string_view prefix, uint32_t group_size);

// The pairs [krot, hidden] of 16-bit in-group channel positions as one word per pair slot
// [krot, hidden / 2]: first channel in the low half, second in the high half.
Result<std::vector<uint32_t>> pack_pairs_cpu(std::span<const uint8_t> pairs, uint32_t krot, uint32_t hidden,
                                             uint32_t group_size);

}  // namespace tessel::models
