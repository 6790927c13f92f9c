/*
 * Sends tokens through a bank of experts held as stacked matrices. softmax_top_k picks k experts
 * and their weights for each token, and SwitchMlp::forward runs every (token, expert) pair and
 * sums the weighted results per token. It takes one of two routes by the number of pairs, both
 * using gated for the activation and gather_forward for the products. stack_gate_up prepares a
 * bank beforehand, so that gated needs one gather instead of two.
 */
#include "tessel/models/layers/experts.h"

#include "tessel/mlx/ops.h"

namespace tessel::models::layers {
namespace ops = mlx::ops;

// x has to broadcast to the shape of indices followed by [1, in]. The sorted flag reaches just the
// quantized product; the dense route gives the same result for any order of indices.
Result<mlx::Array> gather_forward(const Linear& stacked, const mlx::Array& x, const mlx::Array& indices,
                                  mlx::Device device, bool sorted) {
  if (const auto* q = std::get_if<QuantizedMatrix>(&stacked.kind)) {
    return ops::matmul::gather_qmm(x, q->weight, q->scales, q->biases ? &*q->biases : nullptr, indices,
                                   q->group_size, q->bits, quant_mode_text(q->mode), sorted, device);
  }
  const auto* dense = std::get_if<Linear::Dense>(&stacked.kind);
  if (dense == nullptr) return common::fail(Error::model("gather_forward: rotation-quantized expert banks are not supported"));
  // One row of x per (token, expert) pair, times that expert's transposed matrix.
  const auto& weight = dense->weight;
  const auto idx_shape = indices.shape();
  const auto w_shape = weight.shape();
  const int32_t in = x.shape().back(), out = w_shape.at(1);
  int32_t pairs = 1;
  // Indices of shape [2, 3] make 6 pairs: x spreads to [2, 3, 1, in], flattens to [6, 1, in],
  // meets matrices of [6, in, out] and returns as [2, 3, 1, out].
  for (int32_t d : idx_shape) pairs *= d;
  std::vector<int32_t> x_pairs = idx_shape;
  x_pairs.insert(x_pairs.end(), {1, in});
  mlx::Array xb = TRY(ops::arith::broadcast_to(x, x_pairs, device));
  xb = TRY(xb.reshape({pairs, 1, in}, device));
  mlx::Array flat = TRY(indices.reshape({pairs}, device));
  mlx::Array chosen = TRY(weight.take(flat, 0, device));
  chosen = TRY(chosen.transpose({0, 2, 1}, device));
  mlx::Array y = TRY(ops::matmul::matmul(xb, chosen, device));
  std::vector<int32_t> y_shape = idx_shape;
  y_shape.insert(y_shape.end(), {1, out});
  return y.reshape(y_shape, device);
}

Result<Routing> softmax_top_k(const mlx::Array& router_logits, int32_t num_experts, int32_t k, bool normalize,
                              mlx::Device device) {
  const int32_t t = router_logits.shape().at(0);
  const mlx::Array probs = TRY(ops::activation::softmax(router_logits, device));
  // Partitioning at -k puts the k largest probabilities in the last k places, in no particular
  // order. With 8 experts and k = 2 the slice below takes columns 6 and 7, so num_experts has to
  // equal the width of router_logits.
  const mlx::Array order = TRY(ops::arith::argpartition(probs, -k, device));
  mlx::Array indices =
      TRY(TRY(order.slice({0, num_experts - k}, {t, num_experts}, {1, 1}, device)).astype(mlx::Dtype::I32, device));
  mlx::Array weights = TRY(ops::arith::take_along_axis(probs, indices, device));
  // Rescales the chosen weights to sum to 1: 0.5 and 0.3 become 0.625 and 0.375.
  if (normalize) {
    weights = TRY(ops::arith::divide(weights, TRY(ops::arith::sum_axis_keepdims(weights, -1, device)), device));
  }
  return Routing{std::move(indices), std::move(weights)};
}

namespace {

constexpr int32_t kSortedPairs = 64;

// The pairs grouped by expert: each pair's token row through its expert, put back in pair order
// [T, k, hidden].
Result<mlx::Array> sorted_pairs(const SwitchMlp& bank, const mlx::Array& x, const mlx::Array& indices, int32_t t,
                                int32_t k, mlx::Device device) {
  const int32_t pairs = t * k, hidden = x.shape().at(1);
  mlx::Array flat = TRY(indices.reshape({pairs}, device));
  mlx::Array order = TRY(TRY(ops::arith::argsort(flat, device)).astype(mlx::Dtype::I32, device));
  // Sorting a permutation's indices inverts it. Experts [2, 0, 1, 0] give order [1, 3, 2, 0] and
  // inverse [3, 0, 2, 1]; equal experts may land either way round, since inverse is made from
  // order itself.
  mlx::Array inverse = TRY(TRY(ops::arith::argsort(order, device)).astype(mlx::Dtype::I32, device));
  mlx::Array experts = TRY(flat.take(order, 0, device));
  const int32_t per_token = k;
  mlx::Array k_scalar = TRY(mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&per_token), 4), {}, mlx::Dtype::I32));
  // Pairs are numbered token by token, so pair / k is the token: with k = 2, order [1, 3, 2, 0]
  // reads tokens [0, 1, 1, 0].
  mlx::Array token = TRY(ops::arith::floor_divide(order, k_scalar, device));
  mlx::Array xs = TRY(TRY(x.take(token, 0, device)).reshape({pairs, 1, hidden}, device));
  mlx::Array act = TRY(bank.gated(xs, experts, true, device));  // [P, 1, I]
  mlx::Array d = TRY(TRY(gather_forward(bank.down, act, experts, device, true)).reshape({pairs, hidden}, device));
  return TRY(d.take(inverse, 0, device)).reshape({t, k, hidden}, device);
}

}  // namespace

