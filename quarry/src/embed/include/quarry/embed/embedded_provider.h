#pragma once
// The local sentence-embedding provider ("embedded"). make_embedder has already checked the
// model name and created the cache folder when it calls this.

#include <filesystem>
#include <memory>

#include "quarry/config/config.h"
#include "quarry/embed/embedder.h"

namespace quarry {

inline constexpr std::string_view kEmbeddedModels[] = {"bge-small-en-v1.5", "all-MiniLM-L6-v2"};

// Loads the configured model from the cache folder (fetching it there first when missing).
Result<std::unique_ptr<Embedder>> load_embedded_provider(const EmbeddingsConfig& config,
                                                         const std::filesystem::path& model_cache);

}  // namespace quarry
