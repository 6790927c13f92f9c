#pragma once
// The unified Gemma 4 variant ("Gemma4UnifiedForConditionalGeneration") has no vision encoder:
// each model patch of the image (patch_size x pooling_kernel_size pixels a side) becomes one
// soft token through a layer norm, a dense projection with bias, a second layer norm, learned
// column and row embeddings with their own layer norm, and the multimodal embedder.

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/gemma4/preprocessor.h"
#include "tessel/models/gemma4/vision/config.h"
#include "tessel/models/gemma4/vision/multimodal_embedder.h"
#include "tessel/models/gemma4/vision/prompt_embeds.h"
#include "tessel/models/layers/layer_norm.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/multimodal_cache/cache.h"

namespace tessel::models::gemma4::vision {

// This variant's layer norm: biased variance over the last axis, epsilon 1e-5, in f32.
struct LayerNorm {
  layers::LayerNorm norm;  // eps 1e-5, fixed by the variant

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct UnifiedVisionEmbedder {
  layers::Linear patch_dense = layers::Linear::dense(mlx::Array());
  MultimodalEmbedder embed_vision;
  UnifiedVisionConfig config;
  LayerNorm patch_ln1;  // over the raw patch vector, 3 x model_patch_size^2
  mlx::Array patch_bias;
  LayerNorm patch_ln2;
  mlx::Array pos_embedding;  // [2, mm_posemb_size, mm_embed_dim]: plane 0 by column, plane 1 by row
  LayerNorm pos_norm;

  // One image: [1, E, D] for its E model patches.
  Result<mlx::Array> forward(const Gemma4PixelValues& image, mlx::Device device) const;
  // Column plus row embeddings of the patches: [E, mm_embed_dim].
  Result<mlx::Array> gather_pos_embedding(const std::vector<int32_t>& cols, const std::vector<int32_t>& rows,
                                          mlx::Device device) const;
};

Result<UnifiedVisionEmbedder> load_unified_vision_embedder(const std::filesystem::path& model_dir,
                                                           const UnifiedVisionConfig& config);

// As build_inputs_embeds, each image taking (W / model_patch_size) x (H / model_patch_size)
// placeholders whatever its announced count.
Result<std::pair<mlx::Array, mlx::Array>> build_unified_inputs_embeds(const Gemma4Text& text,
                                                                      const UnifiedVisionEmbedder& embedder,
                                                                      std::span<const ImageInput> images,
                                                                      std::span<const uint32_t> ids,
                                                                      mlx::Device device,
                                                                      multimodal_cache::MultimodalCache* cache,
                                                                      uint64_t model_sig);

}  // namespace tessel::models::gemma4::vision
