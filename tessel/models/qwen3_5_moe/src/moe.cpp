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
  const layers::Routing routing = TRY(layers::softmax_top_k(router_logits, num_experts, top_k, norm_topk_prob, device));
  mlx::Array routed = TRY(switch_mlp.forward(flat, routing.indices, routing.weights, device));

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
