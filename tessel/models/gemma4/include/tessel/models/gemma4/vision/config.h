#pragma once
// The image settings of a Gemma 4 config.json ("vision_config"), for the vision tower of the
// standard model and for the encoder-free embedder of the unified variant. Keys are read one by
// one: a missing key or one of the wrong JSON kind takes its default; integers count only as
// non-negative JSON integers.

#include <cstdint>
#include <filesystem>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"

namespace tessel::models::gemma4::vision {

struct Gemma4VisionConfig {
  uint64_t hidden_size = 768;
  uint64_t intermediate_size = 3072;
  uint64_t num_hidden_layers = 16;
  uint64_t num_attention_heads = 12;
  uint64_t num_key_value_heads = 12;  // num_attention_heads unless given
  uint64_t head_dim = 64;
  uint64_t patch_size = 16;
  uint64_t position_embedding_size = 10240;
  uint64_t pooling_kernel_size = 3;
  uint64_t default_output_length = 280;
  float rms_norm_eps = 1e-6f;
  float rope_theta = 100.0f;  // from the "rope_parameters" object
  bool use_clipped_linears = false;
  bool standardize = false;

  static Gemma4VisionConfig from_json(const loader::Json& vision_config);
  // Error::Config for the sizes a tower cannot be built with: a patch size, pooling kernel,
  // head count or head width of 0, a head width that is not a multiple of 4, or query heads
  // that are not a multiple of the key heads.
  Result<void> check_buildable() const;
};

struct UnifiedVisionConfig {
  uint64_t mm_embed_dim = 3840;
  uint64_t mm_posemb_size = 1120;
  uint64_t model_patch_size = 48;
  uint64_t patch_size = 16;
  uint64_t pooling_kernel_size = 3;
  uint64_t num_soft_tokens = 280;
  uint64_t output_proj_dims = 3840;
  float rms_norm_eps = 1e-6f;

  static UnifiedVisionConfig from_json(const loader::Json& vision_config);
  // Error::Config when a patch size, pooling kernel or model patch size is 0.
  Result<void> check_buildable() const;
};

// config.json's "vision_config" object, or nothing when there is none. An unreadable or
// malformed config.json is Error::Config.
Result<std::optional<loader::Json>> read_vision_section(const std::filesystem::path& model_dir);

// Whether config.json names "Gemma4UnifiedForConditionalGeneration" first in "architectures";
// false for anything else, an unreadable or malformed file included.
bool is_unified_arch(const std::filesystem::path& model_dir);

}  // namespace tessel::models::gemma4::vision
