// Entry points of the quantized operations.

#include "tcr-api-internal.h"
#include "tcr-quant.h"
#include "tessel/cpu-runtime/tcr-ops.h"

namespace tessel::tcr {

using namespace detail;

namespace {

// A handle counts as absent when its ctx is null, so a default handle passes and a filled one is
// rejected. Only quantize and dequantize take this argument; the product entry points below have
// no such parameter.
void no_global_scale(array global_scale, const char* op) {
  if (global_scale.ctx) fail(std::string("[") + op + "] A global scale is not supported by the CPU runtime.");
}

}  // namespace

// Appends the tensors that detail::quantize returns to a vector the caller has already created, in
// the order they come back. Their number is not fixed here, so a caller has to read it from the
// vector.
int quantize(vector_array* res, array w, optional_int group_size, optional_int bits, const char* mode,
             array global_scale, stream s) {
  const char* op = "quantize";
  // The body returns nothing: the int the caller gets comes from guarded. Errors therefore have to
  // be raised with fail inside the lambda, not returned from it.
  return guarded(op, s, [&] {
    if (!res || !res->ctx) fail("[quantize] The result vector is empty.");
    no_global_scale(global_scale, op);
    QFormat fmt = quant_format(mode, group_size, bits, op);
    std::vector<Tensor> parts = detail::quantize(input(w, op), fmt);
    std::vector<array> handles;
    for (auto& t : parts) {
      array h = array_new();
      set_result(&h, std::move(t));
      handles.push_back(h);
    }
    // The status is held until the temporary handles are freed, because failing at once would skip
    // the loop below and leak them. Freeing them even after success relies on the vector keeping
    // its own hold on the tensors.
    int status = vector_array_append_data(*res, handles.data(), handles.size());
    for (array h : handles) array_free(h);
    if (status != 0) fail("[quantize] could not fill the result vector.");
  });
}

int dequantize(array* res, array w, array scales, array biases, optional_int group_size, optional_int bits,
               const char* mode, array global_scale, optional_dtype dtype, stream s) {
  const char* op = "dequantize";
  return guarded(op, s, [&] {
    no_global_scale(global_scale, op);
    QFormat fmt = quant_format(mode, group_size, bits, op);
    // Left empty when the caller names no dtype, which leaves the choice of output type to
    // detail::dequantize.
    std::optional<DT> out_type;
    if (dtype.has_value) {
      // The check has to precede the cast: static_cast accepts an unknown code without complaint
      // and would pass on a DT that matches no enumerator.
      if (!dt_valid(dtype.value)) fail("[dequantize] unknown dtype code " + std::to_string(dtype.value));
      out_type = static_cast<DT>(dtype.value);
    }
    // Missing biases become a null pointer in the call below. The optional is a named local so
    // that the pointer into it stays valid until the call returns.
    auto b = optional_input(biases, op);
    set_result(res, detail::dequantize(input(w, op), input(scales, op), b ? &*b : nullptr, fmt, out_type));
  });
}

int quantized_matmul(array* res, array x, array w, array scales, array biases, bool transpose,
                     optional_int group_size, optional_int bits, const char* mode, stream s) {
  const char* op = "quantized_matmul";
  return guarded(op, s, [&] {
    QFormat fmt = quant_format(mode, group_size, bits, op);
    auto b = optional_input(biases, op);
    set_result(res, detail::quantized_matmul(input(x, op), input(w, op), input(scales, op), b ? &*b : nullptr,
                                             transpose, fmt));
  });
}

namespace {

// The entry point of a stacked gate/up product followed by a gated activation.
using GatedProduct = Tensor (*)(const Tensor&, const Tensor&, const Tensor&, const Tensor*, const QFormat&);

// Shared body of the two gated entry points, which differ only in the product they pass and the
// name they report. A further one needs just a function with the GatedProduct signature.
int gated_product(const char* op, GatedProduct product, array* res, array x, array w, array scales, array biases,
                  optional_int group_size, optional_int bits, const char* mode, stream s) {
  return guarded(op, s, [&] {
    QFormat fmt = quant_format(mode, group_size, bits, op);
    auto b = optional_input(biases, op);
    set_result(res, product(input(x, op), input(w, op), input(scales, op), b ? &*b : nullptr, fmt));
  });
}

}  // namespace

int fast_quantized_swiglu(array* res, array x, array w, array scales, array biases, optional_int group_size,
                          optional_int bits, const char* mode, stream s) {
  return gated_product("quantized_swiglu", detail::quantized_swiglu, res, x, w, scales, biases, group_size, bits, mode,
                       s);
}

int fast_quantized_geglu(array* res, array x, array w, array scales, array biases, optional_int group_size,
                         optional_int bits, const char* mode, stream s) {
  return gated_product("quantized_geglu", detail::quantized_geglu, res, x, w, scales, biases, group_size, bits, mode,
                       s);
}

int fast_quantized_qkv_heads(array* q, array* k, array* v, array x, const QuantizedWeight& w,
                             const QkvHeadsLayout& heads, stream s) {
  const char* op = "quantized_qkv_heads";
  return guarded(op, s, [&] {
    QFormat fmt = quant_format(w.format, w.group_size, w.bits, op);
    auto b = optional_input(w.biases, op);
    // Kept as a local for the whole call, since the norms, base and frequencies passed below are
    // all obtained from it.
    const HeadInputs h = head_inputs(op, heads.q_weight, heads.k_weight, heads.base, heads.freqs);
    std::array<Tensor, 3> out = detail::quantized_qkv_heads(
        input(x, op), input(w.w, op), input(w.scales, op), b ? &*b : nullptr, fmt, heads.q_heads, heads.kv_heads,
        heads.head_dim, h.q_norm(), h.k_norm(), heads.eps, heads.dims, heads.traditional, h.base, heads.scale,
        heads.offset, h.rope_freqs());
    // The results are ordered q, k, v. They are stored only after the whole product has returned,
    // so an error before this point leaves all three output handles as they were.
    set_result(q, std::move(out[0]));
    set_result(k, std::move(out[1]));
    set_result(v, std::move(out[2]));
  });
}

// Variant for a decode loop with key/value caches: write_into_caches supplies the destination rows
// for the given position, and the lambda runs the product into them and hands back only the
// queries.
int fast_quantized_qkv_heads_into(array* q, array* k_cache, array* v_cache, array* k_seen, array* v_seen, array x,
                                  const QuantizedWeight& w, const QkvHeadsLayout& heads, int position, stream s) {
  // Same name as in fast_quantized_qkv_heads, so a message carrying it does not tell which of the
  // two was called.
  const char* op = "quantized_qkv_heads";
  return guarded(op, s, [&] {
    QFormat fmt = quant_format(w.format, w.group_size, w.bits, op);
    auto b = optional_input(w.biases, op);
    const HeadInputs h = head_inputs(op, heads.q_weight, heads.k_weight, heads.base, heads.freqs);
    // Converted once, outside the lambda, because both write_into_caches and the product read it.
    const Tensor xt = input(x, op);
    write_into_caches(op, xt, q, k_cache, v_cache, k_seen, v_seen, heads.kv_heads, heads.head_dim, position,
                      [&](const KvRows& into) {
      // The arguments match those in fast_quantized_qkv_heads except for the trailing &into; a
      // change to one list has to be made in the other too.
      std::array<Tensor, 3> out = detail::quantized_qkv_heads(
          xt, input(w.w, op), input(w.scales, op), b ? &*b : nullptr, fmt, heads.q_heads, heads.kv_heads,
          heads.head_dim, h.q_norm(), h.k_norm(), heads.eps, heads.dims, heads.traditional, h.base, heads.scale,
          heads.offset, h.rope_freqs(), &into);
      // The move is needed because an array element, unlike a plain local, is not moved implicitly
      // on return. The other two entries are dropped, as keys and values travel through into.
      return std::move(out[0]);
    });
  });
}

int gather_qmm(array* res, array x, array w, array scales, array biases, array lhs_indices, array rhs_indices,
               bool transpose, optional_int group_size, optional_int bits, const char* mode, bool sorted_indices,
               stream s) {
  const char* op = "gather_qmm";
  (void)sorted_indices;  // entries are grouped by matrix whatever their order
  return guarded(op, s, [&] {
    QFormat fmt = quant_format(mode, group_size, bits, op);
    auto b = optional_input(biases, op);
    auto lhs = optional_input(lhs_indices, op);
    // The two index arrays are treated differently: lhs_indices may be absent and is then passed
    // as a null pointer, while rhs_indices must be present and gets its own message here before it
    // is converted.
    if (!rhs_indices.ctx) fail("[gather_qmm] The matrix indices are required.");
    set_result(res, detail::gather_qmm(input(x, op), input(w, op), input(scales, op), b ? &*b : nullptr,
                                       lhs ? &*lhs : nullptr, input(rhs_indices, op), transpose, fmt));
  });
}

}  // namespace tessel::tcr
