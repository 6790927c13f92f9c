/*
 * Forwards one-dimensional causal convolution and snake activation to the runtime's fused kernels.
 * Each function turns its arguments into runtime handles and lets call, or call_n for two outputs,
 * supply the stream and turn the status into a Result. Optional arrays arrive as pointers, and
 * null is replaced by the shared null_sentinel because the runtime takes a fixed argument list.
 */
#include "call.h"
#include "tessel/mlx/fast.h"

namespace tessel::mlx::fast_ops {

using detail::call;
using detail::handle;

Result<Array> causal_conv1d(const Array& x, const Array& weight, const Array* bias, const Array* residual,
                            int32_t dilation, Device device) {
  // Both arms are lvalues, so this binds a reference and copies no Array.
  const Array& b = bias ? *bias : null_sentinel();
  const Array& r = residual ? *residual : null_sentinel();
  return call("causal_conv1d", device, [&](tcr::array* out, tcr::stream s) {
    // The last two array slots are the ones causal_conv1d_snake fills with alpha and inv_beta.
    // Passing the sentinel in both leaves the activation out.
    return tcr::fast_causal_conv1d(out, handle(x), handle(weight), handle(b), handle(r), handle(null_sentinel()),
                                   handle(null_sentinel()), dilation, s);
  });
}

// Uses the same runtime entry point as causal_conv1d, with the activation arrays filled in. They
// are references, so unlike bias and residual they can't be omitted.
Result<Array> causal_conv1d_snake(const Array& x, const Array& weight, const Array* bias, const Array* residual,
                                  const Array& alpha, const Array& inv_beta, int32_t dilation, Device device) {
  const Array& b = bias ? *bias : null_sentinel();
  const Array& r = residual ? *residual : null_sentinel();
  return call("causal_conv1d", device, [&](tcr::array* out, tcr::stream s) {
    return tcr::fast_causal_conv1d(out, handle(x), handle(weight), handle(b), handle(r), handle(alpha),
                                   handle(inv_beta), dilation, s);
  });
}

Result<std::array<Array, 2>> causal_conv1d_and_snake(const Array& x, const Array& weight, const Array* bias,
                                                     const Array* residual, const Array& alpha, const Array& inv_beta,
                                                     int32_t dilation, Device device) {
  const Array& b = bias ? *bias : null_sentinel();
  const Array& r = residual ? *residual : null_sentinel();
  // This entry point writes two arrays through out, so it needs call_n<2>, and the caller gets
  // both or an error.
  return detail::call_n<2>("causal_conv1d", device, [&](tcr::array* out, tcr::stream s) {
    return tcr::fast_causal_conv1d_and_snake(out, handle(x), handle(weight), handle(b), handle(r), handle(alpha),
                                             handle(inv_beta), dilation, s);
  });
}

// Takes a stride where the forward convolutions take a dilation, and has no residual slot.
Result<Array> causal_conv_transpose1d(const Array& x, const Array& weight, const Array* bias, int32_t stride,
                                      Device device) {
  const Array& b = bias ? *bias : null_sentinel();
  return call("causal_conv_transpose1d", device, [&](tcr::array* out, tcr::stream s) {
    return tcr::fast_causal_conv_transpose1d(out, handle(x), handle(weight), handle(b), stride, s);
  });
}

Result<Array> snake(const Array& x, const Array& alpha, const Array& inv_beta, Device device) {
  return call("snake", device, [&](tcr::array* out, tcr::stream s) {
    return tcr::fast_snake(out, handle(x), handle(alpha), handle(inv_beta), s);
  });
}

}  // namespace tessel::mlx::fast_ops
