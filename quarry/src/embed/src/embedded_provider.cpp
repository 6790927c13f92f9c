/*
 * Adapts a local sentence encoder to the Embedder interface. load_embedded_provider loads the
 * model and hands it to the provider, whose two embed methods call the same encoder with a
 * different is_query flag.
 */
#include "quarry/embed/embedded_provider.h"

#include <algorithm>

namespace quarry {

// A batch size of 0 is raised to 1, because the loop in embed_docs advances by it and would
// otherwise not end.
EmbeddedModelProvider::EmbeddedModelProvider(bert::SentenceEncoder model, std::string model_name, size_t batch_size)
    : model_(std::move(model)), model_name_(std::move(model_name)), batch_size_(std::max<size_t>(batch_size, 1)) {}

Result<std::vector<Vector>> EmbeddedModelProvider::embed_docs(const std::vector<std::string>& texts) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (size_t begin = 0; begin < texts.size(); begin += batch_size_) {
    // The last batch may be shorter: 5 texts in batches of 2 give the ranges 0-2, 2-4 and 4-5.
    size_t end = std::min(texts.size(), begin + batch_size_);
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(begin),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    for (auto& vector : model_.encode(batch, /*is_query=*/false)) out.push_back(std::move(vector));
  }
  return out;
}

Result<Vector> EmbeddedModelProvider::embed_query(std::string_view text) {
  auto vectors = model_.encode({std::string(text)}, /*is_query=*/true);
  // front() on an empty vector is undefined, so this check must come first.
  if (vectors.empty()) return common::fail(Error("model returned no embedding"));
  return std::move(vectors.front());
}

Result<std::unique_ptr<EmbeddedModelProvider>> load_embedded_provider(const EmbeddingsConfig& config,
                                                                      const std::filesystem::path& model_cache,
                                                                      const bert::LoadOptions& options) {
  // TRY passes a load failure to the caller, so no provider is built without a model.
  bert::SentenceEncoder model = TRY(bert::load_embedded_model(model_cache, config.model, options));
  return std::make_unique<EmbeddedModelProvider>(std::move(model), config.model, config.batch_size);
}

}  // namespace quarry
