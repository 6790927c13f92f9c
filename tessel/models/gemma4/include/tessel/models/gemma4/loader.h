#pragma once
// Building a Gemma4Text from a model folder: the text decoder under "language_model.model" with
// dense, affine, MXFP8, MXFP4 or NVFP4 weights (model-wide settings and per-tensor overrides),
// or, for a rotation-quantized (ParoQuant) checkpoint, under "model.language_model" with
// rotated 4-bit projections and a 4-bit re-quantized embedding.

#include <filesystem>

#include "tessel/core/error.h"
#include "tessel/models/gemma4/model.h"

namespace tessel::models::gemma4 {

Result<Gemma4Text> load_from_path(const std::filesystem::path& model_dir);
// The dense decoder only: no per-layer inputs and no experts, whatever the configuration says;
// every layer loads its own key and value projections.
Result<Gemma4Text> load_from_path_paro(const std::filesystem::path& model_dir);

}  // namespace tessel::models::gemma4
