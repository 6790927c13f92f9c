#pragma once
// The prompt embeddings of a Gemma 4 request with images: the prompt's scaled token embeddings
// with each image's soft tokens written over its run of placeholders (id 258880), each image
// encoded through the multimodal cache so that a picture seen before skips the tower.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/gemma4/preprocessor.h"
#include "tessel/models/gemma4/vision/tower.h"
#include "tessel/models/multimodal_cache/cache.h"

namespace tessel::models::gemma4::vision {

inline constexpr uint32_t kImageBeginId = 255999;
inline constexpr uint32_t kImageSoftTokenId = 258880;
inline constexpr uint32_t kImageEndId = 258882;

// One prepared image and the soft tokens the preprocessor announced for it.
using ImageInput = std::pair<Gemma4PixelValues, uint64_t>;

// The cache key of a prepared image for the model with this signature.
multimodal_cache::MmCacheKey image_key(const Gemma4PixelValues& image, uint64_t model_sig);

// (embeddings [1, S, D] in the text embeddings' element type, ids I32 [S] with 0 at every image
// position). The placeholder count is checked before anything is embedded or encoded.
Result<std::pair<mlx::Array, mlx::Array>> build_inputs_embeds(const Gemma4Text& text, const VisionModel& model,
                                                              const MultimodalEmbedder& embedder,
                                                              std::span<const ImageInput> images,
                                                              std::span<const uint32_t> ids, mlx::Device device,
                                                              multimodal_cache::MultimodalCache* cache,
                                                              uint64_t model_sig);

// The splice both Gemma 4 image paths share: counts[i] placeholders for image i, each image
// encoded by `encode` through the cache. `prefix` starts every message.
Result<std::pair<mlx::Array, mlx::Array>> splice_gemma4_images(
    const Gemma4Text& text, std::string_view prefix, std::string_view log_target, std::span<const ImageInput> images,
    std::span<const uint64_t> counts, std::span<const uint32_t> ids, mlx::Device device,
    multimodal_cache::MultimodalCache* cache, uint64_t model_sig,
    const std::function<Result<mlx::Array>(const Gemma4PixelValues&)>& encode);

}  // namespace tessel::models::gemma4::vision
