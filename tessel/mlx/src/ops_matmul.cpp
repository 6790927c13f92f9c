// Dense products (the quantized ones are in ops_quant.cpp).

#include "call.h"
#include "tessel/mlx/ops.h"

namespace tessel::mlx::ops::matmul {

using detail::call;
using detail::handle;

Result<Array> matmul(const Array& a, const Array& b, Device device) {
  return call("matmul", device, [&](tcr::array* r, tcr::stream s) { return tcr::matmul(r, handle(a), handle(b), s); });
}

}  // namespace tessel::mlx::ops::matmul
