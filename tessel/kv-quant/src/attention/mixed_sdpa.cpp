// Attention over the affine tuples: both products read the packed codes (the quantized matrix
// products of the runtime; for a decode row the key score kernel over 3-bit keys and the sparse
// value kernel, the latter at long contexts or over 3-bit values).

#include <string>

#include "common/log.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/affine_scores.h"
#include "tessel/kv-quant/mixed_quant.h"
#include "tessel/kv-quant/rot_k.h"
#include "tessel/kv-quant/sparse_v.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;
namespace ops = mlx::ops;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::mixed_quant::sdpa";

// A float constant in t (F32 stays as made).
Result<Array> constant_in(float value, Dtype t, Device device) {
  Array c = ops::arith::scalar_f32(value);
  if (t == Dtype::F32) return c;
  return c.astype(t, device);
}

Result<Array> rotated_queries(const Array& queries, const Array& rotation, Device device, const char* empty_text,
                              const char* warn_text) {
  const auto shape = queries.shape();
  if (shape.empty()) return common::fail(Error::mlx(empty_text));
  if (kernel_switches::current().rot_k_fused && fwht_supports(shape.back())) {
    auto fast = rot_k_fwht_rotate_gpu(queries, device);
    if (fast.ok()) return fast;
    common::log(common::LogLevel::Warn, kTarget, warn_text, {{"reason", std::string(fast.error().text())}});
  }
  return rotate_last_axis(queries, rotation, device);
}

// The six tuple arrays with a new axis at -3, so they broadcast over the query repeats.
Result<MixedTuple> over_repeats(const MixedTuple& t, Device device) {
  return MixedTuple{TRY(ops::arith::expand_dims(t.codes, -3, device)),
                    TRY(ops::arith::expand_dims(t.scales, -3, device)),
                    TRY(ops::arith::expand_dims(t.biases, -3, device))};
}

// A [B, Hq, L, T] mask laid out as the grouped scores [B, Hkv, n_rep, L, T]; masks without a head
// axis of their own broadcast as they are.
Result<Array> grouped_mask(const Array& mask, int32_t n_kv, int32_t n_rep, Device device) {
  const auto s = mask.shape();
  if (s.size() != 4) return mask.try_clone();
  if (s[1] == n_kv * n_rep) return mask.reshape({s[0], n_kv, n_rep, s[2], s[3]}, device);
  return ops::arith::expand_dims(mask, 1, device);
}

// The probabilities of a step over affine keys, laid out for the value product: [B, Hkv, n_rep,
// L, P] when query heads share a KV head (n_rep >= 2), else [B, Hq, L, P]; P the held positions.
struct KeyProbs {
  Array probs;
  int32_t batch, n_q, n_kv, n_rep, rows, head_dim, positions;
};

// softmax(scores + mask), the mask laid out as the scores are.
Result<Array> masked_softmax(Array scores, const Array* mask, int32_t n_kv, int32_t n_rep, Device device) {
  if (mask != nullptr) {
    Array m = n_rep >= 2 ? TRY(grouped_mask(*mask, n_kv, n_rep, device)) : TRY(mask->try_clone());
    if (m.dtype() != scores.dtype()) m = TRY(m.astype(scores.dtype(), device));
    scores = TRY(ops::arith::add(scores, m, device));
  }
  return ops::activation::softmax_precise(scores, device);
}

Result<KeyProbs> affine_key_probs(const Array& queries, const MixedTuple& keys, const Array* mask,
                                  int32_t k_group_size, int32_t k_bits, float scale, const Array* rotation,
                                  Device device, int32_t positions, const char* empty_text, const char* warn_text) {
  Array q = rotation ? TRY(rotated_queries(queries, *rotation, device, empty_text, warn_text))
                     : TRY(queries.try_clone());
  const auto qs = q.shape();
  if (qs.size() != 4) return common::fail(Error::mlx("mixed_quantized_sdpa: queries must be [B, Hq, L, D]"));
  const int32_t B = qs[0], n_q = qs[1], L = qs[2], D = qs[3];
  const int32_t n_kv = keys.codes.shape()[1];
  const int32_t n_rep = n_q / n_kv;
  const Array s = TRY(constant_in(scale, q.dtype(), device));
  q = TRY(ops::arith::multiply(q, s, device));

  if (n_rep >= 2) q = TRY(q.reshape({B, n_kv, n_rep, L, D}, device));
  const int32_t capacity = keys.codes.shape()[2];
  if (positions < 0 || positions > capacity) positions = capacity;
  if (L == 1 && affine_key_scores_fit(k_bits, D, k_group_size)) {
    // 3-bit keys of a decode row: the scores of the held positions alone, in the queries' type
    // as the quantized product gives them.
    Array scores = TRY(affine_key_scores(q, keys.codes, keys.scales, keys.biases, B, n_kv, n_rep, positions,
                                         capacity, D, k_group_size, k_bits));
    if (n_rep < 2) scores = TRY(scores.reshape({B, n_q, 1, positions}, device));
    if (scores.dtype() != q.dtype()) scores = TRY(scores.astype(q.dtype(), device));
    return KeyProbs{TRY(masked_softmax(std::move(scores), mask, n_kv, n_rep, device)), B, n_q, n_kv, n_rep, L, D,
                    positions};
  }
  std::optional<MixedTuple> k_rep;
  if (n_rep >= 2) k_rep = TRY(over_repeats(keys, device));
  const MixedTuple& k = k_rep ? *k_rep : keys;
  Array scores = TRY(ops::matmul::quantized_matmul(q, k.codes, k.scales, &k.biases, k_group_size, k_bits, "affine",
                                                   true, device));
  if (positions < capacity) {
    // Positions past the held ones take no part: the scores are cut to them here and, for the
    // quantized value product over the whole tuples, the probabilities padded back with zeros.
    const auto ss = scores.shape();
    std::vector<int32_t> start(ss.size(), 0), stop = ss, strides(ss.size(), 1);
    stop.back() = positions;
    scores = TRY(scores.slice(start, stop, strides, device));
  }
  return KeyProbs{TRY(masked_softmax(std::move(scores), mask, n_kv, n_rep, device)), B, n_q, n_kv, n_rep, L, D,
                  positions};
}

}  // namespace

