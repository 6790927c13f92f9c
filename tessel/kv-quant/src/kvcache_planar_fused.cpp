// The fused decode step of the planar K-only cache type and its attention over the planar
// store's packed view: planar flash decode, or the planar fused-Q·K scores followed by the
// softmax and the product with the bf16 V mirror.

#include <string>

#include "codec_arms.h"
#include "codec_steps.h"
#include "store_shape_text.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/fused_decode.h"
#include "tessel/kv-quant/fused_qk.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

namespace {

// Starts the message of each error that planar_heads_per_kv returns.
constexpr const char* kPrefix = "planar_k_fused";

// d & (d - 1) clears the lowest set bit, so a power of two leaves zero: 64 & 63 is 0, while 96 &
// 95 is 64. The d > 0 test is needed because 0 would pass the bit test too.
bool power_of_two(int32_t d) { return d > 0 && (d & (d - 1)) == 0; }

// The query's grouping over kv_h heads, or the member's error.
Result<int32_t> planar_heads_per_kv(const Array& queries, int32_t kv_h) {
  const std::string p = kPrefix;
  // The rank is checked before anything else because the checks below index the query's shape at 1
  // and 2.
  if (queries.ndim() != 4)
    return common::fail(Error::mlx(p + ": Q shape rank != 4, got " + shape_text(queries.shape())));
  const auto q = queries.shape();
  if (q[2] != 1)
    return common::fail(Error::mlx(p + ": q_seq must be 1 (decode-only), got " + std::to_string(q[2])));
  // kv_h < 1 is tested first, so the remainder is never taken by zero. With 32 query heads over 8
  // key heads the result is 4.
  if (kv_h < 1 || q[1] % kv_h != 0)
    return common::fail(Error::mlx(p + ": n_q_heads=" + std::to_string(q[1]) + " not divisible by kv_h=" +
                                   std::to_string(kv_h)));
  return q[1] / kv_h;
}

}  // namespace

// Reads the length from the key store itself, not from the cache's offset_. A PlanarK storage
// whose store has not been created yet gives the same mismatch error as another storage kind.
Result<int32_t> planar_k_accumulated_seq(const KvStorage& storage) {
  if (storage.kind != StorageKind::PlanarK || !storage.k_store)
    return common::fail(Error::kv_storage_mismatch("PlanarK with a live K buffer", storage.name()));
  return storage.k_store->tokens();
}

// Attends over a store that already holds the step's keys and changes nothing in the cache.
// dense_v must hold exactly kv_len positions on the second path, since it is reshaped to that
// length there.
Result<Array> KvCache::planar_k_flash_over_store(const Array& queries, const Array& dense_v, const Array* mask,
                                                 int32_t kv_len, Device device, float scale) const {
  if (storage_.kind != StorageKind::PlanarK)
    return common::fail(Error::kv_storage_mismatch("PlanarK", storage_.name()));
  // The cast gives null both for an absent store and for a store of another type, so one check
  // covers the two.
  const auto* store = dynamic_cast<const QuantPlanarK*>(storage_.k_store.get());
  if (store == nullptr)
    return common::fail(Error::mlx(
        "planar_k_fused: K store absent after a maintained append \xE2\x80\x94 internal invariant violated"));
  // The view's arrays are taken by position below: codes, scales, then the rotation words. Fewer
  // than three is an error, not a reason to try another path.
  const std::optional<std::vector<Array>> view = TRY(store->gpu_packed_view(device == Device::Gpu));
  if (!view || view->size() < 3)
    return common::fail(Error::mlx(
        "planar_k_fused: GPU packed view absent after a maintained append \xE2\x80\x94 internal invariant violated"));
  const Shape4& shape = store->shape();
  TRY_VOID(check_shared_kv_len(kv_len, shape[2]));
  const int32_t b = shape[0], kv_h = shape[1], head_dim = shape[3];
  const int32_t hpk = TRY(planar_heads_per_kv(queries, kv_h));
  const Array& codes = (*view)[0];
  const Array& scales = (*view)[1];
  const Array& rot = (*view)[2];
  Array out;
  // Both conditions must hold for the single-kernel path. A head size of 96 passes the entry's
  // multiple-of-32 check but is no power of two, so it takes the scores path even with the switch
  // on.
  if (kernel_switches::current().planar_flash_decode && power_of_two(head_dim)) {
    out = TRY(planar_flash_decode_sdpa(queries, codes, scales, rot, dense_v, mask, scale, b, kv_h, kv_len, head_dim,
                                       hpk, device));
  } else {
    // scale is handed to the scores kernel, so this path does not apply it again. The mask is
    // additive and has to go in before the softmax.
    Array scores = TRY(planar_fused_qk(queries, codes, scales, rot, b, kv_h, scale, kv_len, head_dim, hpk, device));
    if (mask != nullptr) scores = TRY(mlx::ops::arith::add(scores, *mask, device));
    const Array probs = TRY(mlx::ops::activation::softmax_precise(scores, device));
    // The extra axis lets each V head broadcast over its hpk query heads without being repeated:
    // [b, kv_h, hpk, 1, kv_len] times [b, kv_h, 1, kv_len, head_dim] gives [b, kv_h, hpk, 1,
    // head_dim], and the last reshape folds kv_h and hpk back into the query's head axis.
    const Array p5 = TRY(probs.reshape({b, kv_h, hpk, 1, kv_len}, device));
    const Array v5 = TRY(dense_v.reshape({b, kv_h, 1, kv_len, head_dim}, device));
    out = TRY(TRY(mlx::ops::matmul::matmul(p5, v5, device)).reshape({b, kv_h * hpk, 1, head_dim}, device));
  }
  if (out.dtype() != queries.dtype()) out = TRY(out.astype(queries.dtype(), device));
  return out;
}

