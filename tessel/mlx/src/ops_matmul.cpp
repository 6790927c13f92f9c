// Dense products (the quantized ones are in ops_quant.cpp).

#include "call.h"
#include "tessel/mlx/ops.h"

namespace tessel::mlx::ops::matmul {

using detail::call;
using detail::handle;

// Both operands are dense arrays; weights stored as codes and scales go through quantized_matmul
// instead.
Result<Array> matmul(const Array& a, const Array& b, Device device) {
  return call("matmul", device, [&](tcr::array* r, tcr::stream s) { return tcr::matmul(r, handle(a), handle(b), s); });
}

// Hands all the weights to the runtime in one call, in the order given. Each pointer must be
// non-null, since it is dereferenced while the handles are collected.
Result<Array> stacked_linear(const Array& x, const std::vector<const Array*>& weights, Device device) {
  return call("stacked_linear", device, [&](tcr::array* r, tcr::stream s) {
    std::vector<tcr::array> handles;
    for (const Array* w : weights) handles.push_back(handle(*w));
    tcr::vector_array v = tcr::vector_array_new_data(handles.data(), handles.size());
    const int status = tcr::stacked_linear(r, handle(x), v, s);
    tcr::vector_array_free(v);
    return status;
  });
}

}  // namespace tessel::mlx::ops::matmul
