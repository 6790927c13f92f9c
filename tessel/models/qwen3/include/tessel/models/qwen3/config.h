#pragma once
// The Qwen3 family configuration as config.json gives it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"
#include "tessel/models/layers/quant.h"
#include "tessel/models/rope/rope.h"

namespace tessel::models::qwen3 {

// A context-extension request of the caller: applied only when config.json has no YaRN section.
struct YarnOverride {
  float factor = 1.0f;
  float original_max_position_embeddings = 0.0f;  // <= 0: the configured max_position_embeddings
};

struct Qwen3Config {
  layers::QuantParams quant{"affine", 64, 8};
  std::map<std::string, layers::QuantParams> quant_overrides;  // by tensor stem
  uint64_t num_hidden_layers = 0;
  uint64_t hidden_size = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  std::optional<rope::YarnConfig> yarn;
  float rms_norm_eps = 1e-6f;
  float rope_theta = 1000000.0f;
  uint32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;

  static Result<Qwen3Config> from_model_config(const loader::ModelConfig& config,
                                               std::optional<YarnOverride> yarn_override = std::nullopt);
};

}  // namespace tessel::models::qwen3
