#pragma once
// Gemma4Text: the Gemma 4 text decoder. Layers alternate sliding-window attention (full head
// rotated on the local base) and full attention (a wider head rotated on part of its dimensions
// through a proportional table); queries, keys and values are RMS-normalised per head and
// attended with scale 1. The trailing layers keep no keys and values of their own and attend
// over those of the last earlier layer of their kind. Each layer has four sandwich norms around
// attention and a GeGLU feed-forward, optionally a routed expert branch beside it, a per-layer
// input injected after it and an output scalar. The tied embedding is the head; the logits are
// softcapped. Forwards answer the logits of the last position only, unless they say otherwise.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma4/config.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/experts.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"

namespace tessel::models::gemma4 {

using layers::Linear;

struct Attention {
  Linear q_proj = Linear::dense(mlx::Array());
  std::optional<Linear> k_proj;  // absent on layers that read another layer's KV
  std::optional<Linear> v_proj;  // under keys = values, a second handle on k_proj
  // Quantized q, k and v of a layer with its own keys and values stacked into one product
  // (layers::stack_quantized_rows); the three are then views of its rows. Decode steps run it.
  std::optional<Linear> qkv;
  Linear o_proj = Linear::dense(mlx::Array());
  layers::RmsNorm q_norm;
  std::optional<layers::RmsNorm> k_norm;
  layers::RmsNorm v_norm;  // no weight: plain normalisation
  std::optional<mlx::Array> proportional_rope_freqs;  // full-attention layers
  int32_t num_heads = 0;
  int32_t num_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t sliding_window = 0;
  int32_t rope_dims = 0;
  float rope_theta = 10000.0f;
  LayerType layer_type = LayerType::SlidingAttention;
};

struct Gemma4Router {
  Linear proj = Linear::dense(mlx::Array());  // hidden -> experts
  mlx::Array scale;                           // [hidden], of the input norm
  mlx::Array per_expert_scale;                // [experts]
  int32_t num_experts = 0;
  int32_t top_k = 0;
  float root_size = 1.0f;  // hidden_size^-0.5, folded into scale
  float eps = 1e-6f;

  // x [N, hidden] -> (indices [N, top_k] I32, weights [N, top_k]).
  Result<std::pair<mlx::Array, mlx::Array>> forward(const mlx::Array& x, mlx::Device device) const;
};

// The expert bank (GeGLU): banks [experts, width, hidden] for gate and up, [experts, hidden,
// width] for down.
using Gemma4Experts = layers::SwitchMlp;

struct Gemma4MoeBlock {
  Gemma4Router router;
  Gemma4Experts experts;
  layers::RmsNorm post_feedforward_layernorm_1;  // on the dense MLP's output
  layers::RmsNorm post_feedforward_layernorm_2;  // on the expert bank's output
  layers::RmsNorm pre_feedforward_layernorm_2;   // before the expert bank
};

struct PerLayerInput {
  Linear per_layer_input_gate = Linear::dense(mlx::Array());  // hidden -> P
  Linear per_layer_projection = Linear::dense(mlx::Array());  // P -> hidden
  layers::RmsNorm post_per_layer_input_norm;

  // The block's contribution [B, L, hidden] for h [B, L, hidden] and the layer's input [1, L, P].
  Result<mlx::Array> forward(const mlx::Array& h, const mlx::Array& per_layer, mlx::Device device) const;
};

// What one layer call reads besides its input.
struct LayerInputs {
  const kv_quant::SharedKv* share = nullptr;       // the source layer's keys and values (sharing layers)
  const kv_quant::KvCache* producer = nullptr;     // the cache that holds that share
  const mlx::Array* per_layer_input = nullptr;     // [1, L, P]
  kv_quant::KvCache* cache = nullptr;              // the layer's own cache
  bool ring = false;                               // the KV source keeps a sliding-window ring
  const mlx::Array* overlay = nullptr;             // [1, 1, L, L] bidirectional image blocks
  // A pass of a few rows over a ring may run row by row as decode steps run (see
  // DecoderLayer::forward); the ring as each row saw it then goes to the layers sharing it.
  bool rows_as_steps = false;
  std::vector<kv_quant::SharedKv>* row_shares_out = nullptr;    // filled by a layer with its own ring
  const std::vector<kv_quant::SharedKv>* row_shares = nullptr;  // read by a sharing layer, one per row
};

struct DecoderLayer {
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;
  layers::RmsNorm pre_feedforward_layernorm;
  layers::RmsNorm post_feedforward_layernorm;
  Attention self_attn;
  layers::Mlp mlp;  // GeGLU
  std::optional<Gemma4MoeBlock> moe_block;
  std::optional<PerLayerInput> per_layer_input;
  std::optional<mlx::Array> layer_scalar;

