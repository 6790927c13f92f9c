#pragma once
// POST /v1/embeddings: texts or images through the server's embedding model, in the OpenAI
// embeddings wire format (float or base64 vectors), or one vector per token. Only registry
// entries of the embedding architecture are served; the model loads on the first request.

#include <string_view>

#include "tessel/server/http/route.h"

namespace tessel::server::embeddings {

// The only architecture this endpoint serves.
inline constexpr std::string_view kEmbeddingArchitecture = "JinaEmbeddingsV4Model";

// The fixed prompt every image is embedded in (90 bytes); its single image placeholder
// stands for all of the image's vision tokens.
inline constexpr std::string_view kImagePrompt =
    "<|im_start|>user\n<|vision_start|><|image_pad|><|vision_end|>Describe the image.<|im_end|>\n";

// The most tokens one input may have: the length the embedding model was trained to. Attention
// grows with the square of the length, so a longer text is refused, not embedded for minutes.
inline constexpr uint64_t kMaxEmbeddingInputTokens = 32768;
// The most tokens all inputs of one request may have together.
inline constexpr uint64_t kMaxEmbeddingRequestTokens = 300000;

HttpResponse embeddings(AppState state, RouteRequest& request);

}  // namespace tessel::server::embeddings
