#pragma once
// JinaV4Config: config.json of an embedding-model folder (a Qwen2.5-VL-style text decoder and
// windowed vision tower with task adapters). Keys are read one by one: an integer counts only
// when it is a non-negative JSON integer (16.0 is not one), anything missing or of the wrong
// kind takes its default without a word.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"

namespace tessel::models::jina_v4 {

// The log target of every loading and forward line of the embedding model.
inline constexpr const char* kLogTarget = "tessel_models::jina_v4";

struct JinaV4TextConfig {
  uint64_t hidden_size = 2048;
  uint64_t num_hidden_layers = 36;
  uint64_t num_attention_heads = 16;
  uint64_t num_key_value_heads = 2;
  uint64_t head_dim = 128;  // hidden_size / num_attention_heads unless given
  float rms_norm_eps = 1e-6f;
  float rope_theta = 1000000.0f;
  uint64_t vocab_size = 151936;
  uint64_t intermediate_size = 11008;
  std::optional<uint64_t> sliding_window;
  bool use_sliding_window = false;
  uint64_t max_position_embeddings = 128000;
  std::optional<std::vector<uint64_t>> mrope_section;
};

inline constexpr std::array<uint64_t, 4> kDefaultFullAttentionBlocks = {7, 15, 23, 31};
inline constexpr std::array<uint64_t, 5> kDefaultMatryoshkaDims = {128, 256, 512, 1024, 2048};

struct JinaV4VisionConfig {
  uint64_t depth = 32;
  uint64_t hidden_size = 1280;
  uint64_t num_heads = 16;
  uint64_t out_hidden_size = 2048;
  std::vector<uint64_t> fullatt_block_indexes{kDefaultFullAttentionBlocks.begin(), kDefaultFullAttentionBlocks.end()};
  uint64_t window_size = 112;
  uint64_t patch_size = 14;
  uint64_t spatial_patch_size = 14;
  uint64_t temporal_patch_size = 2;
  uint64_t spatial_merge_size = 2;
  uint64_t in_channels = 3;
  uint64_t intermediate_size = 3420;

  uint64_t head_dim() const { return num_heads == 0 ? 0 : hidden_size / num_heads; }
  uint64_t merge_unit() const { return spatial_merge_size * spatial_merge_size; }
  // Width of one flattened patch: channels x frames x patch side squared.
  uint64_t patch_width() const { return in_channels * temporal_patch_size * patch_size * patch_size; }
};

struct JinaV4Config {
  JinaV4TextConfig text;
  JinaV4VisionConfig vision;
  std::vector<uint64_t> matryoshka_dims{kDefaultMatryoshkaDims.begin(), kDefaultMatryoshkaDims.end()};
  uint32_t vision_start_token_id = 151652;
  uint32_t vision_end_token_id = 151653;
  uint32_t vision_token_id = 151654;
  uint32_t image_token_id = 151654;
  uint32_t bos_token_id = 151643;
  uint32_t eos_token_id = 151645;
  std::string single_vector_pool_strategy = "mean";
  uint64_t multi_vector_projector_dim = 128;
  std::vector<std::string> task_names;

  // The configuration a parsed config.json root gives; Error::Config when the root is not an
  // object or a section is missing.
  static Result<JinaV4Config> from_json(const loader::Json& root);
  // Sizes the forward divides by, or that leave a head or a patch empty, are refused here rather
  // than at the first request.
  Result<void> check_runnable() const;
};

// model_dir/config.json read and parsed (Error::Config naming the path when it cannot be), then
// checked with check_runnable.
Result<JinaV4Config> read_config(const std::filesystem::path& model_dir);

// A JSON document read from a file of the folder: Error::Config "jina-v4: cannot read {path}: {io}"
// or "jina-v4: malformed {file} at {path}: {parser}".
Result<loader::Json> read_json_file(const std::filesystem::path& path, const std::string& file);

}  // namespace tessel::models::jina_v4
