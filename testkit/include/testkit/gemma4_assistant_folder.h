#pragma once
// A small random-weight Gemma 4 assistant drafter folder (config.json and one safetensors shard)
// sized for the testkit Gemma 4 verifier (width 64, vocabulary 320): width 32, two layers (one
// sliding, one full attention), four query heads, and a centroid head of 16 clusters.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

struct AssistantFolderRecipe {
  uint32_t vocab_size = 320;
  uint32_t backbone_hidden_size = 64;
  uint32_t hidden_size = 32;
  uint32_t intermediate_size = 48;
  uint32_t num_heads = 4;
  uint32_t head_dim = 16;
  uint32_t global_head_dim = 32;
  uint32_t num_centroids = 16;
  // Merged over the written config.json (an object merges into an object, null removes a key).
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  bool centroid_head = true;  // write masked_embedding.centroids.weight
  bool ordering = true;       // write masked_embedding.token_ordering
  std::vector<int64_t> ordering_ids;  // empty: a shuffled permutation of the vocabulary
  std::vector<std::string> omit;      // tensor names left out
  uint64_t seed = 5;
};

// The config.json the recipe writes before its `config` is merged in.
nlohmann::ordered_json assistant_base_config(const AssistantFolderRecipe& recipe);

// Writes the folder (creating it); throws on I/O failure.
void write_assistant_folder(const std::filesystem::path& dir, const AssistantFolderRecipe& recipe);

}  // namespace testkit
