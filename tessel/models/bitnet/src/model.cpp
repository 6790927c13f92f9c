/*
 * Runs the decoder: token ids become an array, the shared decoder stack takes the model from
 * there, and the code here supplies what is particular to one layer. Within a layer, attention
 * works on the normalised input and the MLP on the normalised result of the first residual step.
 * Errors from any operation are passed straight up.
 */
#include "tessel/models/bitnet/model.h"

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::bitnet {
namespace ops = mlx::ops;

Result<mlx::Array> NormedLinear::forward(const mlx::Array& x, mlx::Device device) const {
  return proj.forward(TRY(norm.forward(x, device)), device);
}

Result<mlx::Array> BitNetMlp::forward(const mlx::Array& y, mlx::Device device) const {
  mlx::Array g = TRY(gate_proj.forward(y, device));
  mlx::Array u = TRY(up_proj.forward(y, device));
  // The zero takes the gate's element type, since a float32 zero would promote a bf16 gate to
  // float32 and everything after it.
  const mlx::Array zero = TRY(ops::arith::scalar_f32(0.0f).astype(g.dtype(), device));
  mlx::Array relu = TRY(ops::shape::maximum(g, zero, device));
  // Gate values of -3 and 2 become 0 and 4 after the squaring below, and then scale the matching
  // values of u.
  mlx::Array a = TRY(ops::arith::multiply(relu, relu, device));
  a = TRY(ops::arith::multiply(a, u, device));
  return down_proj.forward(a, device);
}

Result<mlx::Array> BitNetDecoderLayer::forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache,
                                               mlx::Device device) const {
  const auto shape = x.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  const BitNetAttention& a = self_attn;
  mlx::Array n = TRY(input_layernorm.forward(x, device));
  // Queries are split by num_attention_heads, keys and values by num_key_value_heads, so the two
  // counts may differ while head_dim is shared.
  mlx::Array q =
      TRY(heads_first(TRY(a.q_proj.forward(n, device)), b, l, a.num_attention_heads, a.head_dim, device));
  mlx::Array k =
      TRY(heads_first(TRY(a.k_proj.forward(n, device)), b, l, a.num_key_value_heads, a.head_dim, device));
  mlx::Array v =
      TRY(heads_first(TRY(a.v_proj.forward(n, device)), b, l, a.num_key_value_heads, a.head_dim, device));
  // Queries and keys are rotated with the same absolute offset, and before the cache is involved,
  // so a later step can start at its own offset. Values carry no position.
  q = TRY(mlx::fast_ops::rope(q, a.head_dim, offset, a.rope_theta, device));
  k = TRY(mlx::fast_ops::rope(k, a.head_dim, offset, a.rope_theta, device));
  mlx::Array o = TRY(attend_and_project(a, q, k, v, offset, b, l, cache, device));
  // h is kept for the second residual sum at the end, while normed feeds the MLP.
  auto [h, normed] = TRY(post_attention_layernorm.forward_residual(x, o, device));
  mlx::Array m = TRY(mlp.forward(normed, device));
  return ops::arith::add(h, m, device);
}

Result<mlx::Array> BitNetText::forward_arr(const mlx::Array& ids, int32_t length,
                                           std::vector<kv_quant::KvCache>* caches, mlx::Device device) const {
  return decoder_stack_forward(*this, "bitnet", "tessel_models::bitnet::model", ids, length, caches, device);
}

Result<mlx::Array> BitNetText::forward_seq_with_cache(std::span<const uint32_t> ids,
                                                      std::vector<kv_quant::KvCache>* caches,
                                                      mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  return forward_arr(arr, static_cast<int32_t>(ids.size()), caches, device);
}

}  // namespace tessel::models::bitnet
