/*
 * Binds the runtime's fused operations: normalization, rotary embedding, query/key/value heads,
 * gated activations and attention. Each function replaces absent optional arrays with
 * null_sentinel(), then makes one runtime call through detail::call, or call_n when there are
 * several results. The quantized head functions first gather their arguments into two records, and
 * the variants that write into caches go through into_caches, which swaps the caller's cache
 * handles on success. The handles passed down are borrowed, so the arguments must live until the
 * call returns.
 */
#include "call.h"
#include "tessel/mlx/fast.h"

namespace tessel::mlx::fast_ops {

using detail::call;
using detail::handle;

// The rotation is set either by a base or by an array of frequencies. Here the base is marked
// present and the sentinel stands where the frequencies would go. The literals false and 1.0f are
// the same in every rotary call of these functions, so callers cannot vary them.
Result<Array> rope(const Array& x, int32_t dims, int32_t offset, float base, Device device) {
  return call("rope", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::fast_rope(r, handle(x), dims, false, tcr::optional_float{base, true}, 1.0f, offset,
                          handle(null_sentinel()), s);
  });
}

// The counterpart of rope for given frequencies: the second member of optional_float marks the
// base as absent, and 0.0f only fills the field.
Result<Array> rope_with_freqs(const Array& x, int32_t dims, int32_t offset, const Array& freqs, Device device) {
  return call("rope_with_freqs", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::fast_rope(r, handle(x), dims, false, tcr::optional_float{0.0f, false}, 1.0f, offset, handle(freqs), s);
  });
}

// A null weight is allowed and reaches the runtime as the sentinel. w is a reference, so neither
// case copies an array.
Result<Array> rms_norm(const Array& x, const Array* weight, float eps, Device device) {
  const Array& w = weight ? *weight : null_sentinel();
  return call("rms_norm", device,
              [&](tcr::array* r, tcr::stream s) { return tcr::fast_rms_norm(r, handle(x), handle(w), eps, s); });
}

Result<std::pair<Array, Array>> add_rms_norm(const Array& a, const Array& b, const Array* weight, float eps,
                                             Device device) {
  const Array& w = weight ? *weight : null_sentinel();
  // call_n makes both slots and frees both if the call fails, so a caller gets two arrays or an
  // error, never one of them. The pair keeps the slot order.
  auto out = TRY(detail::call_n<2>("add_rms_norm", device, [&](tcr::array* slots, tcr::stream s) {
    return tcr::fast_add_rms_norm(&slots[0], &slots[1], handle(a), handle(b), handle(w), eps, s);
  }));
  return std::pair(std::move(out[0]), std::move(out[1]));
}

// One runtime call that takes the arguments of rms_norm and rope together. As in rope, the base is
// present and the frequencies are the sentinel; a null weight is passed as in rms_norm.
Result<Array> rms_norm_rope(const Array& x, const Array* weight, float eps, int32_t dims, int32_t offset, float base,
                            Device device) {
  const Array& w = weight ? *weight : null_sentinel();
  return call("rms_norm_rope", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::fast_rms_norm_rope(r, handle(x), handle(w), eps, dims, false, tcr::optional_float{base, true}, 1.0f,
                                   offset, handle(null_sentinel()), s);
  });
}

// Differs from rms_norm_rope only in the source of the rotation: the base is marked absent and the
// caller's frequencies are passed.
Result<Array> rms_norm_rope_with_freqs(const Array& x, const Array* weight, float eps, int32_t dims, int32_t offset,
                                       const Array& freqs, Device device) {
  const Array& w = weight ? *weight : null_sentinel();
  return call("rms_norm_rope_with_freqs", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::fast_rms_norm_rope(r, handle(x), handle(w), eps, dims, false, tcr::optional_float{0.0f, false}, 1.0f,
                                   offset, handle(freqs), s);
  });
}

