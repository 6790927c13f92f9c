#pragma once
// Conversion of AWQ-packed linear layers (4-bit codes and zero points packed eight to a word
// along the output dimension in interleaved order, f16 scales per [group, column]) into the
// runtime's affine layout (codes packed along the input dimension, f16 scale and additive bias
// per [column, group]), plus the half-precision conversions used with them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"

namespace tessel::quant::awq {

// AWQ qweight (in_features x out_features/8 words) -> packed weight bytes of shape
// [out_features, in_features/8] u32, input row 8k+t of word k in bits 4t..4t+3.
Result<std::vector<uint8_t>> convert_awq_qweight(std::span<const uint8_t> qweight, size_t in_features,
                                                 size_t out_features);

// AWQ qzeros (n_groups x out_features/8 words) and scales (n_groups x out_features f16) ->
// (scales, biases), each [out_features, n_groups] f16, with bias = -(scale * zero point), so
// that scale * q + bias reproduces AWQ's scale * (q - zero point).
Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> convert_awq_qzeros_to_biases(
    std::span<const uint8_t> qzeros, std::span<const uint8_t> scales, size_t n_groups, size_t out_features);

}  // namespace tessel::quant::awq
