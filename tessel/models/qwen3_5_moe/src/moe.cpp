// The expert block: a softmax router picks each token's top-k experts, the routed SwiGLU experts
// run on the chosen pairs, and a shared expert behind its own sigmoid gate serves every token.

#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/qwen3_5_moe/model.h"

namespace tessel::models::qwen3_5_moe {
namespace ops = mlx::ops;

Result<mlx::Array> SparseMoeBlock::forward(const mlx::Array& x, mlx::Device device) const {
  const auto shape = x.shape();
  if (shape.size() != 3) {
    return common::fail(Error::model("SparseMoeBlock::forward: expected [B, L, hidden], got " +
                                     std::to_string(shape.size()) + " dimensions"));
  }
  const int32_t n = shape[0] * shape[1], hidden = shape[2];
  mlx::Array flat = TRY(x.reshape({n, hidden}, device));

  if (common::min_log_level() <= common::LogLevel::Debug) {
    common::log(common::LogLevel::Debug, "tessel_models::qwen3_5_moe", "moe_router",
                {{"num_active_experts", std::to_string(top_k)},
                 {"routing_topk", std::to_string(top_k)},
                 {"num_experts", std::to_string(num_experts)}});
  }
  // The router's logits and the shared expert's gate logit, from one product when stacked.
  mlx::Array router_logits, shared_logit;
  if (gates_stacked) {
    const mlx::Array both = TRY(gates_stacked->forward(flat, device));
    router_logits = TRY(both.slice({0, 0}, {n, num_experts}, {1, 1}, device));
    shared_logit = TRY(both.slice({0, num_experts}, {n, num_experts + 1}, {1, 1}, device));
  } else {
    router_logits = TRY(gate.forward(flat, device));
    shared_logit = TRY(shared_expert_gate.forward(flat, device));
  }
  mlx::Array probs = TRY(ops::activation::softmax(router_logits, device));  // [N, E]
  // The k largest probabilities of each token, in no defined order.
  mlx::Array order = TRY(ops::arith::argpartition(probs, -top_k, device));
  mlx::Array indices = TRY(TRY(order.slice({0, num_experts - top_k}, {n, num_experts}, {1, 1}, device))
                               .astype(mlx::Dtype::I32, device));
  mlx::Array weights = TRY(ops::arith::take_along_axis(probs, indices, device));
  if (norm_topk_prob) {
    weights = TRY(ops::arith::divide(weights, TRY(ops::arith::sum_axis_keepdims(weights, -1, device)), device));
  }
  mlx::Array routed = TRY(switch_mlp.forward(flat, indices, weights, device));

  mlx::Array shared = TRY(shared_expert.forward(flat, device));
  mlx::Array shared_gate = TRY(ops::arith::sigmoid(shared_logit, device));  // [N, 1]
  mlx::Array out = TRY(ops::arith::add(routed, TRY(ops::arith::multiply(shared_gate, shared, device)), device));
  return out.reshape(shape, device);
}

Result<void> SparseMoeBlock::stack_gates() {
  gates_stacked = TRY(layers::stack_rows({&gate, &shared_expert_gate}));
  return {};
}

}  // namespace tessel::models::qwen3_5_moe
