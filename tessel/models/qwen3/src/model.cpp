#include "tessel/models/qwen3/model.h"

#include "common/log.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/qwen3/kernels.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen3 {
namespace ops = mlx::ops;

namespace {

const layers::QuantizedMatrix* quantized(const Linear& l) { return std::get_if<layers::QuantizedMatrix>(&l.kind); }

// Inputs of up to this many rows (decode and verification steps) take the stacked dense q, k
// and v product, whose outputs come out exactly as from the three products. Longer inputs keep
// the three: their tiled matrix products may round a stacked output differently.
constexpr int64_t kStackedMaxRows = 32;

int64_t rows_of(const mlx::Array& x) {
  const auto shape = x.shape();
  int64_t rows = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
  return rows;
}

}  // namespace

Result<std::optional<FusedQkvProjection>> FusedQkvProjection::try_from_separate(const Linear& q, const Linear& k,
                                                                              const Linear& v) {
  const auto* mq = quantized(q);
  const auto* mk = quantized(k);
  const auto* mv = quantized(v);
  if (mq == nullptr || mk == nullptr || mv == nullptr) return std::optional<FusedQkvProjection>();
  const bool qb = mq->biases.has_value();
  if (mk->biases.has_value() != qb || mv->biases.has_value() != qb) return std::optional<FusedQkvProjection>();
  // One product decodes all three with q's parameters, so they must agree.
  for (const auto* m : {mk, mv}) {
    if (m->mode != mq->mode || m->group_size != mq->group_size || m->bits != mq->bits) {
      return std::optional<FusedQkvProjection>();
    }
  }
  const auto cpu = mlx::Device::Cpu;
  FusedQkvProjection fused;
  fused.matrix.mode = mq->mode;
  fused.matrix.group_size = mq->group_size;
  fused.matrix.bits = mq->bits;
  fused.matrix.weight = TRY(ops::arith::concatenate({&mq->weight, &mk->weight, &mv->weight}, 0, cpu));
  fused.matrix.scales = TRY(ops::arith::concatenate({&mq->scales, &mk->scales, &mv->scales}, 0, cpu));
  if (qb) fused.matrix.biases = TRY(ops::arith::concatenate({&*mq->biases, &*mk->biases, &*mv->biases}, 0, cpu));
  fused.q_out = mq->weight.shape().at(0);
  fused.k_out = mk->weight.shape().at(0);
  return std::optional<FusedQkvProjection>(std::move(fused));
}

Result<std::vector<mlx::Array>> Attention::project_qkv(const mlx::Array& x, mlx::Device device) const {
  std::vector<mlx::Array> out;
  std::optional<mlx::Array> qkv;
  int32_t q_out = 0, k_out = 0;
  if (fused) {
    qkv = TRY(fused->matrix.matmul_transposed(x, device));
    q_out = fused->q_out;
    k_out = fused->k_out;
  } else if (qkv_dense && rows_of(x) <= kStackedMaxRows) {
    qkv = TRY(qkv_dense->forward(x, device));
    q_out = std::get<Linear::Dense>(q_proj.kind).weight.shape()[0];
    k_out = std::get<Linear::Dense>(k_proj.kind).weight.shape()[0];
  } else {
    out.push_back(TRY(q_proj.forward(x, device)));
    out.push_back(TRY(k_proj.forward(x, device)));
    out.push_back(TRY(v_proj.forward(x, device)));
    return out;
  }
  auto shape = qkv->shape();
  const int32_t total = shape.back();
  const int32_t cuts[4] = {0, q_out, q_out + k_out, total};
  for (int part = 0; part < 3; ++part) {
    std::vector<int32_t> start(shape.size(), 0), stop = shape, strides(shape.size(), 1);
    start.back() = cuts[part];
    stop.back() = cuts[part + 1];
    out.push_back(TRY(qkv->slice(start, stop, strides, device)));
  }
  return out;
}

Result<mlx::Array> DecoderLayer::forward(const mlx::Array& h, int32_t offset, kv_quant::KvCache* cache,
                                         mlx::Device device) const {
  const auto shape = h.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  const Attention& a = self_attn;
  mlx::Array x = TRY(input_layernorm.forward(h, device));
  auto qkv = TRY(a.project_qkv(x, device));
  mlx::Array q = TRY(qkv[0].reshape({b, l, a.num_attention_heads, a.head_dim}, device));
  mlx::Array k = TRY(qkv[1].reshape({b, l, a.num_key_value_heads, a.head_dim}, device));
  mlx::Array v = TRY(qkv[2].reshape({b, l, a.num_key_value_heads, a.head_dim}, device));
  {
    auto normed = TRY(layers::qk_norm_fused(q, k, *a.q_norm.weight, *a.k_norm.weight, a.q_norm.eps, device));
    q = std::move(normed.first);
    k = std::move(normed.second);
  }
  q = TRY(q.transpose({0, 2, 1, 3}, device));
  k = TRY(k.transpose({0, 2, 1, 3}, device));
  v = TRY(v.transpose({0, 2, 1, 3}, device));
  if (a.yarn_freqs) {
    if (a.yarn_mscale) {
      q = TRY(ops::arith::multiply(q, *a.yarn_mscale, device));
      k = TRY(ops::arith::multiply(k, *a.yarn_mscale, device));
    }
    q = TRY(mlx::fast_ops::rope_with_freqs(q, a.head_dim, offset, *a.yarn_freqs, device));
    k = TRY(mlx::fast_ops::rope_with_freqs(k, a.head_dim, offset, *a.yarn_freqs, device));
  } else {
    q = TRY(mlx::fast_ops::rope(q, a.head_dim, offset, a.rope_theta, device));
    k = TRY(mlx::fast_ops::rope(k, a.head_dim, offset, a.rope_theta, device));
  }
  mlx::Array o = TRY(attend_and_project(a, q, k, v, offset, b, l, cache, device));
  mlx::Array h2 = TRY(ops::arith::add(h, o, device));
  mlx::Array m = TRY(post_attention_layernorm.forward(h2, device));
  auto [gate, up] = TRY(mlp.gate_and_up(m, device));
  mlx::Array act = TRY(swiglu(gate, up, device));
  mlx::Array mlp_out = TRY(mlp.down.forward(act, device));
  return ops::arith::add(h2, mlp_out, device);
}

Result<mlx::Array> Qwen3Text::forward_arr(const mlx::Array& ids, int32_t length,
                                          std::vector<kv_quant::KvCache>* caches, mlx::Device device) const {
  return decoder_stack_forward(*this, "qwen3", "tessel_models::qwen3", ids, length, caches, device);
}

Result<mlx::Array> Qwen3Text::forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) const {
  int32_t length = 1;
  for (int32_t d : ids.shape()) length *= d;
  mlx::Array flat = TRY(ids.reshape({length}, device));
  return decoder_stack_forward(*this, "qwen3 forward_seq_logits_all", "tessel_models::qwen3", flat, length, nullptr,
                               device, LogitRows::All);
}

Result<mlx::Array> Qwen3Text::forward_seq_with_cache(std::span<const uint32_t> ids,
                                                     std::vector<kv_quant::KvCache>* caches,
                                                     mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  return forward_arr(arr, static_cast<int32_t>(ids.size()), caches, device);
}

}  // namespace tessel::models::qwen3