Result<Array> mixed_quantized_sdpa(const Array& queries, const MixedTuple& keys, const MixedTuple& values,
                                   const Array* mask, int32_t k_group_size, int32_t k_bits, int32_t v_group_size,
                                   float scale, int32_t v_bits, const Array* rotation, Device device,
                                   int32_t positions) {
  KeyProbs kp = TRY(affine_key_probs(queries, keys, mask, k_group_size, k_bits, scale, rotation, device, positions,
                                     "mixed_quantized_sdpa: empty Q shape",
                                     "rot_k_fwht_rotate_gpu failed; falling back to v1 matmul Q rotation"));
  const int32_t B = kp.batch, n_q = kp.n_q, n_kv = kp.n_kv, n_rep = kp.n_rep, L = kp.rows, D = kp.head_dim;
  positions = kp.positions;
  Array& probs = kp.probs;
  const int32_t capacity = values.codes.shape()[2];
  // 3-bit values take the kernel at every length: their quantized product is the slower one
  // from a few hundred positions on.
  const bool sparse = L == 1 && (v_bits == 3 || v_bits == 4 || v_bits == 8) && D % 32 == 0 &&
                      (positions >= kSparseVMinPositions || v_bits == 3);
  // The sparse kernel leaves out every probability below its threshold itself. The floor in
  // f32 or bf16 lies at or below that threshold, so zeroing below it first changes nothing and
  // only costs a pass over the probabilities; an f16 floor rounds above it and still needs it.
  if (!sparse || (probs.dtype() != Dtype::F32 && probs.dtype() != Dtype::Bf16)) {
    const Array floor = TRY(constant_in(kMixedProbFloor, probs.dtype(), device));
    const Array zero = TRY(constant_in(0.0f, probs.dtype(), device));
    const Array keep = TRY(ops::arith::greater_equal(probs, floor, device));
    probs = TRY(ops::arith::where_cond(keep, probs, zero, device));
  }

  if (sparse) {
    // The kernel reads the first `positions` rows of the tuples itself.
    Array out = TRY(sparse_v_weighted_sum(probs, values.codes, values.scales, values.biases, B, n_kv, n_rep,
                                          positions, D, v_group_size, v_bits, probs.dtype(), device, capacity));
    return out.reshape({B, n_q, 1, D}, device);
  }
  if (positions < capacity) {
    const int32_t last = static_cast<int32_t>(probs.ndim()) - 1;
    probs = TRY(ops::shape::pad(probs, {last}, {0}, {capacity - positions}, device));
  }
  std::optional<MixedTuple> v_rep;
  if (n_rep >= 2) v_rep = TRY(over_repeats(values, device));
  const MixedTuple& v = v_rep ? *v_rep : values;
  Array out = TRY(ops::matmul::quantized_matmul(probs, v.codes, v.scales, &v.biases, v_group_size, v_bits, "affine",
                                                false, device));
  if (n_rep > 1) out = TRY(out.reshape({B, n_q, L, D}, device));
  return out;
}

Result<Array> rot_k_tq4v_decode_sdpa(const Array& queries, const MixedTuple& keys, const Array& v_words,
                                     const Array& v_scales, const Array& codebook, const Array* mask,
                                     const Array* rotation, Device device, float scale, int32_t positions) {
  const KeyProbs kp = TRY(affine_key_probs(queries, keys, mask, 64, 8, scale, rotation, device, positions,
                                           "rot_k_tq4v_sdpa: empty Q shape",
                                           "rot_k_fwht_rotate_gpu failed in rot_k_tq4v_sdpa; falling back to v1 "
                                           "matmul Q rotation"));
  if (kp.rows != 1) return common::fail(Error::mlx("rot_k_tq4v_decode_sdpa: one query row per head"));
  Array out = TRY(turbo4_weighted_sum(kp.probs, v_words, v_scales, codebook, kp.batch, kp.n_kv, kp.n_rep,
                                      kp.positions, kp.head_dim, queries.dtype()));
  return out.reshape({kp.batch, kp.n_q, 1, kp.head_dim}, device);
}

Result<Array> rot_k_tq4v_sdpa(const Array& queries, const MixedTuple& keys, const Array& values, const Array* mask,
                              const Array* rotation, Device device, float scale) {
  Array q = rotation ? TRY(rotated_queries(queries, *rotation, device, "rot_k_tq4v_sdpa: empty Q shape",
                                           "rot_k_fwht_rotate_gpu failed in rot_k_tq4v_sdpa; falling back to v1 "
                                           "matmul Q rotation"))
                     : TRY(queries.try_clone());
  const Array k = TRY(ops::matmul::dequantize(keys.codes, keys.scales, &keys.biases, 64, 8, "affine", device));
  return mlx::fast_ops::scaled_dot_product_attention(q, k, values, mask ? "array" : "causal", mask, scale, device);
}

}  // namespace tessel::kv_quant
