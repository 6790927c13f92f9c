/*
 * Builds activation functions out of single runtime calls and the arithmetic helpers. Composite
 * forms chain intermediate arrays, and TRY returns the first error, so later steps don't run after
 * a failure. The two GELU forms share process-wide scalar constants.
 */
#include "call.h"
#include "tessel/mlx/ops.h"

namespace tessel::mlx::ops::activation {

using detail::call;
using detail::handle;

namespace {

// Process-wide f32 scalars of the GELU forms, made once on first use and never freed.
const Array& constant(float value) {
  return *new Array(arith::scalar_f32(value));
}
// A function-local static is initialised once even when several threads arrive together. Holding a
// reference to a heap object means no destructor runs at exit, when the runtime may already be
// shutting down.
const Array& gelu_half() { static const Array& c = constant(0.5f); return c; }
const Array& gelu_one() { static const Array& c = constant(1.0f); return c; }
const Array& gelu_inv_sqrt2() { static const Array& c = constant(0.70710677f); return c; }
const Array& gelu_alpha() { static const Array& c = constant(0.7978846f); return c; }
const Array& gelu_coeff() { static const Array& c = constant(0.0356774f); return c; }

}  // namespace

Result<Array> tanh(const Array& a, Device device) {
  return call("tanh", device, [&](tcr::array* r, tcr::stream s) { return tcr::tanh(r, handle(a), s); });
}

// Normalises over the last axis (-1). softmax_precise differs only in the flag after the axis and
// in the reported name.
Result<Array> softmax(const Array& a, Device device) {
  return call("softmax", device,
              [&](tcr::array* r, tcr::stream s) { return tcr::softmax_axis(r, handle(a), -1, false, s); });
}

Result<Array> softmax_precise(const Array& a, Device device) {
  return call("softmax_precise", device,
              [&](tcr::array* r, tcr::stream s) { return tcr::softmax_axis(r, handle(a), -1, true, s); });
}

// Computes a * sigmoid(a), so an input of 0 gives 0 * 0.5 = 0.
Result<Array> silu(const Array& a, Device device) {
  Array s = TRY(call("sigmoid in silu", device, [&](tcr::array* r, tcr::stream st) { return tcr::sigmoid(r, handle(a), st); }));
  return arith::multiply(a, s, device);
}

// Exact form, 0.5 * x * (1 + erf(x / sqrt(2))). For x = 1, erf(0.7071) is about 0.6827, and half
// of 1.6827 gives 0.8413.
Result<Array> gelu(const Array& x, Device device) {
  Array t = TRY(arith::multiply(gelu_inv_sqrt2(), x, device));
  Array e = TRY(call("erf in gelu", device, [&](tcr::array* r, tcr::stream s) { return tcr::erf(r, handle(t), s); }));
  Array u = TRY(arith::add(gelu_one(), e, device));
  Array v = TRY(arith::multiply(x, u, device));
  return arith::multiply(gelu_half(), v, device);
}

// Approximates gelu with tanh. The cubic 0.7978846x + 0.0356774x^3 is factored as x * (0.7978846 +
// 0.0356774x^2), saving a power operation. For x = 1 the argument is 0.8336, its tanh about
// 0.6824, and the result 0.8412.
Result<Array> gelu_tanh(const Array& x, Device device) {
  Array x2 = TRY(arith::multiply(x, x, device));
  Array t1 = TRY(arith::multiply(gelu_coeff(), x2, device));
  Array t2 = TRY(arith::add(gelu_alpha(), t1, device));
  Array t3 = TRY(arith::multiply(x, t2, device));
  Array t4 = TRY(call("tanh in gelu_tanh", device, [&](tcr::array* r, tcr::stream s) { return tcr::tanh(r, handle(t3), s); }));
  Array t5 = TRY(arith::add(gelu_one(), t4, device));
  Array t6 = TRY(arith::multiply(x, t5, device));
  return arith::multiply(gelu_half(), t6, device);
}

}  // namespace tessel::mlx::ops::activation