// An empty answer means the step was declined with the cache untouched, and the caller may take
// another path. An error means the step was accepted and then failed.
Result<std::optional<Array>> KvCache::update_and_sdpa_planar_k_fused(const Array& queries, const Array& keys,
                                                                     const Array& values, const Array* mask,
                                                                     float scale) {
  using Out = std::optional<Array>;
  if (storage_.kind != StorageKind::PlanarK || keys.ndim() != 4 || values.ndim() != 4) return Out();
  const auto ks = keys.shape();
  const Shape4 step{ks[0], ks[1], ks[2], ks[3]};
  // Every check that could turn the step away happens here, before the store changes: once the
  // row is appended the step answers or fails, so no later path appends it a second time.
  const bool fits = step[0] >= 1 && step[1] >= 1 && step[3] >= 32 && step[3] % 32 == 0 && queries.ndim() == 4 &&
                    queries.shape()[2] == 1 && queries.shape()[1] % step[1] == 0 &&
                    (!storage_.k_store || (storage_.k_store->shape()[1] == step[1] && storage_.k_store->shape()[3] == step[3]));
  if (!fits) return Out();

  const int32_t s = step[2];
  // Capacity is settled before the store is created or grown. The sum is widened to 64 bits so
  // that it cannot overflow before it is checked.
  TRY_VOID(ensure_decode_capacity(int64_t{offset_} + s));
  const CodecArm* arm = arm_for_storage(storage_.kind);
  if (arm == nullptr) return common::fail(Error::mlx("planar_k_fused: no codec row for the storage"));
  const int32_t ceiling = store_ceiling();
  const StoreSettings settings{storage_.planar_bits, storage_.v_bits, static_cast<uint32_t>(layer_index_), ceiling};
  // On the first step the store is made from the step's shape without its tokens, because the
  // append below adds them.
  if (!storage_.k_store) storage_.k_store = make_k_store(*arm, without_tokens(step), settings);
  CodecStore& store = *storage_.k_store;
  TRY_VOID(store.append(StoreChunk{{}, &keys, step}, true, ceiling));
  // Read after the append, so the query also attends to its own position: 10 stored tokens and a
  // one-token step give 11.
  const int32_t kv_len = store.tokens();
  // offset_ moves only once the keys are in, and it already counts the step when the values are
  // written to the mirror.
  offset_ += s;
  const Array dense_v = TRY(update_decode_fp16_v_only(values, storage_.max_seq, Device::Gpu));
  Array out = TRY(planar_k_flash_over_store(queries, dense_v, mask, kv_len, Device::Gpu, scale));
  return Out(std::move(out));
}

}  // namespace tessel::kv_quant
