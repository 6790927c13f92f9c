#pragma once
// Building a Gemma3Text from a Gemma 3 model folder: the text decoder under
// "language_model.model", every projection and the embedding dense or quantized with the
// model-wide mode, group size and bits, every norm weight shifted to 1 + w.

#include <filesystem>

#include "tessel/core/error.h"
#include "tessel/models/gemma3/model.h"

namespace tessel::models::gemma3 {

Result<Gemma3Text> load_from_path(const std::filesystem::path& model_dir);

}  // namespace tessel::models::gemma3