Result<mlx::Array> SwitchMlp::forward(const mlx::Array& x, const mlx::Array& indices, const mlx::Array& weights,
                                      mlx::Device device) const {
  const auto shape = x.shape();
  const int32_t t = shape.at(0), hidden = shape.at(1), k = indices.shape().at(1);
  mlx::Array d;
  if (t * k >= kSortedPairs) {
    d = TRY(sorted_pairs(*this, x, indices, t, k, device));
  } else {
    // The two unit axes let one token row broadcast over its k experts.
    mlx::Array xe = TRY(x.reshape({t, 1, 1, hidden}, device));
    mlx::Array act = TRY(gated(xe, indices, false, device));  // [T, k, 1, I]
    d = TRY(gather_forward(down, act, indices, device));               // [T, k, 1, hidden]
    d = TRY(d.reshape({t, k, hidden}, device));
  }
  mlx::Array w = TRY(weights.reshape({t, k, 1}, device));
  return ops::arith::sum_axis(TRY(ops::arith::multiply(d, w, device)), 1, device);
}

Result<mlx::Array> SwitchMlp::gated(const mlx::Array& x, const mlx::Array& indices, bool sorted,
                                    mlx::Device device) const {
  // This test comes first because stack_gate_up empties gate and up once it has filled gate_up.
  if (gate_up) {
    const mlx::Array both = TRY(gather_forward(*gate_up, x, indices, device, sorted));
    auto [g, u] = TRY(split_last(both, both.shape().back() / 2, device));
    return gated_activation(activation, g, u, device);
  }
  mlx::Array g = TRY(gather_forward(gate, x, indices, device, sorted));
  mlx::Array u = TRY(gather_forward(up, x, indices, device, sorted));
  return gated_activation(activation, g, u, device);
}

// A bank whose gate and up do not match is left as it was, and that counts as success: gated then
// does two gathers.
Result<void> stack_gate_up(SwitchMlp& bank) {
  const mlx::Device load = mlx::Device::Cpu;
  // Axis 1 is the output axis of [experts, out, in], so the joined product carries the gate's
  // values in its first half and up's in its second, as gated splits them.
  auto join = [&](const mlx::Array& a, const mlx::Array& b) { return ops::arith::concatenate({&a, &b}, 1, load); };
  const auto* gd = std::get_if<Linear::Dense>(&bank.gate.kind);
  const auto* ud = std::get_if<Linear::Dense>(&bank.up.kind);
  if (gd != nullptr && ud != nullptr) {
    if (gd->weight.ndim() != 3 || gd->weight.dtype() != ud->weight.dtype() || gd->weight.shape() != ud->weight.shape()) {
      return {};
    }
    bank.gate_up = Linear::dense(TRY(join(gd->weight, ud->weight)));
  } else {
    const auto* gq = std::get_if<QuantizedMatrix>(&bank.gate.kind);
    const auto* uq = std::get_if<QuantizedMatrix>(&bank.up.kind);
    if (gq == nullptr || uq == nullptr || gq->weight.ndim() != 3 || gq->mode != uq->mode ||
        gq->group_size != uq->group_size || gq->bits != uq->bits || gq->weight.shape() != uq->weight.shape() ||
        gq->scales.dtype() != uq->scales.dtype() || gq->biases.has_value() != uq->biases.has_value()) {
      return {};
    }
    QuantizedMatrix both;
    both.mode = gq->mode;
    both.group_size = gq->group_size;
    both.bits = gq->bits;
    both.weight = TRY(join(gq->weight, uq->weight));
    both.scales = TRY(join(gq->scales, uq->scales));
    if (gq->biases) both.biases = TRY(join(*gq->biases, *uq->biases));
    bank.gate_up = Linear::quantized(std::move(both));
  }
  // Drops the bank's hold on the separate matrices, after every join has succeeded; a failed join
  // returns earlier with both still in place.
  bank.gate = Linear::dense(mlx::Array());
  bank.up = Linear::dense(mlx::Array());
  return {};
}

}  // namespace tessel::models::layers
