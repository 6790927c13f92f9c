#pragma once
// The Gemma 4 text configuration from the text_config block of config.json (every key
// optional, with the defaults of the 42-layer model of width 2560) and the model-wide and
// per-tensor quantization of the checkpoint.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"
#include "tessel/models/layers/layer_type.h"
#include "tessel/models/layers/quant.h"

namespace tessel::models::gemma4 {

using layers::LayerType;

struct Gemma4TextConfig {
  std::vector<LayerType> layer_types;
  std::string quant_mode = "mxfp8";
  std::map<std::string, layers::QuantParams> quant_overrides;  // by tensor prefix; empty mode: model-wide
  uint64_t num_hidden_layers = 42;
  uint64_t hidden_size = 2560;
  uint64_t num_attention_heads = 8;
  uint64_t num_key_value_heads = 2;
  uint64_t num_global_key_value_heads = 2;  // full layers with keys = values
  uint64_t head_dim = 256;                  // sliding layers
  uint64_t global_head_dim = 512;           // full-attention layers
  uint64_t intermediate_size = 10240;
  uint64_t vocab_size = 262144;
  uint64_t sliding_window = 512;
  uint64_t num_kv_shared_layers = 18;  // trailing layers that read an earlier layer's KV
  uint64_t hidden_size_per_layer_input = 0;  // 0: no per-layer inputs
  uint64_t num_experts = 0;
  uint64_t top_k_experts = 0;
  uint64_t moe_intermediate_size = 0;
  float rms_norm_eps = 1e-6f;
  float final_logit_softcapping = 30.0f;  // always applied
  uint32_t group_size = 32;
  uint32_t bits = 8;
  float rope_theta_sliding = 10000.0f;
  float rope_theta_full = 1000000.0f;
  int32_t partial_rotary_dims = 128;  // rotated dimensions of a full-attention head
  uint32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  bool attention_k_eq_v = false;
  bool enable_moe_block = false;

  // raw_quantization: config.json's "quantization" member as written (its object members
  // named after tensor prefixes are the overrides), or null.
  static Result<Gemma4TextConfig> from_model_config(const loader::ModelConfig& config,
                                                    const loader::Json* raw_quantization);
  // The limits a decoder needs: a layer type per layer, a shared tail no longer than the stack
  // whose layers each find an earlier layer of their type, and a rotated count within the head.
  Result<void> check_buildable() const;
};

// For every layer, the layer whose keys and values it attends over: itself, or for a layer of
// the shared tail the last earlier layer of its type (itself when there is none).
std::vector<size_t> build_previous_kvs(const Gemma4TextConfig& config);

}  // namespace tessel::models::gemma4
