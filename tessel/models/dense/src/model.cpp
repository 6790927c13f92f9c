/*
 * Runs the forward pass of the dense decoder. The DenseText entry points bring token ids into an
 * array and hand it to decoder_stack_forward, choosing which rows get logits.
 * DecoderLayer::forward_chained computes one layer, and Attention::project_heads supplies its
 * queries, keys and values from either the stacked projection or the three separate ones. The
 * methods are const; what carries over from one call to the next sits in the caches the caller
 * passes.
 */
#include "common/log.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/dense/model.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::dense {
namespace ops = mlx::ops;

namespace {

constexpr const char* kTarget = "tessel_models::dense::model";

// Inputs of up to this many rows (decode and verification steps) take the product of a stacked
// dense q, k and v weight, whose small-row kernel gives every column the bits of the three
// products. Longer inputs run the three products side by side as one job (stacked_linear): a
// plain product of the stacked weight might be tiled, and so rounded, differently.
constexpr int64_t kStackedMaxRows = 32;

// Multiplies every dimension but the last: an input of shape [2, 20, 64] has 40 rows, which is
// above kStackedMaxRows although each sequence has only 20 positions.
int64_t rows_of(const mlx::Array& x) {
  const auto shape = x.shape();
  int64_t rows = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
  return rows;
}

// std::get throws for any other kind, so this may be called only on dense projections.
// project_heads tests the kind of the stacked projection first and relies on its three sources
// sharing it.
const mlx::Array& dense_weight(const Linear& l) { return std::get<Linear::Dense>(l.kind).weight; }

// Projection plus optional bias, as [B, heads, L, D].
Result<mlx::Array> project_heads_of(const Linear& proj, const std::optional<mlx::Array>& bias, const mlx::Array& h,
                                    int32_t b, int32_t l, int32_t heads, int32_t d, mlx::Device device) {
  mlx::Array y = TRY(proj.forward(h, device));
  if (bias) y = TRY(ops::arith::add(y, *bias, device));
  return heads_first(y, b, l, heads, d, device);
}

}  // namespace

Result<std::array<mlx::Array, 3>> Attention::project_heads(const mlx::Array& x, int32_t b, int32_t l,
                                                           mlx::Device device) const {
  // The loader leaves qkv empty when the projections or their biases could not be joined. Keys and
  // values use num_key_value_heads, which may differ from the query head count.
  if (!qkv) {
    return std::array<mlx::Array, 3>{
        TRY(project_heads_of(q_proj, q_bias, x, b, l, num_attention_heads, head_dim, device)),
        TRY(project_heads_of(k_proj, k_bias, x, b, l, num_key_value_heads, head_dim, device)),
        TRY(project_heads_of(v_proj, v_bias, x, b, l, num_key_value_heads, head_dim, device))};
  }
  // At 32 rows a dense stack still takes the single product; at 33 it switches to stacked_linear
  // over the three original weights, which is why they must be kept beside the stack. A quantized
  // stack uses its own forward at any length.
  mlx::Array y = std::holds_alternative<Linear::Dense>(qkv->kind) && rows_of(x) > kStackedMaxRows
                     ? TRY(ops::matmul::stacked_linear(
                           x, {&dense_weight(q_proj), &dense_weight(k_proj), &dense_weight(v_proj)}, device))
                     : TRY(qkv->forward(x, device));
  // Only the joined bias is added on this path. It is empty when the stored biases are all zero,
  // so q_bias being set does not mean that something is left to add.
  if (qkv_bias) y = TRY(ops::arith::add(y, *qkv_bias, device));
  auto parts = TRY(layers::split_stacked_heads(y, b, l, num_attention_heads, num_key_value_heads, head_dim, device));
  // The transposes bring the split parts to the same [B, heads, L, D] layout the separate path
  // returns.
  return std::array<mlx::Array, 3>{TRY(parts[0].transpose(swap_heads_and_positions(), device)),
                                   TRY(parts[1].transpose(swap_heads_and_positions(), device)),
                                   TRY(parts[2].transpose(swap_heads_and_positions(), device))};
}

