#pragma once
// A Qwen3-VL-MoE request with one image: the image preprocessed, its vision output taken from
// the multimodal cache or encoded (and offered to the cache), its placeholder block spliced after
// the user-turn marker, and the family's image generation run over the result.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/multimodal_cache/cache.h"
#include "tessel/models/qwen3_vl_moe/image_preprocess.h"
#include "tessel/models/qwen3_vl_moe/vision.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/server/engine/media_bundles.h"

namespace tessel::server::engine {

// Runs the vision tower over one image's pixel rows and grid (t, h, w).
using Qwen3VlEncoder = std::function<Result<models::qwen3_vl_moe::VisionOutput>(std::span<const float>,
                                                                              const std::array<uint64_t, 3>&)>;

// The cache key of a preprocessed image for the model with this signature.
models::multimodal_cache::MmCacheKey qwen3_vl_image_key(const models::qwen3_vl_moe::Qwen3VlPixelValues& image,
                                                        uint64_t model_sig);

// The image's vision output: from the cache when it holds it, else encoded and offered to it.
Result<models::qwen3_vl_moe::VisionOutput> qwen3_vl_vision_output(
    const models::qwen3_vl_moe::Qwen3VlPixelValues& image, models::multimodal_cache::MultimodalCache* cache,
    uint64_t model_sig, const Qwen3VlEncoder& encode);

struct Qwen3VlImagePrompt {
  std::vector<uint32_t> prompt;  // with the image block
  models::qwen3_vl_moe::VisionOutput vision;
  std::array<uint64_t, 3> grid_thw = {1, 0, 0};
};

// Everything before the generation: the one image loaded, preprocessed, encoded (or found) and
// spliced into `prompt_ids`.
Result<Qwen3VlImagePrompt> prepare_qwen3_vl_image(const Qwen3VlVision& bundle, std::span<const std::string> images,
                                                  std::span<const uint32_t> prompt_ids,
                                                  models::multimodal_cache::MultimodalCache* cache, uint64_t model_sig,
                                                  const Qwen3VlEncoder& encode);

// The cache type of the image generation: the one asked for, else unquantized caches.
kv_quant::KvQuant qwen3_vl_image_kv_quant(const kv_quant::KvQuant& requested, bool is_explicit);

// The whole model call of such a request. args holds the text prompt and the run's settings;
// its prompt and cache type are replaced here.
Result<std::vector<models::ProbeStep>> run_qwen3_vl_image(const models::arch::Architecture& arch,
                                                          const Qwen3VlVision& bundle,
                                                          std::span<const std::string> images,
                                                          models::GenerateArgs& args,
                                                          const kv_quant::KvQuant& kv_quant,
                                                          models::multimodal_cache::MultimodalCache* cache,
                                                          uint64_t model_sig);

}  // namespace tessel::server::engine
