/*
 * Turns typed array operations into runtime calls: a lambda passes the raw handles and parameters
 * to the matching tcr function, while call supplies the result slot and a stream for the chosen
 * device. The lambdas capture by reference, so they have to run before the wrapper returns.
 * Padding is the one operation that prepares extra inputs before its call.
 */
#include "call.h"
#include "tessel/mlx/ops.h"

namespace tessel::mlx::ops::shape {

using detail::call;
using detail::handle;

Result<Array> maximum(const Array& a, const Array& b, Device device) {
  return call("maximum", device, [&](tcr::array* r, tcr::stream s) { return tcr::maximum(r, handle(a), handle(b), s); });
}

// Takes no device: the work goes to the GPU stream, as it does for sin.
Result<Array> cos(const Array& a) {
  return call("cos", Device::Gpu, [&](tcr::array* r, tcr::stream s) { return tcr::cos(r, handle(a), s); });
}

Result<Array> sin(const Array& a) {
  return call("sin", Device::Gpu, [&](tcr::array* r, tcr::stream s) { return tcr::sin(r, handle(a), s); });
}

// Keeps the elements on and below diagonal k and zeroes the rest: k = 0 keeps the main diagonal, k
// = -1 drops it too.
Result<Array> tril(const Array& a, int32_t k, Device device) {
  return call("tril", device, [&](tcr::array* r, tcr::stream s) { return tcr::tril(r, handle(a), k, s); });
}

Result<Array> conv1d(const Array& input, const Array& weight, int32_t stride, int32_t padding, int32_t dilation,
                     int32_t groups, Device device) {
  return call("conv1d", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::conv1d(r, handle(input), handle(weight), stride, padding, dilation, groups, s);
  });
}

Result<Array> conv2d(const Array& input, const Array& weight, Device device) {
  return call("conv2d", device, [&](tcr::array* r, tcr::stream s) {
    // Per-axis pairs of stride 2, padding 0 and dilation 1, then one group: an 8 by 8 image under
    // a 2 by 2 kernel comes out 4 by 4.
    return tcr::conv2d(r, handle(input), handle(weight), 2, 2, 0, 0, 1, 1, 1, s);
  });
}

Result<Array> conv_transpose1d(const Array& input, const Array& weight, int32_t stride, int32_t padding,
                               int32_t dilation, int32_t output_padding, int32_t groups, Device device) {
  return call("conv_transpose1d", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::conv_transpose1d(r, handle(input), handle(weight), stride, padding, dilation, output_padding, groups, s);
  });
}

Result<Array> pad(const Array& a, const std::vector<int32_t>& axes, const std::vector<int32_t>& low,
                  const std::vector<int32_t>& high, Device device) {
  // Has to come first, because the fill scalar is made before call is entered.
  install_error_handler();
  Array zero = arith::scalar_f32(0.0f);
  ModeCStr mode = TRY(mode_to_cstr("constant", "pad"));
  const auto &ax = detail::ints(axes), &lo = detail::ints(low), &hi = detail::ints(high);
  return call("pad", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::pad(r, handle(a), ax.data(), ax.size(), lo.data(), lo.size(), hi.data(), hi.size(), handle(zero),
                    mode.c_str(), s);
  });
}

}  // namespace tessel::mlx::ops::shape
