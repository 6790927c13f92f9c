/*
 * Builds the prompt's input embeddings with encoded images put in place of the image soft tokens.
 * build_inputs_embeds supplies the vision tower as the encoder, and splice_gemma4_images does the
 * work common to whatever encoder it is handed. Each image's features are requested through the
 * multimodal cache under a key made by image_key.
 */
#include "tessel/models/gemma4/vision/prompt_embeds.h"

#include "tessel/models/soft_tokens/splice.h"

namespace tessel::models::gemma4::vision {

// Height and width are part of the key because pixel data alone is ambiguous: a 32x64 and a 64x32
// image hold the same number of samples. model_sig keeps features of different models apart.
multimodal_cache::MmCacheKey image_key(const Gemma4PixelValues& image, uint64_t model_sig) {
  return multimodal_cache::digest({multimodal_cache::kImageKindTag, image.height, image.width, model_sig},
                                  std::span<const float>(image.pixels));
}

Result<std::pair<mlx::Array, mlx::Array>> splice_gemma4_images(
    const Gemma4Text& text, std::string_view prefix, std::string_view log_target, std::span<const ImageInput> images,
    std::span<const uint64_t> counts, std::span<const uint32_t> ids, mlx::Device device,
    multimodal_cache::MultimodalCache* cache, uint64_t model_sig,
    const std::function<Result<mlx::Array>(const Gemma4PixelValues&)>& encode) {
  const uint64_t hidden = text.config.hidden_size;
  const soft_tokens::ImageSplice splice{prefix, log_target, kImageSoftTokenId, true};
  // The callbacks capture locals and arguments by reference, so they are valid only while this
  // call runs.
  return soft_tokens::splice_images(
      splice, ids, counts, hidden,
      [&] { return soft_tokens::scaled_text_embeddings(text.embed_tokens, ids, hidden, device); },
      [&](size_t i) {
        const Gemma4PixelValues& image = images[i].first;
        // The encoder is passed as a callback so that it need not run when the features are
        // already cached.
        return multimodal_cache::get_or_compute(cache, image_key(image, model_sig), [&] { return encode(image); });
      },
      device);
}

Result<std::pair<mlx::Array, mlx::Array>> build_inputs_embeds(const Gemma4Text& text, const VisionModel& model,
                                                              const MultimodalEmbedder& embedder,
                                                              std::span<const ImageInput> images,
                                                              std::span<const uint32_t> ids, mlx::Device device,
                                                              multimodal_cache::MultimodalCache* cache,
                                                              uint64_t model_sig) {
  std::vector<uint64_t> counts;
  // The soft token count is the one that came with the image; it is not derived from the pixel
  // size here.
  for (const auto& [pixels, n] : images) counts.push_back(n);
  return splice_gemma4_images(text, "gemma4 image", "tessel_models::gemma4::vision", images, counts, ids, device, cache,
                              model_sig, [&](const Gemma4PixelValues& image) {
                                return encode_image(embedder, model, image, device);
                              });
}

}  // namespace tessel::models::gemma4::vision
