#pragma once
// The DFlash block drafter: a small stack of attention layers that proposes a whole block in
// one pass over [anchor, mask x (B - 1)], its attention also reading a context projected from
// the verifier's own hidden states at a few of its layers (the target layers). It borrows the
// verifier's embedding table and output head and keeps no cache: every call recomputes the
// context's keys and values, so it is read-only while drafting and shared by all requests.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/speculative/drafter_loop.h"

namespace tessel::models::speculative {

struct DFlashLayer {
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;
  layers::Linear q_proj = layers::Linear::dense(mlx::Array());
  layers::Linear k_proj = layers::Linear::dense(mlx::Array());
  layers::Linear v_proj = layers::Linear::dense(mlx::Array());
  layers::Linear o_proj = layers::Linear::dense(mlx::Array());
  layers::RmsNorm q_norm;  // per head
  layers::RmsNorm k_norm;
  layers::Mlp mlp;  // SiLU
};

struct DFlashDrafter {
  uint64_t hidden_size = 2048;
  uint64_t num_hidden_layers = 8;
  uint64_t num_attention_heads = 32;
  uint64_t num_key_value_heads = 4;
  uint64_t head_dim = 128;
  uint64_t block_size = 16;
  float rms_norm_eps = 1e-6f;
  float rope_theta = 10000000.0f;
  uint32_t mask_token_id = 0;
  std::vector<uint32_t> target_layer_ids;
  std::optional<float> final_logit_softcapping;
  layers::Linear fc = layers::Linear::dense(mlx::Array());  // [hidden, hidden * targets]
  layers::RmsNorm hidden_norm;
  layers::RmsNorm norm;
  std::vector<DFlashLayer> layers;
  std::optional<mlx::Array> yarn_freqs;  // present when YaRN is active
  float mscale = 1.0f;
  mlx::Device device = mlx::Device::Gpu;

  // The context [1, L, hidden] of captured target-layer states [1, L, hidden * targets].
  Result<mlx::Array> project_condition(const mlx::Array& captured) const;
  // B - 1 drafted tokens after the anchor, B >= 2.
  Result<std::vector<uint32_t>> draft_block(const arch::Architecture& verifier, uint32_t anchor,
                                            const mlx::Array& context, size_t block) const;
  // x [1, heads, T, head_dim] rotated for positions offset .. offset + T - 1.
  Result<mlx::Array> apply_rope(const mlx::Array& x, int32_t offset) const;
};

// Loads a DFlash folder against a verifier of the given hidden size.
Result<std::shared_ptr<const DFlashDrafter>> load_dflash(const std::filesystem::path& dir,
                                                         uint64_t verifier_hidden, mlx::Device device);

// Greedy generation with the Qwen3.5 hybrid verifier and a DFlash drafter: each round drafts a
// block of adaptive size, one verifier pass checks it and captures the target layers, and the
// drafter's context grows by the committed positions. The output equals the verifier's own
// greedy decoding.
Result<std::vector<ProbeStep>> dflash_generate_greedy(const arch::Architecture& verifier,
                                                      const DFlashDrafter& drafter,
                                                      const DrafterRequest& request, mlx::Device device);

}  // namespace tessel::models::speculative