// One call covers both ways to set the rotation, where rope needs two functions. With freqs null,
// a base of 10000 goes down as {10000, true} next to the sentinel; with freqs given it becomes
// {10000, false} and the array is passed instead. The two weights are optional independently of
// each other.
Result<QkvHeads> qkv_heads(const Array& x, int32_t q_heads, int32_t kv_heads, int32_t head_dim, const Array* q_weight,
                           const Array* k_weight, float eps, int32_t dims, int32_t offset, float base,
                           const Array* freqs, Device device) {
  const Array& wq = q_weight ? *q_weight : null_sentinel();
  const Array& wk = k_weight ? *k_weight : null_sentinel();
  const Array& f = freqs ? *freqs : null_sentinel();
  auto out = TRY(detail::call_n<3>("qkv_heads", device, [&](tcr::array* slots, tcr::stream s) {
    return tcr::fast_qkv_heads(&slots[0], &slots[1], &slots[2], handle(x), q_heads, kv_heads, head_dim, handle(wq),
                               handle(wk), eps, dims, false, tcr::optional_float{base, freqs == nullptr}, 1.0f, offset,
                               handle(f), s);
  }));
  return QkvHeads{std::move(out[0]), std::move(out[1]), std::move(out[2])};
}

namespace {

tcr::WeightFormat weight_format(QuantMode mode) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when QuantMode grows. The return after the switch answers for a value outside the enumerators.
  switch (mode) {
    case QuantMode::Affine: return tcr::WeightFormat::Affine;
    case QuantMode::Mxfp8: return tcr::WeightFormat::Mxfp8;
    case QuantMode::Mxfp4: return tcr::WeightFormat::Mxfp4;
    case QuantMode::Nvfp4: return tcr::WeightFormat::Nvfp4;
  }
  return tcr::WeightFormat::Affine;
}

// The fused products' weight and head layout records of the binding's arguments.
tcr::QuantizedWeight quantized_weight(const Array& w, const Array& scales, const Array* biases, int32_t group_size,
                                      int32_t bits, QuantMode mode) {
  // Group size and bits are marked present whatever their value, so the runtime is not asked to
  // choose them. Only the biases may be absent. The record holds borrowed handles and does not
  // keep the arrays alive.
  return {handle(w), handle(scales), handle(biases ? *biases : null_sentinel()), weight_format(mode),
          tcr::optional_int{group_size, true}, tcr::optional_int{bits, true}};
}

// Packs the same values that qkv_heads passes one by one, with the same rule that freqs, when
// given, switches the base off. A change to that rule has to be made here, in qkv_heads and in
// qkv_heads_into.
tcr::QkvHeadsLayout heads_layout(int32_t q_heads, int32_t kv_heads, int32_t head_dim, const Array* q_weight,
                                 const Array* k_weight, float eps, int32_t dims, int32_t offset, float base,
                                 const Array* freqs) {
  // Filled by position, so the order must match the field order of QkvHeadsLayout. Neighbours such
  // as q_heads, kv_heads and head_dim share a type, and the compiler would not notice a swap.
  return {q_heads,
          kv_heads,
          head_dim,
          handle(q_weight ? *q_weight : null_sentinel()),
          handle(k_weight ? *k_weight : null_sentinel()),
          eps,
          dims,
          false,
          tcr::optional_float{base, freqs == nullptr},
          1.0f,
          offset,
          handle(freqs ? *freqs : null_sentinel())};
}

}  // namespace

// The quantized form of qkv_heads: the matrix is described by w, scales, optional biases and a
// QuantMode value, so there is no mode text to convert and no error from that step.
Result<QkvHeads> quantized_qkv_heads(const Array& x, const Array& w, const Array& scales, const Array* biases,
                                     int32_t group_size, int32_t bits, QuantMode mode, int32_t q_heads,
                                     int32_t kv_heads, int32_t head_dim, const Array* q_weight, const Array* k_weight,
                                     float eps, int32_t dims, int32_t offset, float base, const Array* freqs,
                                     Device device) {
  install_error_handler();
  // Both records are built before the call and captured by reference; they live on this stack
  // frame until call_n has returned.
  const tcr::QuantizedWeight weight = quantized_weight(w, scales, biases, group_size, bits, mode);
  const tcr::QkvHeadsLayout heads =
      heads_layout(q_heads, kv_heads, head_dim, q_weight, k_weight, eps, dims, offset, base, freqs);
  auto out = TRY(detail::call_n<3>("quantized_qkv_heads", device, [&](tcr::array* slots, tcr::stream s) {
    return tcr::fast_quantized_qkv_heads(&slots[0], &slots[1], &slots[2], handle(x), weight, heads, s);
  }));
  return QkvHeads{std::move(out[0]), std::move(out[1]), std::move(out[2])};
}

