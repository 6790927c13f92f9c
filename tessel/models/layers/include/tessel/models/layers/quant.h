#pragma once
// Quantization settings of one weight tensor: the runtime's quantized-matrix format and the
// resolution of a tensor's mode, group size and bits from config.json.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/mlx/quant_mode.h"

namespace tessel::models::layers {

// The runtime's own value: the fused quantized operations take it as it is.
using QuantMode = mlx::QuantMode;

// "mxfp8", "mxfp4" and "nvfp4" (exact, case-sensitive) name their modes; any other text is affine.
QuantMode quant_mode_from(std::string_view text);
// The mode name the runtime's quantized operations take: "affine", "mxfp8", "mxfp4", "nvfp4".
std::string_view quant_mode_text(QuantMode mode);

struct QuantParams {
  std::string mode;  // as written in config.json; not yet a QuantMode
  int32_t group_size = 0;
  int32_t bits = 0;
};

// The override registered under exactly `name`, else the model-wide settings. A tensor with a
// ".biases" sibling is affine whatever the mode text says, except that a microscaling mode
// with biases is a contradiction and fails.
Result<QuantParams> resolve_quant(std::string_view name, bool has_biases, const QuantParams& defaults,
                                  const std::map<std::string, QuantParams>& overrides);

}  // namespace tessel::models::layers
