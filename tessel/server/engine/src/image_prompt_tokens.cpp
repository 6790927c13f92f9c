// The pictures of a request measured before it queues: each one is read and prepared as the run
// will prepare it, so a picture the model cannot take is the client's mistake named up front, and
// the tokens the pictures add count against the context before any encoder runs.

#include <type_traits>

#include "tessel/server/engine/image_prompt.h"
#include "tessel/server/engine/media_prompt.h"

namespace tessel::server::engine {
namespace {

// A picture's block is its soft tokens between a begin and an end marker.
constexpr uint64_t kBlockMarkers = 2;

Result<uint64_t> soft_tokens_of(const VisionBundle& vision, std::span<const uint8_t> bytes,
                                std::optional<size_t> image_max_tokens) {
  return std::visit(
      [&](const auto& bundle) -> Result<uint64_t> {
        using Bundle = std::decay_t<decltype(bundle)>;
        if constexpr (std::is_same_v<Bundle, Gemma3Vision>) {
          return TRY(bundle.processor.prepare(bytes)).soft_tokens;
        } else if constexpr (std::is_same_v<Bundle, Qwen3VlVision>) {
          return TRY(models::qwen3_vl_moe::preprocess(bytes, bundle.image)).num_soft_tokens;
        } else {
          const auto processor = resolve_gemma4_processor(bundle.processor, image_max_tokens);
          auto [pixels, soft_tokens] = TRY(processor.preprocess(bytes));
          if constexpr (std::is_same_v<Bundle, Gemma4UnifiedVision>) {
            const uint64_t k = bundle.embedder.config.model_patch_size;
            if (k == 0) return common::fail(Error::other("the unified embedder's model_patch_size is 0"));
            soft_tokens = (pixels.width / k) * (pixels.height / k);
          }
          return soft_tokens;
        }
      },
      vision);
}

}  // namespace

common::Result<uint64_t, std::string> image_prompt_tokens(const VisionBundle& vision,
                                                          std::span<const std::string> images,
                                                          std::optional<size_t> image_max_tokens) {
  if (std::holds_alternative<Qwen3VlVision>(vision) && images.size() > 1) {
    return common::fail("this model takes one image per request, got " + std::to_string(images.size()) +
                        "; send the others in separate requests");
  }
  uint64_t total = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string name = "image " + std::to_string(i) + ": ";
    auto bytes = load_request_image(images, i);
    if (!bytes.ok()) return common::fail(bytes.error().display());
    auto soft_tokens = soft_tokens_of(vision, *bytes, image_max_tokens);
    if (!soft_tokens.ok()) return common::fail(name + std::string(soft_tokens.error().text()));
    if (*soft_tokens == 0) return common::fail(name + "the picture takes no soft tokens (too small for the model)");
    total += *soft_tokens + kBlockMarkers;
  }
  return total;
}

}  // namespace tessel::server::engine
