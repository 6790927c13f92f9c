#pragma once
// Building a Qwen3Text from a model folder: configuration, dense or quantized projections
// (affine, mxfp8, mxfp4, nvfp4; per-tensor overrides honoured), bf16 norms and scales, fused
// QKV where the three projections agree, and one YaRN table shared by every layer.

#include <filesystem>
#include <optional>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/qwen3/model.h"

namespace tessel::models::qwen3 {

Result<Qwen3Text> load_from_path(const std::filesystem::path& model_dir,
                                 std::optional<YarnOverride> yarn_override = std::nullopt);

// "{stem}.weight" dense, or quantized when "{stem}.scales" exists; scales and biases in bf16.
Result<Linear> load_linear(Weights& weights, const Qwen3Config& config, std::string_view stem);
// "{stem}.weight" in bf16 with the model's epsilon.
Result<layers::RmsNorm> load_norm(Weights& weights, float eps, std::string_view stem);

}  // namespace tessel::models::qwen3
