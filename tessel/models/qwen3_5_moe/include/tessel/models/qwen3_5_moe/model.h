#pragma once
// Qwen3_5MoeText: the Qwen3.5 hybrid decoder. Most layers mix tokens with a gated delta net (a
// causal depthwise convolution, then the gated-delta recurrence over a per-head state); every
// full_attention_interval-th layer attends over its KV cache with a sigmoid output gate. Each
// mixer is followed by a sparse expert block with a gated shared expert, or by a dense SwiGLU
// MLP. The model keeps no per-request state: every forward takes the caller's per-layer caches,
// one KvCache and one LinearAttnCache per layer, each used only by the layers of its kind.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/experts.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/qwen3_5_moe/config.h"

namespace tessel::models::qwen3_5_moe {

// The family's linear layer: dense, quantized or rotation-quantized (Paro); an expert bank is a
// dense or quantized one stacked over the experts.
using Linear = layers::Linear;

// The linear-attention mixer.
struct GatedDeltaNet {
  Linear in_proj_qkv = Linear::dense(mlx::Array());  // -> conv_dim = 2 * key_dim + value_dim
  Linear in_proj_z = Linear::dense(mlx::Array());    // -> value_dim
  Linear in_proj_b = Linear::dense(mlx::Array());    // -> Hv
  Linear in_proj_a = Linear::dense(mlx::Array());    // -> Hv
  Linear out_proj = Linear::dense(mlx::Array());     // value_dim ->
  // The four input projections stacked into one product when they share a format (see
  // layers::stack_rows): a decode step then runs one job instead of four.
  std::optional<Linear> in_proj_stacked;
  mlx::Array conv1d_weight;  // [conv_dim, K, 1], the grouped convolution's layout
  mlx::Array norm_weight;    // [Dv]
  mlx::Array a_exp;          // exp(A_log), F32 [1, 1, Hv]
  mlx::Array dt_bias;        // [1, 1, Hv]
  mlx::Array q_scale;        // Bf16 scalar 1 / Dk
  mlx::Array k_scale;        // Bf16 scalar 1 / sqrt(Dk)
  int32_t num_k_heads = 0;   // Hk
  int32_t num_v_heads = 0;   // Hv
  int32_t head_k_dim = 0;    // Dk
  int32_t head_v_dim = 0;    // Dv
  int32_t key_dim = 0;       // Hk * Dk
  int32_t value_dim = 0;     // Hv * Dv
  float eps = 1e-6f;

  // h [B, L, hidden] -> [B, L, hidden]. With a cache the layer starts from its states and
  // replaces them; without one it starts from zeros and keeps nothing.
  Result<mlx::Array> forward(const mlx::Array& h, kv_quant::LinearAttnCache* cache, mlx::Device device) const;
  // Stacks the input projections into in_proj_stacked when they can share one product.
  Result<void> stack_projections();
};

// The full-attention mixer: q_proj yields each head's query and output gate side by side.
struct AttnBlock {
  Linear q_proj = Linear::dense(mlx::Array());  // -> heads * 2 * head_dim
  Linear k_proj = Linear::dense(mlx::Array());
  Linear v_proj = Linear::dense(mlx::Array());
  Linear o_proj = Linear::dense(mlx::Array());
  // q, k and v stacked into one product when they share a format (see layers::stack_rows).
  std::optional<Linear> qkv_stacked;
  layers::RmsNorm q_norm;
  layers::RmsNorm k_norm;
  int32_t num_attention_heads = 0;
  int32_t num_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t rope_dims = 0;  // leading dimensions of a head that rotate
  float scale = 1.0f;
  float rope_base = 1e7f;

  // h [B, L, hidden] at `offset` -> [B, L, hidden]; mask: the caller's chunk mask, used only
  // for a chunk of several tokens after cached ones.
  Result<mlx::Array> forward(const mlx::Array& h, int32_t offset, kv_quant::KvCache* cache, const mlx::Array* mask,
                             mlx::Device device) const;
  // Stacks q, k and v into qkv_stacked when they can share one product.
  Result<void> stack_projections();
};

// The routed experts with a shared expert behind a sigmoid gate.
struct SparseMoeBlock {
  Linear gate = Linear::dense(mlx::Array());  // router: hidden -> experts
  layers::SwitchMlp switch_mlp;
  layers::Mlp shared_expert;
  Linear shared_expert_gate = Linear::dense(mlx::Array());  // hidden -> 1
  // The router and the shared expert's gate stacked into one product (experts + 1 outputs).
  std::optional<Linear> gates_stacked;
  int32_t num_experts = 0;
  int32_t top_k = 1;
  bool norm_topk_prob = true;

  // x [B, L, hidden] -> [B, L, hidden].
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
  // Stacks the router and the shared expert's gate into gates_stacked when they can share one
  // product.
  Result<void> stack_gates();
};

// A layer's MLP: the expert block, or one dense SwiGLU MLP.
using MlpBlock = std::variant<SparseMoeBlock, layers::Mlp>;

struct DecoderLayer {
  std::variant<GatedDeltaNet, AttnBlock> mixer;
  MlpBlock mlp;
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;

  // x [B, L, hidden] -> [B, L, hidden]. An attention layer reads offset, cache and mask; a
  // gated-delta layer reads only its linear-attention cache.
  Result<mlx::Array> forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache,
                             kv_quant::LinearAttnCache* lin_cache, const mlx::Array* mask, mlx::Device device) const;
};

