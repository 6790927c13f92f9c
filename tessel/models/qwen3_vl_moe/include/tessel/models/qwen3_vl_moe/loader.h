#pragma once
// Building the Qwen3-VL-MoE text decoder from a model folder: tensors under
// "language_model.model", every linear dense or quantized by its own ".scales" sibling, with the
// group size and bits its shapes give and the configuration's mode.

#include <cstdint>
#include <filesystem>

#include "tessel/core/error.h"
#include "tessel/models/family/family.h"
#include "tessel/models/qwen3_vl_moe/model.h"

namespace tessel::models::qwen3_vl_moe {

inline constexpr const char* kArch = family::row(family::Family::Qwen3VlMoe).name().data();

Result<Qwen3VlMoeText> load_text_from_path(const std::filesystem::path& model_dir);

// The decoder with the values the image path needs from the configuration.
struct LoadedQwen3VlMoe {
  Qwen3VlMoeText text;
  int64_t image_token_id = 0;
  uint64_t spatial_merge_size = 0;
  uint32_t max_position_embeddings = 0;
};
Result<LoadedQwen3VlMoe> load_from_path(const std::filesystem::path& model_dir);

}  // namespace tessel::models::qwen3_vl_moe
