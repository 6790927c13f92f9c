#pragma once
// Building a Qwen3_5MoeText from a model folder. The plain checkpoint keeps its tensors under
// "language_model.model" or "model.language_model" (whichever holds the embedding), every
// linear dense or quantized (affine, mxfp8, mxfp4, nvfp4) by its own ".scales" sibling, expert
// banks stacked as stored, and each layer's MLP sparse or dense by whether it has a bank. The
// rotation-quantized (ParoQuant) checkpoint is dense only, under "model.language_model", with
// rotated 4-bit linears, F16 dense ones, shifted norms and a 4-bit re-quantized embedding and
// head.

#include <filesystem>

#include "tessel/core/error.h"
#include "tessel/models/qwen3_5_moe/model.h"

namespace tessel::models::qwen3_5_moe {

Result<Qwen3_5MoeText> load_from_path(const std::filesystem::path& model_dir);
Result<Qwen3_5MoeText> load_from_path_paro(const std::filesystem::path& model_dir);

}  // namespace tessel::models::qwen3_5_moe
