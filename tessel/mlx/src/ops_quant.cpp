// Quantized products over the runtime's quantized kernels. An absent biases array is the
// shared empty array.

#include "call.h"
#include "tessel/mlx/ops.h"

namespace tessel::mlx::ops::matmul {

using detail::call;
using detail::handle;

namespace {

// Marks the value as set. The opposite case is the {0, false} in dequantize, where the flag tells
// the runtime that no dtype was chosen.
tcr::optional_int present(int32_t v) { return tcr::optional_int{v, true}; }

const Array& or_null(const Array* a) { return a ? *a : null_sentinel(); }

// Element i of a runtime vector as an Array, with its own status name.
Result<Array> take(tcr::vector_array v, size_t i, std::string_view op) {
  tcr::array h = tcr::array_new();
  int status = tcr::vector_array_get(&h, v, i);
  auto checked = check_status(status, op);
  if (!checked.ok()) {
    tcr::array_free(h);
    return common::fail(std::move(checked).error());
  }
  return Array::adopt(h.ctx);
}

}  // namespace

// Always uses the "affine" mode and returns codes, scales and, when the runtime supplies them,
// biases. It manages the stream itself because the runtime fills a vector here, not the single
// array that call expects.
Result<Quantized> quantize(const Array& w, int32_t group_size, int32_t bits, Device device) {
  install_error_handler();
  ModeCStr mode = TRY(mode_to_cstr("affine", "quantize"));
  tcr::vector_array out = tcr::vector_array_new();
  tcr::stream s = detail::new_stream(device);
  int status = tcr::quantize(&out, handle(w), present(group_size), present(bits), mode.c_str(),
                             handle(null_sentinel()), s);
  tcr::stream_free(s);
  // The checks run inside a lambda called on the spot, so an early return from TRY leaves only the
  // lambda. Control still reaches the vector_array_free below on each path.
  auto result = [&]() -> Result<Quantized> {
    TRY_VOID(check_status(status, "quantize"));
    size_t n = tcr::vector_array_size(out);
    // Two elements mean codes and scales without biases, and three add the biases. Another count
    // is an error, so the indices used below exist.
    if (n != 2 && n != 3)
      return common::fail(Error::mlx("quantize: expected 2- or 3-element vector_array, got " + std::to_string(n)));
    Array codes = TRY(take(out, 0, "quantize: get codes"));
    Array scales = TRY(take(out, 1, "quantize: get scales"));
    std::optional<Array> biases;
    if (n == 3) biases = TRY(take(out, 2, "quantize: get biases"));
    return Quantized{std::move(codes), std::move(scales), std::move(biases)};
  }();
  tcr::vector_array_free(out);
  return result;
}

// The inverse of quantize: group_size, bits and mode must match those the codes were made with, or
// the codes are read wrongly.
Result<Array> dequantize(const Array& w, const Array& scales, const Array* biases, int32_t group_size, int32_t bits,
                         std::string_view mode, Device device) {
  install_error_handler();
  // The mode is converted before call, so a bad one returns early. m must outlive the lambda,
  // which passes its c_str() pointer to the runtime.
  ModeCStr m = TRY(mode_to_cstr(mode, "dequantize"));
  return call("dequantize", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::dequantize(r, handle(w), handle(scales), handle(or_null(biases)), present(group_size), present(bits),
                           m.c_str(), handle(null_sentinel()), tcr::optional_dtype{0, false}, s);
  });
}

// Multiplies x by quantized weights without first expanding them through dequantize. Here the
// caller chooses transpose, whereas gather_qmm fixes it to true.
Result<Array> quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array* biases,
                               int32_t group_size, int32_t bits, std::string_view mode, bool transpose,
                               Device device) {
  install_error_handler();
  ModeCStr m = TRY(mode_to_cstr(mode, "quantized_matmul"));
  return call("quantized_matmul", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::quantized_matmul(r, handle(x), handle(w), handle(scales), handle(or_null(biases)), transpose,
                                 present(group_size), present(bits), m.c_str(), s);
  });
}

// Like quantized_matmul, but rhs_indices selects which weight matrices take part.
Result<Array> gather_qmm(const Array& x, const Array& w, const Array& scales, const Array* biases,
                         const Array& rhs_indices, int32_t group_size, int32_t bits, std::string_view mode,
                         bool sorted_indices, Device device) {
  install_error_handler();
  ModeCStr m = TRY(mode_to_cstr(mode, "gather_qmm"));
  return call("gather_qmm", device, [&](tcr::array* r, tcr::stream s) {
    // The sentinel fills the left-hand index slot, so only the weights are indexed. sorted_indices
    // is passed on unchecked, so the caller must set it to match the actual order of rhs_indices.
    return tcr::gather_qmm(r, handle(x), handle(w), handle(scales), handle(or_null(biases)),
                           handle(null_sentinel()), handle(rhs_indices), true, present(group_size), present(bits),
                           m.c_str(), sorted_indices, s);
  });
}

}  // namespace tessel::mlx::ops::matmul
