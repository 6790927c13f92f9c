#include "quarry/embed/embedded_provider.h"

namespace quarry {

// The local encoder is not linked into this build yet; the other providers work.
Result<std::unique_ptr<Embedder>> load_embedded_provider(const EmbeddingsConfig&, const std::filesystem::path&) {
  return common::fail(Error(
      "the embedded provider is not available in this build; set embeddings.provider to \"openai-compatible\" "
      "(with embeddings.base_url) or \"debug-hash\""));
}

}  // namespace quarry