// What a verify-capture forward keeps of the last k positions: the logits, and the outputs of
// the requested layers (the residual stream after each, before the final norm) side by side in
// the order the layers were requested: [1, k, layers * hidden].
struct VerifyCapture {
  mlx::Array logits;  // [1, k, vocab]
  mlx::Array captured;
};

// The same for a caller that applies its own head: the final-normed states in place of logits.
struct HotVerifyCapture {
  mlx::Array captured;      // [1, k, layers * hidden]
  mlx::Array final_hidden;  // [1, k, hidden]
};

// A prompt-length capture: the requested layers' outputs at every prompt position, and the
// logits of the last position.
struct ChunkedCapture {
  mlx::Array logits;    // [1, 1, vocab]
  mlx::Array captured;  // [1, L, layers * hidden]
};

// The output head cut to a list of vocabulary ids: its rows at those ids, in their order, in the
// head's own format. Remembers the ids, so that a call with another list is refused rather than
// answered with scores of the wrong ids.
struct CachedHotHead {
  Linear head = Linear::dense(mlx::Array());
  std::vector<uint32_t> ids;
};

// Filled once per model by the first hot-head call; the model may move, the slot stays put.
struct HotHeadSlot {
  std::mutex mutex;
  std::optional<CachedHotHead> head;
};

struct Qwen3_5MoeText {
  Qwen3_5MoeConfig config;
  layers::Embedding embed_tokens;
  std::vector<DecoderLayer> layers;
  std::optional<Linear> lm_head;  // absent: the embedding is the head
  layers::RmsNorm final_norm;
  std::string model_id;  // weights signature
  std::shared_ptr<HotHeadSlot> cached_hot_head = std::make_shared<HotHeadSlot>();

  // ids: I32 [L]; caches: one per layer each, or null. The logits of the last position
  // [1, 1, vocab]. The offset is the token count of the first full-attention layer's cache.
  Result<mlx::Array> forward_arr(const mlx::Array& ids, int32_t length, std::vector<kv_quant::KvCache>* caches,
                                 std::vector<kv_quant::LinearAttnCache>* lin_caches, mlx::Device device) const;
  Result<mlx::Array> forward_seq_with_cache(std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>* caches,
                                            std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                            mlx::Device device) const;
  // The logits of the last k positions [1, k, vocab], 1 <= k <= ids.size().
  Result<mlx::Array> forward_arr_last_k(std::span<const uint32_t> ids, size_t k, std::vector<kv_quant::KvCache>& caches,
                                        std::vector<kv_quant::LinearAttnCache>* lin_caches, mlx::Device device) const;
  // The raw token embeddings [1, L, hidden] (no scaling, no norm).
  Result<mlx::Array> embed_token_ids(std::span<const uint32_t> ids, mlx::Device device) const;
  // The output head of hidden states [..., hidden] that already went through the final norm.
  Result<mlx::Array> logits_from_hidden(const mlx::Array& hidden, mlx::Device device) const;
  // The final norm of hidden states [..., hidden].
  Result<mlx::Array> apply_final_norm(const mlx::Array& hidden, mlx::Device device) const;

  // The decoder layers over the embedded tokens h [1, L, hidden] and the final norm: the normed
  // hidden states of every position.
  Result<mlx::Array> run_layers(mlx::Array h, std::vector<kv_quant::KvCache>* caches,
                                std::vector<kv_quant::LinearAttnCache>* lin_caches, mlx::Device device) const;
  // The layer loop alone: every layer at the offset of the caches, `after_layer(i, h)` shown
  // each layer's output (it may fail the loop). The last layer's output, before the final norm.
  using LayerObserver = std::function<Result<void>(size_t layer, const mlx::Array& h)>;
  Result<mlx::Array> run_layer_loop(mlx::Array h, std::vector<kv_quant::KvCache>* caches,
                                    std::vector<kv_quant::LinearAttnCache>* lin_caches, mlx::Device device,
                                    const LayerObserver& after_layer = {}) const;

  // A forward over a short run of ids (a draft being verified) keeping the last k positions'
  // logits and the outputs of the layers in capture_layer_ids (an id may repeat). k must lie
  // in [1, ids.size()] and the list must not be empty, checked before any layer runs; an id
  // that names no layer fails after the pass, when the caches have already advanced.
  Result<VerifyCapture> forward_verify_capture(std::span<const uint32_t> ids, size_t k,
                                               std::span<const uint32_t> capture_layer_ids,
                                               std::vector<kv_quant::KvCache>& kv_caches,
                                               std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                               mlx::Device device) const;
  // The same keeping the final-normed states of the last k positions instead of logits.
  Result<HotVerifyCapture> forward_verify_capture_hot(std::span<const uint32_t> ids, size_t k,
                                                      std::span<const uint32_t> capture_layer_ids,
                                                      std::vector<kv_quant::KvCache>& kv_caches,
                                                      std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                      mlx::Device device) const;
  // A prompt in chunks of 1024 ids, each chunk's captured rows evaluated before the next runs.
  Result<ChunkedCapture> forward_verify_capture_chunked(std::span<const uint32_t> ids,
                                                        std::span<const uint32_t> capture_layer_ids,
                                                        std::vector<kv_quant::KvCache>& kv_caches,
                                                        std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                        mlx::Device device) const;
  // Logits [..., hot ids] of final-normed states [..., hidden]: column j scores vocabulary id
  // hot_ids[j] (U32 or I32). The head is cut to the ids of the first call and kept; a later
  // call with other ids is refused.
  Result<mlx::Array> hot_logits_from_final_hidden(const mlx::Array& hidden, const mlx::Array& hot_ids,
                                                  mlx::Device device) const;
};

}  // namespace tessel::models::qwen3_5_moe