  // x [B, L, hidden] at `offset` -> the new stream and, for a layer with its own keys and
  // values, the share the later layers of the tail read.
  Result<std::pair<mlx::Array, std::optional<kv_quant::SharedKv>>> forward(const mlx::Array& x, int32_t offset,
                                                                            const LayerInputs& in,
                                                                            mlx::Device device) const;
};

// The keys and values of the last sliding and the last full-attention layer, and the hidden
// states of the last k positions before the final norm, for the assistant drafter.
struct SharedKvCapture {
  mlx::Array sliding_k;  // [1, kv-heads, T, head size]
  mlx::Array sliding_v;
  mlx::Array full_k;
  mlx::Array full_v;
  mlx::Array hidden;  // [1, k, hidden]
  int32_t offset = 0;
};

struct Gemma4Text {
  Gemma4TextConfig config;
  layers::Embedding embed_tokens;  // also the head
  std::optional<layers::Embedding> embed_tokens_per_layer;
  std::optional<Linear> per_layer_model_projection;
  std::optional<layers::RmsNorm> per_layer_projection_norm;
  std::vector<DecoderLayer> layers;
  layers::RmsNorm norm;
  std::vector<size_t> previous_kvs;  // per layer, the layer whose keys and values it attends over
  std::string model_id;               // weights signature; keys the model's prompt-cache snapshots

  // caches: one per layer (empty or null: an uncached pass). Softcapped f32 logits [1, 1, vocab].
  Result<mlx::Array> forward_seq_with_cache(std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>* caches,
                                            mlx::Device device) const;
  // ids: I32 [L].
  Result<mlx::Array> forward_arr(const mlx::Array& ids, int32_t length, std::vector<kv_quant::KvCache>* caches,
                                 mlx::Device device) const;
  // h0: the scaled input embeddings [1, L, hidden] of the ids; with `overlay`, the positions of
  // each image block (between the ids 255999 and 258882) of a prompt at offset 0 see each other.
  Result<mlx::Array> forward_h(const mlx::Array& h0, const mlx::Array& ids, int32_t length,
                               std::vector<kv_quant::KvCache>* caches, bool overlay, mlx::Device device) const;
  // The logits of the last k positions [1, k, vocab].
  Result<mlx::Array> forward_last_k(std::span<const uint32_t> ids, size_t k, std::vector<kv_quant::KvCache>& caches,
                                    mlx::Device device) const;
  // The logits of every position [1, L, vocab] of ids I32 [1, L] or [L], without a cache.
  Result<mlx::Array> forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) const;
  // Final norm, tied head and softcap of hidden states [..., hidden].
  Result<mlx::Array> logits_from_hidden(const mlx::Array& hidden, mlx::Device device) const;
  Result<mlx::Array> apply_final_norm(const mlx::Array& hidden, mlx::Device device) const;
  // The layer loop over one cache per layer, returning what the drafter reads.
  Result<SharedKvCapture> forward_hidden_states_shared_kv(std::span<const uint32_t> ids, size_t k,
                                                          std::vector<kv_quant::KvCache>& caches,
                                                          mlx::Device device) const;

  // One [1, L, P] input per layer, or nothing when the model has no per-layer inputs.
  Result<std::optional<std::vector<mlx::Array>>> compute_per_layer_inputs(const mlx::Array& ids, const mlx::Array& h0,
                                                                          mlx::Device device) const;
  // The scaled embedding [1, L, hidden] of ids I32 [L].
  Result<mlx::Array> embed(const mlx::Array& ids, int32_t length, mlx::Device device) const;
  // The hidden states after the last layer [1, L, hidden], before the final norm; the shares of
  // the layers that produced them when `shares` is given.
  Result<mlx::Array> run_layers(const mlx::Array& h0, const mlx::Array& ids, std::vector<kv_quant::KvCache>* caches,
                                const mlx::Array* overlay,
                                std::vector<std::optional<kv_quant::SharedKv>>* shares, mlx::Device device) const;
};

// The sliding window of each layer, 0 on full-attention layers: the rings its caches keep.
std::vector<int32_t> layer_windows(const Gemma4Text& model);

// The RoPE table of a full-attention head: head_dim / 2 entries, base^(2j / head_dim) for the
// first rotated_dims / 2 pairs and +infinity (not rotated) for the rest.
Result<mlx::Array> build_proportional_rope_freqs(uint64_t head_dim, int64_t rotated_dims, float base);

// The bidirectional image-block overlay [1, 1, L, L] of a prompt's ids, or nothing when it has
// no block. A block runs from the position after an id 255999 to the position before an id
// 258882.
std::optional<mlx::Array> image_block_overlay(const mlx::Array& ids, int32_t length, mlx::Device device);

}  // namespace tessel::models::gemma4
