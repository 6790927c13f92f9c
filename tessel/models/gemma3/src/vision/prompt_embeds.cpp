/*
 * Builds the input embeddings of a prompt that mixes text and images. splice_images receives the
 * ids, the soft token count of each image and two callbacks: one makes the scaled text embeddings,
 * the other encodes image i with the tower and then the projector. Encoded images go through the
 * multimodal cache under the key from image_key.
 */
#include "tessel/models/gemma3/vision/prompt_embeds.h"

#include "tessel/models/soft_tokens/splice.h"

namespace tessel::models::gemma3::vision {

multimodal_cache::MmCacheKey image_key(const Gemma3PixelValues& image, uint64_t model_sig) {
  // Height and width are hashed beside the samples, so equal samples in another shape get another
  // key. The model signature keeps results of different models apart.
  return multimodal_cache::digest({multimodal_cache::kImageKindTag, image.height, image.width, model_sig},
                                  std::span<const float>(image.pixels));
}

Result<std::pair<mlx::Array, mlx::Array>> build_inputs_embeds(const layers::Embedding& embed_tokens,
                                                              uint64_t text_hidden, const VisionModel& tower,
                                                              const MultiModalProjector& projector,
                                                              std::span<const Gemma3PixelValues> images,
                                                              std::span<const uint32_t> ids, mlx::Device device,
                                                              multimodal_cache::MultimodalCache* cache,
                                                              uint64_t model_sig) {
  std::vector<uint64_t> counts;
  for (const Gemma3PixelValues& image : images) counts.push_back(image.soft_tokens);
  const soft_tokens::ImageSplice splice{"gemma3 image", "tessel_models::gemma3::vision", kImageSoftTokenId, false};
  return soft_tokens::splice_images(
      splice, ids, counts, text_hidden,
      [&] { return soft_tokens::scaled_text_embeddings(embed_tokens, ids, text_hidden, device); },
      [&](size_t i) {
        const Gemma3PixelValues& image = images[i];
        // The tower and projector run inside the closure given to the cache. A tower error leaves
        // through that closure's Result, before the projector is called.
        return multimodal_cache::get_or_compute(cache, image_key(image, model_sig), [&]() -> Result<mlx::Array> {
          const mlx::Array features = TRY(tower.forward(image, device));
          return projector.forward(features, device);
        });
      },
      device);
}

}  // namespace tessel::models::gemma3::vision
