#pragma once
// JinaV4: the loaded embedding model. Texts and images (inside their fixed image prompt) become
// one L2-normalised vector, optionally truncated to an allowed Matryoshka size, or one vector
// per token after the multi-vector projector, under the factors of the active task.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/jina_v4/config.h"
#include "tessel/models/jina_v4/lora.h"
#include "tessel/models/jina_v4/model.h"
#include "tessel/models/jina_v4/preprocess.h"
#include "tessel/models/jina_v4/vision.h"
#include "tessel/models/multimodal_cache/cache.h"

namespace tessel::models::jina_v4 {

// The hidden states of an image prompt and its ids with the placeholder expanded.
struct ImageHidden {
  mlx::Array hidden;         // [1, L, hidden]
  std::vector<int64_t> ids;  // L ids
};

struct JinaV4 {
  JinaV4Config config;
  JinaV4Text text;
  JinaV4Vision vision;
  Linear projector;  // multi-vector projector, with bias
  JinaV4Adapters adapters;
  JinaV4Task active_task = JinaV4Task::Retrieval;

  // Attaches the task's factors to every text layer and the projector; active_task changes only
  // when both succeed.
  Result<void> switch_task(JinaV4Task task);

  Result<std::vector<float>> embed_single(std::span<const int64_t> ids, std::optional<uint64_t> truncate) const;
  Result<std::vector<std::vector<float>>> embed_multi(std::span<const int64_t> ids) const;
  Result<std::vector<float>> embed_image_single(const mlx::Array& hidden, std::span<const int64_t> ids,
                                                std::optional<uint64_t> truncate) const;
  Result<std::vector<std::vector<float>>> embed_image_multi(const mlx::Array& hidden) const;

  // The text tower over the image prompt: its single placeholder expanded to the merged token
  // count, the vision features (from the cache when given, else computed) spliced over the
  // placeholders, queries and keys rotated by three-axis positions.
  Result<ImageHidden> image_hidden(std::span<const int64_t> ids, const PixelValues& image,
                                   multimodal_cache::MultimodalCache* cache, uint64_t model_sig) const;
};

// The folder's model with the retrieval adapters attached.
Result<JinaV4> load_from_path(const std::filesystem::path& model_dir);

}  // namespace tessel::models::jina_v4
