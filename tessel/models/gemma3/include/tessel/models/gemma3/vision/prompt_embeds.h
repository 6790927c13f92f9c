#pragma once
// The prompt embeddings of a Gemma 3 request with images: each image's projected soft tokens
// written over its run of placeholders (id 262144), the tower and projector run through the
// multimodal cache. The returned ids keep the placeholders.

#include <cstdint>
#include <span>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma3/vision/tower.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/multimodal_cache/cache.h"

namespace tessel::models::gemma3::vision {

inline constexpr uint32_t kImageBeginId = 255999;
inline constexpr uint32_t kImageSoftTokenId = 262144;
inline constexpr uint32_t kImageEndId = 256000;

multimodal_cache::MmCacheKey image_key(const Gemma3PixelValues& image, uint64_t model_sig);

// (embeddings [1, S, text hidden] in the text embeddings' element type, ids I32 [S]).
Result<std::pair<mlx::Array, mlx::Array>> build_inputs_embeds(const layers::Embedding& embed_tokens,
                                                              uint64_t text_hidden, const VisionModel& tower,
                                                              const MultiModalProjector& projector,
                                                              std::span<const Gemma3PixelValues> images,
                                                              std::span<const uint32_t> ids, mlx::Device device,
                                                              multimodal_cache::MultimodalCache* cache,
                                                              uint64_t model_sig);

}  // namespace tessel::models::gemma3::vision
