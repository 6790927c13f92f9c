#pragma once
// The sizes of a BitNet checkpoint, read from the top-level keys of config.json.

#include <cstdint>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"

namespace tessel::models::bitnet {

struct BitNetConfig {
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t vocab_size = 0;
  uint64_t max_position_embeddings = 0;
  uint64_t head_dim = 0;  // hidden_size / num_attention_heads; a "head_dim" key is not read
  float rms_norm_eps = 1e-5f;
  float rope_theta = 500000.0f;
  bool tie_word_embeddings = true;  // the head is always the transposed token table

  // Required counts fail as Error::Config "bitnet: missing {key}"; the float and boolean keys
  // fall back to their defaults with a warning. An untied head is refused (Error::Loader).
  static Result<BitNetConfig> from_model_config(const loader::ModelConfig& config);
};

}  // namespace tessel::models::bitnet
