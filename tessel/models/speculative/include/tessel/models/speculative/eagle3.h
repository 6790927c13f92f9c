#pragma once
// The EAGLE-3 drafter: one attention + MLP layer with a KV cache of its own that predicts the
// verifier's next tokens from a fusion of the verifier's hidden states at a few layers (the
// auxiliary layers) and the verifier's token embeddings. Its head may cover a reduced draft
// vocabulary; a draft-to-target offset table (d2t) maps its ids, and the target ids it can
// produce (the hot vocabulary) let the verifier score only those rows of its output head.
// Mutable while drafting, so one generation uses it at a time (behind a lock).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/speculative/cold_rows.h"
#include "tessel/models/speculative/drafter_loop.h"

namespace tessel::models::speculative {

struct Eagle3Drafter {
  layers::RmsNorm hidden_norm;
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;
  layers::RmsNorm norm;
  std::optional<mlx::Array> hot_ids_array;  // I32 [hot count], present exactly when hot_ids is not empty
  std::optional<kv_quant::KvCache> cache;
  std::vector<int32_t> d2t;       // target id = draft id + d2t[draft id]; empty: the verifier's vocabulary
  std::vector<uint32_t> hot_ids;  // target ids the head reaches, then the missing end-of-sequence ids
  std::vector<uint32_t> aux_layer_ids;
  uint64_t hidden_size = 2048;
  uint64_t num_attention_heads = 16;
  uint64_t num_key_value_heads = 2;
  uint64_t head_dim = 256;
  uint64_t draft_vocab_size = 32000;
  uint64_t vocab_size = 248320;
  uint64_t block_size = 5;
  float rms_norm_eps = 1e-6f;
  float rope_theta = 10000000.0f;
  std::optional<std::vector<layers::RmsNorm>> fcs;               // one per auxiliary layer
  layers::Linear fc = layers::Linear::dense(mlx::Array());       // [hidden, aux * hidden]
  layers::Linear lm_head = layers::Linear::dense(mlx::Array());  // [draft vocab, hidden]
  layers::Linear q_proj = layers::Linear::dense(mlx::Array());
  layers::Linear k_proj = layers::Linear::dense(mlx::Array());
  layers::Linear v_proj = layers::Linear::dense(mlx::Array());
  layers::Linear o_proj = layers::Linear::dense(mlx::Array());
  layers::Mlp mlp;
  mlx::Device device = mlx::Device::Gpu;
  // The verifier's rows outside the hot vocabulary, copied on the first full-vocabulary check.
  std::shared_ptr<ColdRowsSlot> cold_rows = new_cold_rows_slot();

  // An empty cache of max_seq positions for a new generation.
  Result<void> reset_cache(uint32_t max_seq);
  int32_t cache_len() const { return cache ? cache->offset() : 0; }

  // The layer over embeddings e and conditioning states h (both [1, L, hidden]); appends L
  // cache entries.
  Result<mlx::Array> first_layer(const mlx::Array& e, const mlx::Array& h);
  // The layer over the verifier's embeddings of ids and the fused auxiliary states
  // [1, L, aux * hidden].
  Result<mlx::Array> forward_tokens_conditioned(const arch::Architecture& verifier,
                                                std::span<const uint32_t> ids, const mlx::Array& aux);
  // The cache filled from a verified prompt in chunks of 512: the hidden state of the last
  // position [1, 1, hidden] and the seed token it predicts.
  Result<std::pair<mlx::Array, uint32_t>> prefill_from_verifier_hidden(const arch::Architecture& verifier,
                                                                       std::span<const uint32_t> ids,
                                                                       const mlx::Array& aux);
  // The head's greedy token of h [1, 1, hidden] as a verifier vocabulary id.
  Result<uint32_t> greedy_target_token(const mlx::Array& h) const;
  // n - 1 drafts: the seed first when there is one (it needs no layer run), each further token
  // from the layer fed the previous one and conditioned on the previous output.
  Result<std::vector<uint32_t>> draft_block(const arch::Architecture& verifier, uint32_t last_token,
                                            const mlx::Array& hidden, std::optional<uint32_t> seed, size_t n);
  // After a round: the cache cut back to its length before the round, then fed the accepted
  // drafts and the correction conditioned on the round's captured rows; the new hidden state
  // and seed.
  Result<std::pair<mlx::Array, uint32_t>> accept_and_reseed(const arch::Architecture& verifier,
                                                            int32_t pre_round_len,
                                                            std::span<const uint32_t> drafts,
                                                            uint32_t correction, const mlx::Array& aux_rows,
                                                            size_t accepted);
};

// Loads an EAGLE-3 folder against the verifier's hidden size, vocabulary and end-of-sequence
// ids.
Result<Eagle3Drafter> load_eagle3(const std::filesystem::path& dir, uint64_t verifier_hidden,
                                  uint64_t verifier_vocab, std::span<const uint32_t> eos_ids,
                                  mlx::Device device);

// The verifier's tokens of a round under a hot vocabulary: the hot rows' arg-max at every
// position of final_hidden [1, n, hidden] (after the verifier's final norm), mapped to target
// ids, and at the first position where a draft disagrees (the last position when none does) the
// arg-max over the whole vocabulary instead.
Result<std::vector<uint32_t>> hot_row_targets(const arch::Architecture& verifier,
                                              const Eagle3Drafter& drafter, const mlx::Array& final_hidden,
                                              std::span<const uint32_t> drafts, mlx::Device device);

// Gathers the verifier's hot head for the drafter's hot ids (kept by the verifier for every
// later round) ahead of the first round; does nothing without a hot vocabulary or for a
// verifier other than the Qwen3.5 hybrid, which the loop itself refuses.
Result<void> prepare_hot_head(const arch::Architecture& verifier, const Eagle3Drafter& drafter,
                              mlx::Device device);

// Greedy generation with the Qwen3.5 hybrid verifier and an EAGLE-3 drafter. Without a hot
// vocabulary the output equals the verifier's own greedy decoding; with one, only the first
// disagreement of a round is checked over the whole vocabulary, so it may differ.
Result<std::vector<ProbeStep>> eagle3_generate_greedy(const arch::Architecture& verifier,
                                                      Eagle3Drafter& drafter, const DrafterRequest& request,
                                                      mlx::Device device);

}  // namespace tessel::models::speculative