namespace {

// Calls an entry point that takes the cache handles and, on success only, puts the written
// caches in them: fn(q, k_cache, v_cache, k_seen, v_seen, stream) -> status.
template <class F>
Result<QkvIntoCache> into_caches(std::string_view op, Array& k_cache, Array& v_cache, Device device, F&& fn) {
  // Local copies of the handles, which the entry point may overwrite. The caller's Arrays still
  // hold the old ones meanwhile, so when TRY returns early on an error k_cache and v_cache are
  // unchanged.
  tcr::array caches[2] = {handle(k_cache), handle(v_cache)};
  auto out = TRY(detail::call_n<3>(op, device, [&](tcr::array* slots, tcr::stream s) {
    // The two argument orders differ: slot 0 is q, and slots 1 and 2 are the seen keys and values,
    // which fn takes after the caches.
    return fn(&slots[0], &caches[0], &caches[1], &slots[1], &slots[2], s);
  }));
  (void)k_cache.release();
  (void)v_cache.release();
  // The old handles were given up by release() just above. Otherwise this move assignment would
  // free handles that the entry point has already taken over. Adopting makes the caller's Array
  // the owner of the written cache.
  k_cache = Array::adopt(caches[0].ctx);
  v_cache = Array::adopt(caches[1].ctx);
  return QkvIntoCache{std::move(out[0]), std::move(out[1]), std::move(out[2])};
}

}  // namespace

// Like qkv_heads, but the keys and values go into the caller's caches, which are replaced on
// success and kept on failure. offset travels with the rotary arguments while position is passed
// separately, and the two are not compared here. Errors carry the name "qkv_heads", the same as
// the plain form.
Result<QkvIntoCache> qkv_heads_into(const Array& x, int32_t q_heads, int32_t kv_heads, int32_t head_dim,
                                    const Array* q_weight, const Array* k_weight, float eps, int32_t dims,
                                    int32_t offset, float base, const Array* freqs, Array& k_cache, Array& v_cache,
                                    int32_t position, Device device) {
  install_error_handler();
  const Array& wq = q_weight ? *q_weight : null_sentinel();
  const Array& wk = k_weight ? *k_weight : null_sentinel();
  const Array& f = freqs ? *freqs : null_sentinel();
  return into_caches("qkv_heads", k_cache, v_cache, device,
                     [&](tcr::array* q, tcr::array* kc, tcr::array* vc, tcr::array* ks, tcr::array* vs, tcr::stream s) {
    return tcr::fast_qkv_heads_into(q, kc, vc, ks, vs, handle(x), q_heads, kv_heads, head_dim, handle(wq),
                                    handle(wk), eps, dims, false, tcr::optional_float{base, freqs == nullptr}, 1.0f,
                                    offset, handle(f), position, s);
  });
}

// Combines the records of quantized_qkv_heads with the cache handling of into_caches. Both records
// must outlive the lambda, which holds them by reference, and they do because into_caches runs it
// before returning. Errors are reported as "quantized_qkv_heads".
Result<QkvIntoCache> quantized_qkv_heads_into(const Array& x, const Array& w, const Array& scales, const Array* biases,
                                              int32_t group_size, int32_t bits, QuantMode mode, int32_t q_heads,
                                              int32_t kv_heads, int32_t head_dim,
                                              const Array* q_weight, const Array* k_weight, float eps, int32_t dims,
                                              int32_t offset, float base, const Array* freqs, Array& k_cache,
                                              Array& v_cache, int32_t position, Device device) {
  install_error_handler();
  const tcr::QuantizedWeight weight = quantized_weight(w, scales, biases, group_size, bits, mode);
  const tcr::QkvHeadsLayout heads =
      heads_layout(q_heads, kv_heads, head_dim, q_weight, k_weight, eps, dims, offset, base, freqs);
  return into_caches("quantized_qkv_heads", k_cache, v_cache, device,
                     [&](tcr::array* q, tcr::array* kc, tcr::array* vc, tcr::array* ks, tcr::array* vs, tcr::stream s) {
    return tcr::fast_quantized_qkv_heads_into(q, kc, vc, ks, vs, handle(x), weight, heads, position, s);
  });
}

// Takes gate and up as separate arrays; swiglu_halves takes a single array instead. Both report
// errors as "swiglu", and the geglu pair shares its name in the same way.
Result<Array> swiglu(const Array& gate, const Array& up, Device device) {
  return call("swiglu", device,
              [&](tcr::array* r, tcr::stream s) { return tcr::fast_swiglu(r, handle(gate), handle(up), s); });
}

