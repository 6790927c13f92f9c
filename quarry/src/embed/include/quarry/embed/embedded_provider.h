#pragma once
// The local sentence-embedding provider ("embedded"): quarry's own BERT encoder over a model
// folder in the models cache. make_embedder has already checked the model name and created
// the cache folder when it calls load_embedded_provider.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "quarry/bert/model_cache.h"
#include "quarry/config/config.h"
#include "quarry/embed/embedder.h"

namespace quarry {

class EmbeddedModelProvider final : public Embedder {
 public:
  // batch_size 0 acts as 1.
  EmbeddedModelProvider(bert::SentenceEncoder model, std::string model_name, size_t batch_size);

  std::string id() const override { return "embedded/" + model_name_; }
  // Documents go without prefix, batch_size texts per forward pass.
  Result<std::vector<Vector>> embed_docs(const std::vector<std::string>& texts) override;
  // bge models put their retrieval instruction before the query.
  Result<Vector> embed_query(std::string_view text) override;

  size_t batch_size() const { return batch_size_; }

 private:
  bert::SentenceEncoder model_;
  std::string model_name_;
  size_t batch_size_;
};

// Loads the configured model from the cache folder, fetching it there first when files are
// missing. A failure comes back as "could not load the embedded model (first run downloads
// it)" over its cause. `options` chooses the hub and encoder settings; the defaults are the
// public hub and all cores.
Result<std::unique_ptr<EmbeddedModelProvider>> load_embedded_provider(const EmbeddingsConfig& config,
                                                                      const std::filesystem::path& model_cache,
                                                                      const bert::LoadOptions& options = {});

}  // namespace quarry
