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

// Web fetches of request images end after this long.
inline constexpr uint64_t kImageFetchTimeoutSecs = 10;

HttpResponse embeddings(AppState state, RouteRequest& request);

}  // namespace tessel::server::embeddings