Result<mlx::Array> DecoderLayer::forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache,
                                         mlx::Device device) const {
  // With both norm pointers null, the layer normalizes its own input and returns no normalized
  // output, so only h is worth keeping.
  LayerOutput out = TRY(forward_chained(x, nullptr, nullptr, offset, cache, device));
  return std::move(out.h);
}

Result<LayerOutput> DecoderLayer::forward_chained(const mlx::Array& x, const mlx::Array* normed,
                                                  const layers::RmsNorm* next_norm, int32_t offset,
                                                  kv_quant::KvCache* cache, mlx::Device device) const {
  const auto shape = x.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  const Attention& a = self_attn;
  std::optional<mlx::Array> own_norm;
  // A caller that already holds the normalized input passes it in, and input_layernorm is skipped.
  // Otherwise own_norm owns the array that h refers to, so it has to live as long as h.
  if (normed == nullptr) own_norm = TRY(input_layernorm.forward(x, device));
  const mlx::Array& h = normed != nullptr ? *normed : *own_norm;
  auto [q, k, v] = TRY(a.project_heads(h, b, l, device));
  // offset is the position of the first token of x, so a step that continues a cached sequence
  // must pass the count of earlier positions. Values are not rotated.
  if (a.rope) {
    q = TRY(mlx::fast_ops::rope(q, a.head_dim, offset, a.rope_theta, device));
    k = TRY(mlx::fast_ops::rope(k, a.head_dim, offset, a.rope_theta, device));
  }
  mlx::Array o = TRY(attend_and_project(a, q, k, v, offset, b, l, cache, device));
  // One call yields both the sum of x and the attention output (h2) and its normalized form (m).
  // The MLP reads m, while its output is added to the unnormalized h2.
  auto [h2, m] = TRY(post_attention_layernorm.forward_residual(x, o, device));
  mlx::Array mlp_out = TRY(mlp.forward(m, device));
  if (next_norm == nullptr) return LayerOutput{TRY(ops::arith::add(h2, mlp_out, device)), std::nullopt};
  // The final addition is joined with the following norm. The second result is meant as the normed
  // argument of the layer that owns next_norm; passing it to another layer would apply the wrong
  // norm.
  auto [out, out_normed] = TRY(next_norm->forward_residual(h2, mlp_out, device));
  return LayerOutput{std::move(out), std::move(out_normed)};
}

Result<mlx::Array> DenseText::forward_arr(const mlx::Array& ids, int32_t length,
                                          std::vector<kv_quant::KvCache>* caches, mlx::Device device) const {
  // Evaluating the ids first returns a failure in computing them before the decoder starts.
  TRY_VOID(ids.eval());
  return decoder_stack_forward(*this, std::string(config.word()), kTarget, ids, length, caches, device);
}

Result<mlx::Array> DenseText::forward_seq_with_cache(std::span<const uint32_t> ids,
                                                     std::vector<kv_quant::KvCache>* caches,
                                                     mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  return forward_arr(arr, static_cast<int32_t>(ids.size()), caches, device);
}

Result<mlx::Array> DenseText::forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) const {
  int32_t length = 1;
  // Every dimension is multiplied in, so ids of shape [2, 3] run as a single sequence of 6 tokens
  // and not as a batch of two. No cache is passed, so the sequence starts afresh.
  for (int32_t d : ids.shape()) length *= d;
  mlx::Array flat = TRY(ids.reshape({length}, device));
  return decoder_stack_forward(*this, std::string(config.word()) + " forward_seq_logits_all", kTarget, flat, length,
                               nullptr, device, LogitRows::All);
}

// The caches come by reference and so are required here, while the other entry points accept null.
// Logits are requested for the last k rows only.
Result<mlx::Array> DenseText::forward_last_k(std::span<const uint32_t> ids, size_t k,
                                         std::vector<kv_quant::KvCache>& caches, mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  return decoder_stack_forward(*this, std::string(config.word()) + " forward_last_k", kTarget, arr,
                               static_cast<int32_t>(ids.size()), &caches, device, LogitRows::LastK,
                               static_cast<int32_t>(k));
}

}  // namespace tessel::models::dense
