#pragma once
// The configuration of the Qwen3.5 hybrid text models (dense and mixture-of-experts): gated-delta
// linear-attention layers interleaved with gated full-attention layers, each followed by a
// sparse expert block or a dense MLP. Every size comes from config.json's text_config object.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"
#include "tessel/models/layers/quant.h"

namespace tessel::models::qwen3_5_moe {

struct Qwen3_5MoeConfig {
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  uint64_t vocab_size = 0;
  float rms_norm_eps = 1e-6f;
  bool tie_word_embeddings = false;
  uint64_t full_attention_interval = 4;  // layer i attends fully when (i + 1) % interval == 0
  uint64_t num_experts = 0;
  uint64_t num_experts_per_tok = 1;
  // Kept for what config.json says; the loaders take every MLP size from the tensors.
  uint64_t moe_intermediate_size = 0;
  uint64_t shared_expert_intermediate_size = 0;
  bool norm_topk_prob = true;
  uint64_t linear_num_value_heads = 64;  // Hv
  uint64_t linear_num_key_heads = 16;    // Hk
  uint64_t linear_key_head_dim = 128;    // Dk
  uint64_t linear_value_head_dim = 128;  // Dv
  uint64_t linear_conv_kernel_dim = 4;
  float rope_theta = 1e7f;
  uint64_t rotary_dim = 0;  // leading dimensions of each attention head that rotate
  uint32_t max_position_embeddings = 0;
  layers::QuantParams quant{"affine", 64, 8};
  std::map<std::string, layers::QuantParams> quant_overrides;  // by exact tensor prefix

  // Whether layer i is a full-attention layer (else a gated-delta layer).
  bool is_full_attention(uint64_t layer) const { return (layer + 1) % full_attention_interval == 0; }

  // quantization and text_config: the raw values of those top-level keys, null when absent.
  // Every key is read from a text_config object when there is one, else from config.json's top
  // level (whose typed sizes the generic parse has taken, so they read as missing there).
  static Result<Qwen3_5MoeConfig> from_model_config(const loader::ModelConfig& config,
                                                    const loader::Json* quantization,
                                                    const loader::Json* text_config);
};

// The model-wide quantization ("affine", 64, 8 without a block) and the per-tensor settings the
// raw quantization object holds as members keyed by tensor prefix.
std::pair<layers::QuantParams, std::map<std::string, layers::QuantParams>> extract_quant(
    const loader::ModelConfig& config, const loader::Json* quantization);

}  // namespace tessel::models::qwen3_5_moe