Result<Array> geglu(const Array& gate, const Array& up, Device device) {
  return call("geglu", device,
              [&](tcr::array* r, tcr::stream s) { return tcr::fast_geglu(r, handle(gate), handle(up), s); });
}

// The cap is an Array like x, not a float, so the caller has to build one even for a single
// number.
Result<Array> softcap(const Array& x, const Array& cap, Device device) {
  return call("softcap", device,
              [&](tcr::array* r, tcr::stream s) { return tcr::fast_softcap(r, handle(x), handle(cap), s); });
}

Result<Array> swiglu_halves(const Array& x, Device device) {
  return call("swiglu", device, [&](tcr::array* r, tcr::stream s) { return tcr::fast_swiglu_halves(r, handle(x), s); });
}

Result<Array> geglu_halves(const Array& x, Device device) {
  return call("geglu", device, [&](tcr::array* r, tcr::stream s) { return tcr::fast_geglu_halves(r, handle(x), s); });
}

namespace {

// The stacked gate/up product followed by a gated activation, through the entry point fn.
using QuantizedGatedFn = int (*)(tcr::array*, tcr::array, tcr::array, tcr::array, tcr::array, tcr::optional_int,
                                 tcr::optional_int, const char*, tcr::stream);

// Common body of quantized_swiglu and quantized_geglu, which differ only in fn and the name used
// for errors. Here the weight format comes as text, unlike the QuantMode of the quantized head
// functions.
Result<Array> quantized_gated(const char* op, QuantizedGatedFn fn, const Array& x, const Array& w,
                              const Array& scales, const Array* biases, int32_t group_size, int32_t bits,
                              std::string_view mode, Device device) {
  install_error_handler();
  // A mode with a NUL byte fails here, before a slot or stream is made. m has to stay in scope
  // until the call is over, because an unknown name is held in m itself and c_str() points into
  // it; a known one such as "affine" is borrowed.
  ModeCStr m = TRY(mode_to_cstr(mode, op));
  const Array& b = biases ? *biases : null_sentinel();
  return call(op, device, [&](tcr::array* r, tcr::stream s) {
    return fn(r, handle(x), handle(w), handle(scales), handle(b), tcr::optional_int{group_size, true},
              tcr::optional_int{bits, true}, m.c_str(), s);
  });
}

}  // namespace

// Passes its own entry point as a plain function pointer, so the signature of
// tcr::fast_quantized_swiglu must match QuantizedGatedFn exactly. The same holds for
// quantized_geglu below.
Result<Array> quantized_swiglu(const Array& x, const Array& w, const Array& scales, const Array* biases,
                               int32_t group_size, int32_t bits, std::string_view mode, Device device) {
  return quantized_gated("quantized_swiglu", tcr::fast_quantized_swiglu, x, w, scales, biases, group_size, bits, mode,
                         device);
}

Result<Array> quantized_geglu(const Array& x, const Array& w, const Array& scales, const Array* biases,
                              int32_t group_size, int32_t bits, std::string_view mode, Device device) {
  return quantized_gated("quantized_geglu", tcr::fast_quantized_geglu, x, w, scales, biases, group_size, bits, mode,
                         device);
}

// The mask is described twice, by the text mask_mode and by an optional array, and both are passed
// on without being checked against each other. A null mask becomes the sentinel.
Result<Array> scaled_dot_product_attention(const Array& queries, const Array& keys, const Array& values,
                                           std::string_view mask_mode, const Array* mask, float scale,
                                           Device device) {
  install_error_handler();
  // Kept in a local for the whole call, as the runtime receives a pointer into it when the text is
  // not one of the known names.
  ModeCStr mode = TRY(mode_to_cstr(mask_mode, "scaled_dot_product_attention"));
  const Array& m = mask ? *mask : null_sentinel();
  return call("scaled_dot_product_attention", device, [&](tcr::array* r, tcr::stream s) {
    // The second sentinel fills a further optional array input that this binding leaves absent in
    // every call.
    return tcr::fast_scaled_dot_product_attention(r, handle(queries), handle(keys), handle(values), scale,
                                                  mode.c_str(), handle(m), handle(null_sentinel()), s);
  });
}

}  // namespace tessel::mlx::fast_ops
