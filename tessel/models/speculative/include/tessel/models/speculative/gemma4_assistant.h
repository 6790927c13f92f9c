#pragma once
// The Gemma 4 assistant: a small drafter in a folder of its own whose layers project only
// queries and attend over the keys and values the Gemma 4 verifier computed in its two
// KV-sharing source layers (one sliding, one full). It reads the verifier's last hidden state and
// embedding table, writes no cache, and picks each draft greedily from the best token clusters
// (the centroid head) or from the whole vocabulary (the tied head).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/speculative/dispatcher.h"

namespace tessel::models::speculative {

struct DraftLayer {
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;
  layers::RmsNorm pre_feedforward_layernorm;
  layers::RmsNorm post_feedforward_layernorm;
  layers::RmsNorm q_norm;  // per head
  std::optional<mlx::Array> layer_scalar;
  std::shared_ptr<const mlx::Array> rope_freqs;  // full-attention layers only
  layers::Mlp mlp;                               // tanh-GELU
  layers::Linear q_proj = layers::Linear::dense(mlx::Array());
  layers::Linear o_proj = layers::Linear::dense(mlx::Array());
  uint32_t head_dim = 0;
  bool is_full_attention = false;
};

struct Gemma4AssistantDrafter {
  layers::RmsNorm final_norm;
  std::optional<mlx::Array> token_ordering;  // I32 [num_centroids * tokens_per_centroid], with the centroid head
  layers::Embedding embed_tokens = layers::Embedding::dense(mlx::Array());  // the tied head
  std::vector<DraftLayer> layers;
  layers::Linear pre_projection = layers::Linear::dense(mlx::Array());   // 2 * backbone -> hidden
  layers::Linear post_projection = layers::Linear::dense(mlx::Array());  // hidden -> backbone
  std::optional<layers::Linear> centroids;                               // hidden -> num_centroids
  uint64_t hidden_size = 0;
  uint64_t backbone_hidden_size = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_centroids = 0;
  uint64_t centroid_intermediate_top_k = 0;
  uint64_t tokens_per_centroid = 0;
  uint32_t sliding_window = 0;
  float sliding_rope_theta = 10000.0f;
  mlx::Device device = mlx::Device::Gpu;

  // Drafts max(n - 1, 1) tokens after last_token from the verifier's final-normed hidden state
  // [1, 1, H_v] of the position before it and the verifier's shared keys and values
  // [1, kv_heads, L, head size]; every draft query sits at position kv_offset.
  Result<std::vector<uint32_t>> draft_n(const arch::Architecture& verifier, uint32_t last_token,
                                        const mlx::Array& hidden, const mlx::Array& sliding_k,
                                        const mlx::Array& sliding_v, const mlx::Array& full_k,
                                        const mlx::Array& full_v, int32_t kv_offset, size_t n) const;
  // The dense embedding table [vocab, hidden].
  Result<const mlx::Array*> embed_tokens_weight() const;
  // The vocabulary arg-max of y [1, 1, hidden] under the tied head.
  Result<uint32_t> plain_argmax(const mlx::Array& y) const;
  // The arg-max over the candidates of the top clusters.
  Result<uint32_t> masked_argmax(const mlx::Array& y) const;
};

// Loads the assistant folder against a verifier of the given hidden size.
Result<std::shared_ptr<const Gemma4AssistantDrafter>> load_assistant(const std::filesystem::path& dir,
                                                                     uint64_t verifier_hidden, mlx::Device device);

// Whether a draft folder's config.json names the Gemma 4 assistant (by model type or
// architecture).
bool is_gemma4_assistant(std::string_view arch, std::string_view model_type);

// The additive sliding mask over L keys for queries at kv_offset and window W, one value per
// key (-1e30 outside the window, 0 inside); nothing when every key lies inside.
std::optional<std::vector<float>> assistant_sliding_mask(int32_t length, int32_t window, int32_t kv_offset);

// An index array read back as 32-bit integers (trailing bytes short of four ignored).
Result<std::vector<int32_t>> bytes_to_i32(const mlx::Array& array);
// K and V cut to their first len positions along axis 2 (unchanged handles when len covers them).
Result<std::pair<mlx::Array, mlx::Array>> slice_kv_len(const mlx::Array& k, const mlx::Array& v, int32_t len,
                                                        mlx::Device device);

// Greedy generation with a Gemma 4 verifier and the assistant: the prompt through the Gemma 4
// prompt cache, then rounds of block_size - 1 drafts checked in one verifier pass.
struct AssistantRequest {
  SpecRequest base;  // k unused
  size_t block_size = 5;
  uint64_t prompt_cache_slots = 4;
};
Result<std::vector<ProbeStep>> mtp_assistant_generate_greedy(const arch::Architecture& verifier,
                                                             const Gemma4AssistantDrafter& drafter,
                                                             const AssistantRequest& request, mlx::Device device);

}  // namespace tessel::models::speculative
