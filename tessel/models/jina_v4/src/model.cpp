// The text tower's forward: both entries share the decoder layer and differ only in where the
// hidden states start and how queries and keys are rotated.

#include "tessel/models/jina_v4/model.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "support.h"

namespace tessel::models::jina_v4 {
namespace {

namespace ops = mlx::ops;
using mlx::Array;
using mlx::Device;

// Queries, keys or values [B, L, heads * D] as [B, heads, L, D].
Result<Array> heads_first(const Array& y, int32_t b, int32_t l, int32_t heads, int32_t d, Device device) {
  const Array split = TRY(y.reshape({b, l, heads, d}, device));
  return split.transpose({0, 2, 1, 3}, device);
}

// Columns [begin, begin + width) of the last axis of y, as a view.
Result<Array> last_axis_columns(const Array& y, int32_t begin, int32_t width, Device device) {
  std::vector<int32_t> start(y.ndim(), 0), stop = y.shape(), strides(y.ndim(), 1);
  start.back() = begin;
  stop.back() = begin + width;
  return y.slice(start, stop, strides, device);
}

// The group's forwards through the fused weights: the first factors' product t = x A^T of the
// whole group, then one product of [x | t] with every fused weight, then the biases. The fused
// weights' slots follow the order of the group (see the task switch).
Result<std::vector<Array>> project_fused(std::initializer_list<const Linear*> group, const Array& x, Device device) {
  std::vector<const Array*> firsts, fused;
  for (const Linear* l : group) {
    firsts.push_back(&l->lora->a);
    fused.push_back(&*l->fused);
  }
  Array t = TRY(ops::matmul::stacked_linear(x, firsts, device));
  if (t.dtype() != x.dtype()) t = TRY(t.astype(x.dtype(), device));
  const Array wide = TRY(ops::arith::concatenate({&x, &t}, static_cast<int32_t>(x.ndim()) - 1, device));
  const Array all = TRY(ops::matmul::stacked_linear(wide, fused, device));
  std::vector<Array> out;
  int32_t column = 0;
  for (const Linear* l : group) {
    const int32_t width = l->weight.shape()[0];
    Array y = TRY(last_axis_columns(all, column, width, device));
    column += width;
    if (l->bias) y = TRY(ops::arith::add(y, *l->bias, device));
    out.push_back(std::move(y));
  }
  return out;
}

// The layers' forwards of one input. With every layer's fused weight built, one product gives
// dense products and deltas; otherwise each comes out exactly as Linear::forward gives it: the
// dense products and the adapters' first factors run side by side as one job over x (packed
// once), then each layer adds its bias and its delta.
Result<std::vector<Array>> project_group(std::initializer_list<const Linear*> group, const Array& x, Device device) {
  if (std::all_of(group.begin(), group.end(), [](const Linear* l) { return l->lora && l->fused; })) {
    return project_fused(group, x, device);
  }
  std::vector<const Array*> weights;
  for (const Linear* l : group) weights.push_back(&l->weight);
  for (const Linear* l : group) {
    if (l->lora) weights.push_back(&l->lora->a);
  }
  const Array all = TRY(ops::matmul::stacked_linear(x, weights, device));
  auto columns = [&](int32_t begin, int32_t width) { return last_axis_columns(all, begin, width, device); };
  std::vector<Array> out;
  int32_t column = 0;
  for (const Linear* l : group) {
    const int32_t width = l->weight.shape()[0];
    out.push_back(TRY(columns(column, width)));
    column += width;
  }
  size_t i = 0;
  for (const Linear* l : group) {
    Array& y = out[i++];
    if (l->bias) y = TRY(ops::arith::add(y, *l->bias, device));
    if (!l->lora) continue;
    const int32_t rank = l->lora->a.shape()[0];
    const Array t = TRY(columns(column, rank));
    column += rank;
    y = TRY(ops::arith::add(y, TRY(l->lora_delta(t, device)), device));
  }
  return out;
}

// Rotates queries and keys: plain positions from 0, or the M-RoPE tables of the prompt.
struct Rotary {
  const Array* cos = nullptr;  // [1, 1, L, D]; null: plain positions
  const Array* sin = nullptr;
};

Result<Array> rotate(const Array& x, const Attention& a, const Rotary& rotary, Device device) {
  if (rotary.cos == nullptr) return mlx::fast_ops::rope(x, a.head_dim, 0, a.rope_theta, device);
  return apply_rotary_mrope(x, *rotary.cos, *rotary.sin, device);
}

Result<Array> layer_forward(const DecoderLayer& layer, const Array& h, const Rotary& rotary, Device device) {
  const Attention& a = layer.self_attn;
  const Array x = TRY(mlx::fast_ops::rms_norm(h, &layer.input_layernorm.weight, layer.input_layernorm.eps, device));
  const std::vector<int32_t> shape = x.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  std::vector<Array> qkv = TRY(project_group({&a.q_proj, &a.k_proj, &a.v_proj}, x, device));
  Array q = TRY(heads_first(qkv[0], b, l, a.num_heads, a.head_dim, device));
  Array k = TRY(heads_first(qkv[1], b, l, a.num_kv_heads, a.head_dim, device));
  Array v = TRY(heads_first(qkv[2], b, l, a.num_kv_heads, a.head_dim, device));
  q = TRY(rotate(q, a, rotary, device));
  k = TRY(rotate(k, a, rotary, device));
  const int32_t n = a.num_heads / a.num_kv_heads;
  if (n >= 2) {
    k = TRY(repeat_kv(k, n, device));
    v = TRY(repeat_kv(v, n, device));
  }
  Array o = TRY(mlx::fast_ops::scaled_dot_product_attention(q, k, v, "causal", nullptr, a.scale, device));
  o = TRY(o.transpose({0, 2, 1, 3}, device));
  o = TRY(o.reshape({b, l, a.num_heads * a.head_dim}, device));
  o = std::move(TRY(project_group({&a.o_proj}, o, device))[0]);
  // The residual sum and the norm of the feed-forward input in one pass, bit for bit as apart.
  auto [sum, normed] = TRY(mlx::fast_ops::add_rms_norm(h, o, &layer.post_attention_layernorm.weight,
                                                      layer.post_attention_layernorm.eps, device));
  const Array m = TRY(layer.mlp.forward(normed, device));
  return ops::arith::add(sum, m, device);
}

Result<Array> run_layers(const JinaV4Text& text, Array h, const Rotary& rotary, const char* message, Device device) {
  const bool debug = common::log_enabled(common::LogLevel::Debug);
  for (size_t i = 0; i < text.layers.size(); ++i) {
    if (debug) common::log(common::LogLevel::Debug, kLogTarget, message, {common::LogField::number("layer", i)});
    h = TRY(layer_forward(text.layers[i], h, rotary, device));
  }
  return mlx::fast_ops::rms_norm(h, &text.norm.weight, text.norm.eps, device);
}

}  // namespace

Result<FactorPair> FactorPair::share() const {
  Array a2 = TRY(a.try_clone());
  Array b2 = TRY(b.try_clone());
  return FactorPair{std::move(a2), std::move(b2)};
}

Result<Array> Linear::forward(const Array& x, Device device) const {
  const Array wt = TRY(weight.transpose({1, 0}, device));
  Array y = TRY(ops::matmul::matmul(x, wt, device));
  if (bias) y = TRY(ops::arith::add(y, *bias, device));
  if (lora) {
    const Array at = TRY(lora->a.transpose({1, 0}, device));
    const Array t = TRY(ops::matmul::matmul(x, at, device));
    y = TRY(ops::arith::add(y, TRY(lora_delta(t, device)), device));
  }
  return y;
}

Result<Array> Linear::lora_delta(const Array& t, Device device) const {
  // B [out, r] is already laid out as a product's weight: the packed product takes it as it is.
  const Array rows = TRY(t.contiguous());
  Array d = TRY(ops::matmul::stacked_linear(rows, {&lora->b}, device));
  // A scale of exactly 1 (r equal to lora_alpha, the usual adapter) changes no value: skip the
  // pass over the whole output.
  if (lora_scale != 1.0f) {
    const Array s = TRY(ops::arith::scalar_f32(lora_scale).astype(d.dtype(), device));
    d = TRY(ops::arith::multiply(d, s, device));
  }
  return d;
}

Result<Array> fuse_factors(const Array& weight, const FactorPair& pair, float scale, int32_t before, int32_t after,
                           Device device) {
  const mlx::Dtype dtype = weight.dtype();
  const int32_t out = weight.shape().at(0);
  Array b = TRY(pair.b.astype(mlx::Dtype::F32, device));
  if (scale != 1.0f) b = TRY(ops::arith::multiply(b, ops::arith::scalar_f32(scale), device));
  b = TRY(b.astype(dtype, device));
  std::vector<Array> zeros;
  if (before > 0) zeros.push_back(TRY(ops::arith::zeros({out, before}, dtype, device)));
  if (after > 0) zeros.push_back(TRY(ops::arith::zeros({out, after}, dtype, device)));
  std::vector<const Array*> parts = {&weight};
  if (before > 0) parts.push_back(&zeros.front());
  parts.push_back(&b);
  if (after > 0) parts.push_back(&zeros.back());
  Array fused = TRY(ops::arith::concatenate(parts, 1, device));
  TRY_VOID(fused.eval());
  return fused;
}

Result<Array> Mlp::forward(const Array& x, Device device) const {
  std::vector<Array> gate_up = TRY(project_group({&gate_proj, &up_proj}, x, device));
  const Array mixed = TRY(mlx::fast_ops::swiglu(gate_up[0], gate_up[1], device));
  return std::move(TRY(project_group({&down_proj}, mixed, device))[0]);
}

Result<Array> apply_rotary_mrope(const Array& x, const Array& cos, const Array& sin, Device device) {
  const std::vector<int32_t> shape = x.shape();
  if (shape.size() != 4) {
    return common::fail(Error::model("jina-v4: apply_rotary_mrope expects 4 dimensions, got " +
                                     std::to_string(shape.size())));
  }
  const int32_t d = shape[3], half = d / 2;
  const Array x1 = TRY(x.slice({0, 0, 0, 0}, {shape[0], shape[1], shape[2], half}, {1, 1, 1, 1}, device));
  const Array x2 = TRY(x.slice({0, 0, 0, half}, {shape[0], shape[1], shape[2], d}, {1, 1, 1, 1}, device));
  const Array neg = TRY(ops::arith::negative(x2, device));
  const Array rotated = TRY(ops::arith::concatenate({&neg, &x1}, 3, device));
  const Array xc = TRY(ops::arith::multiply(x, cos, device));
  const Array rs = TRY(ops::arith::multiply(rotated, sin, device));
  return ops::arith::add(xc, rs, device);
}

Result<Array> repeat_kv(const Array& x, int32_t n, Device device) {
  const std::vector<int32_t> s = x.shape();
  const Array e = TRY(ops::arith::expand_dims(x, 2, device));
  const Array wide = TRY(ops::arith::broadcast_to(e, {s[0], s[1], n, s[2], s[3]}, device));
  return wide.reshape({s[0], s[1] * n, s[2], s[3]}, device);
}

Result<Array> JinaV4Text::embed(std::span<const int64_t> ids, Device device) const {
  std::vector<int32_t> low(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) low[i] = static_cast<int32_t>(static_cast<uint32_t>(ids[i]));
  const auto length = static_cast<int32_t>(low.size());
  const Array index = TRY(host_array(low, {length}, mlx::Dtype::I32));
  const Array rows = TRY(embed_tokens.take(index, 0, device));
  return rows.reshape({1, length, static_cast<int32_t>(hidden_size)}, device);
}

Result<Array> JinaV4Text::forward_hidden(std::span<const int64_t> ids, Device device) const {
  if (ids.empty()) return common::fail(Error::mlx("jina-v4: forward_hidden called with empty input_ids"));
  Array h = TRY(embed(ids, device));
  return run_layers(*this, std::move(h), Rotary{}, "jina-v4 forward layer", device);
}

Result<Array> JinaV4Text::forward_hidden_from_embeds_mrope(const Array& embeds, const Array& cos, const Array& sin,
                                                           Device device) const {
  const int32_t length = TRY(embeds.dim(1));
  const int32_t d = layers.empty() ? 0 : layers.front().self_attn.head_dim;
  const Array c = TRY(cos.reshape({1, 1, length, d}, device));
  const Array s = TRY(sin.reshape({1, 1, length, d}, device));
  Array h = TRY(embeds.try_clone());
  return run_layers(*this, std::move(h), Rotary{&c, &s}, "jina-v4 forward layer (m-rope)", device);
}

}  // namespace tessel::models::jina_v4
