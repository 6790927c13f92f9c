#pragma once
// The configuration of a Laguna checkpoint: a decoder whose layers differ one from another in
// their attention kind (full or sliding-window), query-head count and MLP kind (dense or a
// sparse mixture of experts), with per-tensor quantization overrides.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"
#include "tessel/models/layers/layer_type.h"
#include "tessel/models/layers/quant.h"

namespace tessel::models::laguna {

enum class MlpKind : uint8_t { Dense, Sparse };

// "Dense" or "Sparse", as log fields name it.
std::string_view mlp_kind_debug(MlpKind kind);

// The rotary settings of the two attention kinds.
struct RopeParams {
  float full_theta = 500000.0f;
  float sliding_theta = 10000.0f;
  uint64_t full_rotary_dims = 0;  // leading head dimensions a full-attention layer rotates
};

// "rope_parameters" of config.json: per attention kind a "rope_theta", and the full layers'
// "partial_rotary_factor" (0.5 by default) times head_dim, to the nearest integer.
RopeParams parse_rope_params(const loader::ModelConfig& config, uint64_t head_dim);

// The model-wide quantization and the per-tensor overrides: every member of the raw
// "quantization" object, other than "bits", "mode", "group_size" and "tensor_overrides", whose
// value is an object, keyed by the tensor prefix it names. An override takes the model-wide
// group size and bits unless it gives its own; its mode is its own text, else empty (affine).
struct QuantSettings {
  layers::QuantParams model_wide;
  std::map<std::string, layers::QuantParams> overrides;
};
QuantSettings extract_quant(const loader::ModelConfig& config, const loader::Json& raw_quantization);

struct LagunaConfig {
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  float rms_norm_eps = 1e-6f;
  uint64_t sliding_window = 512;
  bool tie_word_embeddings = false;
  uint64_t num_experts = 0;
  uint64_t num_experts_per_tok = 0;
  uint64_t moe_intermediate_size = 0;
  uint64_t shared_expert_intermediate_size = 0;
  float moe_routed_scaling_factor = 1.0f;
  uint32_t max_position_embeddings = 0;  // 0: unknown
  // One entry per layer.
  std::vector<layers::LayerType> layer_types;
  std::vector<MlpKind> mlp_kinds;
  std::vector<uint64_t> heads_per_layer;
  RopeParams rope;
  QuantSettings quant;

  // Required counts fail as Error::Config "laguna: missing {key}", in the order of the fields
  // above; optional keys of the wrong kind take their defaults. raw_quantization: the raw
  // "quantization" value of config.json (null when absent).
  static Result<LagunaConfig> from_model_config(const loader::ModelConfig& config,
                                                const loader::Json& raw_quantization);
};

}  // namespace tessel::models::laguna
