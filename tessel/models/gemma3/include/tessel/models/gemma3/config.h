#pragma once
// The Gemma 3 configuration as config.json gives it: the text decoder from the text_config
// block (every key optional, with the defaults of the 4B model), and the vision tower's
// settings from the vision_config block.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"
#include "tessel/models/layers/layer_type.h"
#include "tessel/models/layers/quant.h"

namespace tessel::models::gemma3 {

using layers::LayerType;

struct Gemma3TextConfig {
  std::vector<LayerType> layer_types;  // one per layer
  std::string quant_mode = "affine";   // model-wide, as written
  std::map<std::string, layers::QuantParams> quant_overrides;  // by tensor prefix
  std::optional<float> final_logit_softcapping;  // only a cap above 0
  uint64_t num_hidden_layers = 34;
  uint64_t hidden_size = 2560;
  uint64_t num_attention_heads = 8;
  uint64_t num_key_value_heads = 4;
  uint64_t head_dim = 256;
  uint64_t intermediate_size = 10240;
  uint64_t vocab_size = 262208;
  uint64_t sliding_window = 1024;
  uint64_t sliding_window_pattern = 6;  // every n-th layer is global when layer_types is absent
  float rms_norm_eps = 1e-6f;
  float attn_scale = 0.0625f;  // query_pre_attn_scalar^-0.5
  float rope_local_base_freq = 10000.0f;  // sliding layers
  float rope_theta = 1000000.0f;          // global layers
  uint32_t max_position_embeddings = 0;   // 0: not declared
  int32_t group_size = 64;
  uint8_t bits = 8;
  // Declared by text_config; absent: the loader ties the head when the folder has none.
  std::optional<bool> tie_word_embeddings;

  // Fails with Error::Config without a text_config block or for a configuration no decoder can
  // be built from (a sliding_window_pattern of 0, a layer_types list shorter than the layers).
  static Result<Gemma3TextConfig> from_model_config(const loader::ModelConfig& config);
};

struct Gemma3VisionConfig {
  uint64_t hidden_size = 1152;
  uint64_t intermediate_size = 4304;
  uint64_t num_hidden_layers = 27;
  uint64_t num_attention_heads = 16;
  uint64_t head_dim = 72;  // hidden_size / num_attention_heads
  uint64_t patch_size = 14;
  uint64_t image_size = 896;
  uint64_t num_channels = 3;
  uint64_t mm_tokens_per_image = 256;
  uint64_t text_hidden_size = 2560;
  float layer_norm_eps = 1e-6f;
  float post_layer_norm_eps = 1e-6f;  // the tower's final norm; the same key

  // config.json of the folder read again; nothing without a vision_config object.
  static Result<std::optional<Gemma3VisionConfig>> from_model_dir(const std::filesystem::path& model_dir);
};

}  // namespace tessel::models::gemma3
