#pragma once
// One decoder layer of the Qwen3.5 multi-token-prediction sidecar: a gated full-attention block
// followed by the sparse expert block, read from the sidecar's own shards. It runs through
// DecoderLayer::forward like a full-attention layer of the main model, with its own KvCache.
// The sidecar's input projection and norms belong to its drafter, not to this layer.

#include <cstdint>
#include <string>

#include "tessel/core/error.h"
#include "tessel/loader/shards.h"
#include "tessel/models/qwen3_5_moe/model.h"

namespace tessel::models::qwen3_5_moe {

// The settings the drafter reads from the sidecar's config.json, the same for every layer.
struct MtpLayerConfig {
  std::string quant_mode = "affine";  // of every quantized linear; no per-tensor overrides
  uint32_t group_size = 64;
  uint32_t bits = 4;
  uint32_t num_attention_heads = 0;
  uint32_t num_key_value_heads = 0;
  uint32_t head_dim = 0;
  uint32_t rotary_dim = 0;  // leading dimensions of each head that rotate
  uint32_t num_experts = 0;
  uint32_t num_experts_per_tok = 1;
  float rope_theta = 1e7f;
  float rms_norm_eps = 1e-6f;
  bool norm_topk_prob = true;
};

struct MtpLayer {
  // The layer under `prefix` (the drafter passes "layers.{i}"). Tensors are taken as stored. A
  // tensor comes from the first shard, in the set's order, whose header lists it; a header that
  // does not parse ends that search with an error, while the scan for optional siblings
  // (".scales", ".biases") passes over it. The first failure ends the load.
  static Result<DecoderLayer> load(const loader::ShardSet& shards, const std::string& prefix,
                                   const MtpLayerConfig& config);
};

}  // namespace tessel::models::qwen3_5_moe
