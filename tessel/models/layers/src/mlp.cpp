#include "tessel/models/layers/mlp.h"

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/fused.h"

namespace tessel::models::layers {
Result<std::pair<mlx::Array, mlx::Array>> split_last(const mlx::Array& y, int32_t n, mlx::Device device) {
  const auto shape = y.shape();
  std::vector<int32_t> start(shape.size(), 0), stop = shape, step(shape.size(), 1);
  stop.back() = n;
  mlx::Array first = TRY(y.slice(start, stop, step, device));
  start.back() = n;
  stop.back() = shape.back();
  mlx::Array second = TRY(y.slice(start, stop, step, device));
  return std::pair(std::move(first), std::move(second));
}

namespace {

// Rows of x up to which the gated product runs as one job: a decode step, or a verify pass of a
// few rows, whose stacked output would otherwise be stored and read back by a second pass.
constexpr int64_t kGatedRows = 8;

int64_t rows_of(const mlx::Array& x) {
  const auto shape = x.shape();
  if (shape.empty()) return 0;
  int64_t rows = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
  return rows;
}

// The gated activation of the stacked quantized gate/up product of a few rows x, as one product
// job that writes it (the same bits as the product followed by swiglu_halves, or by geglu of
// the halves); nothing for other layers.
Result<std::optional<mlx::Array>> stacked_gated(const Linear& gate_up, int32_t gate_rows, MlpActivation activation,
                                                const mlx::Array& x, mlx::Device device) {
  // Dense weights keep the two steps: at 8 threads a bf16 step reading gate and up rows as two
  // streams per thread measured slower (about 224 against 190 us per layer) than the product.
  const int64_t rows = rows_of(x);
  if (rows < 1 || rows > kGatedRows || !mlx::is_float(x.dtype())) return std::optional<mlx::Array>();
  if (const auto* q = std::get_if<QuantizedMatrix>(&gate_up.kind)) {
    if (q->weight.ndim() != 2 || q->weight.shape()[0] != 2 * gate_rows) return std::optional<mlx::Array>();
    if (activation == MlpActivation::GeluTanh) return std::optional(TRY(q->matmul_transposed_geglu(x, device)));
    return std::optional(TRY(q->matmul_transposed_swiglu(x, device)));
  }
  return std::optional<mlx::Array>();
}

}  // namespace

Result<mlx::Array> silu_times(const mlx::Array& gate, const mlx::Array& up, mlx::Device device) {
  if (mlx::is_float(gate.dtype()) && mlx::is_float(up.dtype()) && gate.shape() == up.shape())
    return mlx::fast_ops::swiglu(gate, up, device);
  mlx::Array a = TRY(mlx::ops::activation::silu(gate, device));
  return mlx::ops::arith::multiply(a, up, device);
}

Result<void> stack_gate_up(Mlp& mlp) {
  mlp.gate_up = TRY(stack_rows({&mlp.gate, &mlp.up}));
  return {};
}

int32_t Mlp::gate_rows() const {
  const auto* gd = std::get_if<Linear::Dense>(&gate.kind);
  return gd != nullptr ? gd->weight.shape()[0] : std::get<QuantizedMatrix>(gate.kind).weight.shape()[0];
}

Result<std::pair<mlx::Array, mlx::Array>> Mlp::gate_and_up(const mlx::Array& x, mlx::Device device) const {
  if (gate_up) return split_last(TRY(gate_up->forward(x, device)), gate_rows(), device);
  mlx::Array g = TRY(gate.forward(x, device));
  mlx::Array u = TRY(up.forward(x, device));
  return std::pair(std::move(g), std::move(u));
}

Result<mlx::Array> gated_activation(MlpActivation activation, const mlx::Array& gate_out, const mlx::Array& up_out,
                                    mlx::Device device) {
  if (activation == MlpActivation::GeluTanh) return geglu_fused(gate_out, up_out, device);
  return silu_times(gate_out, up_out, device);
}

Result<mlx::Array> Mlp::forward(const mlx::Array& x, mlx::Device device) const {
  // A decode step or a verify pass: the product job forms each gate output with its up output and
  // writes the activation, so the stacked output is never stored and read back.
  if (gate_up) {
    if (auto fused = TRY(stacked_gated(*gate_up, gate_rows(), activation, x, device))) return down.forward(*fused, device);
  }
  if (gate_up) {
    const int32_t g = gate_rows();
    mlx::Array both = TRY(gate_up->forward(x, device));
    // Gate and up are the halves of the stacked output: one pass reads them in place.
    if (both.ndim() > 0 && both.shape().back() == 2 * g && mlx::is_float(both.dtype())) {
      const mlx::Array act = TRY(activation == MlpActivation::GeluTanh ? mlx::fast_ops::geglu_halves(both, device)
                                                                          : mlx::fast_ops::swiglu_halves(both, device));
      return down.forward(act, device);
    }
    auto [g_out, u_out] = TRY(split_last(both, g, device));
    return down.forward(TRY(gated_activation(activation, g_out, u_out, device)), device);
  }
  auto [g, u] = TRY(gate_and_up(x, device));
  return down.forward(TRY(gated_activation(activation, g, u, device)), device);
}

}  // namespace tessel::models::layers
