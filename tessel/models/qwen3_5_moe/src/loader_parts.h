#pragma once
// What the plain and the rotation-quantized loaders build alike: the sizes and load-time
// constants of each mixer, and the layer loop by layer kind.

#include <cstdint>
#include <string>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/load_util/decoder_weights.h"
#include "tessel/models/qwen3_5_moe/config.h"
#include "tessel/models/qwen3_5_moe/model.h"

namespace tessel::models::qwen3_5_moe {

// A gated delta net with its sizes, exp(A_log) as F32 [1, 1, Hv], dt_bias as [1, 1, Hv] and the
// head scales, all evaluated; its linears and weights are left for the loader.
Result<GatedDeltaNet> gated_delta_constants(const Qwen3_5MoeConfig& config, const mlx::Array& a_log,
                                            const mlx::Array& dt_bias);

// An attention block with its sizes, rotary settings and scale; linears and norms left for the
// loader.
AttnBlock attention_constants(const Qwen3_5MoeConfig& config);

// "{prefix}.layers.{i}".
std::string layer_prefix(const std::string& prefix, uint64_t i);

// The attention block at x: its linears by linear(stem) -> Result<Linear>, its q/k norms by
// norm(stem) -> Result<layers::RmsNorm>.
template <class LinearFn, class NormFn>
Result<AttnBlock> load_attention(const Qwen3_5MoeConfig& config, const std::string& x, LinearFn&& linear,
                                 NormFn&& norm) {
  AttnBlock attn = attention_constants(config);
  attn.q_proj = TRY(linear(x + ".q_proj"));
  attn.k_proj = TRY(linear(x + ".k_proj"));
  attn.v_proj = TRY(linear(x + ".v_proj"));
  attn.o_proj = TRY(linear(x + ".o_proj"));
  attn.q_norm = TRY(norm(x + ".q_norm"));
  attn.k_norm = TRY(norm(x + ".k_norm"));
  TRY_VOID(attn.stack_projections());
  return attn;
}

// The expert block at m: the router m.gate, the expert banks m.switch_mlp.{gate,up,down}_proj,
// the shared expert m.shared_expert and its gate m.shared_expert_gate, each by linear(stem).
template <class LinearFn>
Result<SparseMoeBlock> load_sparse_moe(const std::string& m, uint64_t num_experts, uint64_t top_k, bool norm_topk_prob,
                                       LinearFn&& linear) {
  SparseMoeBlock moe;
  moe.gate = TRY(linear(m + ".gate"));
  moe.switch_mlp.gate = TRY(linear(m + ".switch_mlp.gate_proj"));
  moe.switch_mlp.up = TRY(linear(m + ".switch_mlp.up_proj"));
  moe.switch_mlp.down = TRY(linear(m + ".switch_mlp.down_proj"));
  TRY_VOID(layers::stack_gate_up(moe.switch_mlp));
  moe.shared_expert = TRY(load_swiglu(linear, m + ".shared_expert"));
  moe.shared_expert_gate = TRY(linear(m + ".shared_expert_gate"));
  moe.num_experts = static_cast<int32_t>(num_experts);
  moe.top_k = static_cast<int32_t>(top_k);
  moe.norm_topk_prob = norm_topk_prob;
  TRY_VOID(moe.stack_gates());
  return moe;
}

// Layer i at l ("...layers.{i}") by its kind: attention(l + ".self_attn") or
// gated_delta(l + ".linear_attn"), then the MLP by mlp(l + ".mlp") and the two layer norms by
// norm(stem).
template <class AttnFn, class DeltaFn, class MlpFn, class NormFn>
Result<DecoderLayer> load_layer(const Qwen3_5MoeConfig& config, const std::string& l, uint64_t i, AttnFn&& attention,
                                DeltaFn&& gated_delta, MlpFn&& mlp, NormFn&& norm) {
  std::variant<GatedDeltaNet, AttnBlock> mixer;
  if (config.is_full_attention(i)) {
    mixer = TRY(attention(l + ".self_attn"));
  } else {
    mixer = TRY(gated_delta(l + ".linear_attn"));
  }
  MlpBlock block = TRY(mlp(l + ".mlp"));
  layers::RmsNorm in_norm = TRY(norm(l + ".input_layernorm"));
  layers::RmsNorm post_norm = TRY(norm(l + ".post_attention_layernorm"));
  return DecoderLayer{std::move(mixer), std::move(block), std::move(in_norm), std::move(post_norm)};
}

}  // namespace tessel::models::qwen3_5_moe
