/*
 * Runs one attention step against a key/value cache, and lets later layers attend over what an
 * earlier layer cached. A step is first offered to the quantized routes; if none takes it, the
 * cache is updated and plain attention runs over the arrays it returns. The shared variant also
 * returns a handle, which holds either dense arrays or just the length of a store that stays in
 * the producer's cache. Consumers of a store-backed handle must therefore supply that cache, and
 * its length is compared with the handle's before attending.
 */
#include "tessel/kv-quant/sdpa.h"

#include <string>

#include "common/log.h"
#include "sdpa_routes.h"
#include "tessel/kv-quant/fused_decode.h"
#include "tessel/mlx/fast.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::sdpa";

void record_path(const char* span, const KvCache& cache, int32_t offset_before, const char* path) {
  // Returns before the quantization name and the offset are formatted, so a step costs little when
  // debug logging is off.
  if (!common::log_enabled(common::LogLevel::Debug)) return;
  common::log(common::LogLevel::Debug, kTarget, span,
              {{"kv_quant", cache.quant().fmt()}, {"offset", std::to_string(offset_before)}, {"path", path}});
}

}  // namespace

Result<Array> update_and_sdpa(KvCache& cache, const Array& queries, const Array& keys, const Array& values,
                              std::string_view mask_mode, const Array* mask, float scale, Device device) {
  // Read before the step, since the log line and the failure path both need the position at which
  // the step began.
  const int32_t offset_before = cache.offset();
  // An error from the route returns at once; an empty result means that no route took the step,
  // and only then does the plain path update the cache.
  if (auto routed = TRY(route_quantized_step(cache, queries, keys, values, mask_mode, mask, scale, device))) {
    record_path("update_and_sdpa", cache, offset_before, routed->path);
    return std::move(routed->value);
  }
  const char* path = cache.rotating() ? "rotating" : "legacy";
  KvPair kv = TRY(cache.update(keys, values, device));
  record_path("update_and_sdpa", cache, offset_before, path);
  auto out = mlx::fast_ops::scaled_dot_product_attention(queries, kv.first, kv.second, mask_mode, mask, scale, device);
  // By now update has already taken in the new keys and values, so the cache is told where the
  // failed step began. If update itself fails, TRY returns earlier and this call is not made.
  if (!out.ok()) cache.forget_failed_step(offset_before);
  return out;
}

Result<std::pair<Array, SharedKv>> update_and_sdpa_shared_source(KvCache& cache, const Array& queries,
                                                                 const Array& keys, const Array& values,
                                                                 std::string_view mask_mode, const Array* mask,
                                                                 Device device) {
  const int32_t offset_before = cache.offset();
  if (auto routed = TRY(route_quantized_shared_step(cache, queries, keys, values, mask_mode, mask, device))) {
    record_path("update_and_sdpa_shared_source", cache, offset_before, routed->path);
    return std::move(routed->value);
  }
  const char* path = cache.rotating() ? "rotating" : "legacy";
  KvPair kv = TRY(cache.update(keys, values, device));
  record_path("update_and_sdpa_shared_source", cache, offset_before, path);
  auto attended =
      mlx::fast_ops::scaled_dot_product_attention(queries, kv.first, kv.second, mask_mode, mask, 1.0f, device);
  // Has to come before the TRY below, which would leave the function on failure without telling
  // the cache.
  if (!attended.ok()) cache.forget_failed_step(offset_before);
  Array out = TRY(std::move(attended));
  // The handle takes over the arrays that were just attended over, so a consumer sees the same
  // keys and values as this layer.
  return std::pair<Array, SharedKv>{std::move(out), SharedKv(SharedKv::Bf16{std::move(kv.first), std::move(kv.second)})};
}

// A store-backed share carries its length; a dense one reads it from axis 2 of the keys, so [1, 8,
// 100, 64] gives 100.
Result<int32_t> SharedKv::kv_len() const {
  if (const Store* s = store()) return s->kv_len;
  const Bf16& d = *dense();
  if (d.k.ndim() < 3) {
    std::string shape = "[";
    for (size_t i = 0; i < d.k.shape().size(); ++i) shape += (i ? ", " : "") + std::to_string(d.k.shape()[i]);
    return common::fail(Error::mlx("SharedKv::Bf16: K shape " + shape + "] has no seq axis"));
  }
  return d.k.shape()[2];
}

// Dense shares need no producer and go straight to plain attention. For a store, the storage kind
// picks the fused routine. The K-only and planar kinds take their values from the decoded V
// mirror, while the Sym kinds pass none, as the routine is given only queries and mask.
Result<Array> SharedKv::sdpa(const KvCache* producer, const Array& queries, std::string_view mask_mode,
                             const Array* mask, Device device) const {
  if (const Bf16* d = dense())
    return mlx::fast_ops::scaled_dot_product_attention(queries, d->k, d->v, mask_mode, mask, 1.0f, device);
  if (producer == nullptr)
    return common::fail(Error::mlx(
        "SharedKv::Store: no producer cache supplied \xE2\x80\x94 a store-backed share can only be produced by a "
        "cache-holding layer"));
  const int32_t kv_len = store()->kv_len;
  const KvStorage& st = producer->storage();
  switch (st.kind) {
    case StorageKind::RotorKOnly3:
    case StorageKind::RotorKOnly4: {
      // Compared before any attention work, so that a cache which has moved on since the share was
      // made is reported instead of being attended over at the wrong length.
      TRY_VOID(check_shared_kv_len(kv_len, TRY(rotor_k_accumulated_seq(st))));
      const Array v = TRY(slice_decode_fp16_v(*producer, kv_len, device));
      return producer->rotor_k_flash_over_store(queries, v, mask, kv_len, device, 1.0f);
    }
    case StorageKind::IsoKOnly3:
    case StorageKind::IsoKOnly4: {
      TRY_VOID(check_shared_kv_len(kv_len, TRY(iso_k_accumulated_seq(st))));
      const Array v = TRY(slice_decode_fp16_v(*producer, kv_len, device));
      return producer->iso_k_flash_over_store(queries, v, mask, kv_len, device, 1.0f);
    }
    case StorageKind::PlanarK: {
      TRY_VOID(check_shared_kv_len(kv_len, TRY(planar_k_accumulated_seq(st))));
      const Array v = TRY(slice_decode_fp16_v(*producer, kv_len, device));
      return producer->planar_k_flash_over_store(queries, v, mask, kv_len, device, 1.0f);
    }
    case StorageKind::RotorSym3:
    case StorageKind::RotorSym4:
      TRY_VOID(check_shared_kv_len(kv_len, TRY(rotor_sym_accumulated_seq(st))));
      return producer->rotor_sym_flash_over_store(queries, mask, kv_len, device, 1.0f);
    case StorageKind::IsoSym3:
    case StorageKind::IsoSym4:
      TRY_VOID(check_shared_kv_len(kv_len, TRY(iso_sym_accumulated_seq(st))));
      return producer->iso_sym_flash_over_store(queries, mask, kv_len, device, 1.0f);
    default: break;
  }
  return common::fail(Error::mlx(std::string("sdpa_shared: storage variant ") + producer->storage().name() +
                                 " has no fused-over-store consumer path \xE2\x80\x94 a producer must not report a "
                                 "store-backed share for it"));
}

// Equality is required in both directions: a store that holds 101 entries for a reported 100 is
// refused just like one that holds 99.
Result<void> check_shared_kv_len(int32_t reported, int32_t held) {
  if (reported == held) return {};
  return common::fail(Error::mlx("shared-KV length desync: producer reported kv_len=" + std::to_string(reported) +
                                 ", store holds " + std::to_string(held)));
}

Result<Array> slice_decode_fp16_v(const KvCache& cache, int32_t kv_len, Device device) {
  if (!cache.decode_fp16_v())
    return common::fail(Error::mlx(
        "decode_fp16_v missing on a store-backed share \xE2\x80\x94 the fused arms maintain it on every append, so "
        "this is an internal invariant violation"));
  const Array& v = *cache.decode_fp16_v();
  if (v.ndim() != 4) return common::fail(Error::mlx("decode_fp16_v rank != 4, got " + std::to_string(v.ndim())));
  const auto s = v.shape();
  // The mirror may be longer than the share, and the slice below drops the tail. A shorter one
  // cannot supply the requested positions.
  if (kv_len > s[2])
    return common::fail(Error::mlx("shared-KV length " + std::to_string(kv_len) +
                                   " exceeds the bf16 V mirror (v_seq=" + std::to_string(s[2]) + ")"));
  return v.slice({0, 0, 0, 0}, {s[0], s[1], kv_len, s[3]}, {1, 1, 1, 1}, device);
}

// Cuts both decoded mirrors to the cache's current offset and wraps them as a dense share. The new
// keys and values serve only to check the shapes. It has to run after the dispatch that fills the
// mirrors.
Result<SharedKv> slice_decode_fp16_for_consumer(const KvCache& cache, const Array& new_keys, const Array& new_values,
                                                Device device) {
  if (!cache.decode_fp16_k())
    return common::fail(Error::mlx("decode_fp16_k missing after dispatch \xE2\x80\x94 internal invariant violated"));
  if (!cache.decode_fp16_v())
    return common::fail(Error::mlx("decode_fp16_v missing after dispatch \xE2\x80\x94 internal invariant violated"));
  const Array& k = *cache.decode_fp16_k();
  const Array& v = *cache.decode_fp16_v();
  if (k.ndim() != 4 || v.ndim() != 4)
    return common::fail(Error::mlx("decode_fp16_k/v rank != 4 (k=" + std::to_string(k.ndim()) +
                                   ", v=" + std::to_string(v.ndim()) + ")"));
  const auto ks = k.shape();
  const auto vs = v.shape();
  if (cache.offset() > ks[2] || cache.offset() > vs[2])
    return common::fail(Error::mlx("offset " + std::to_string(cache.offset()) + " exceeds bf16 mirror length (k_seq=" +
                                   std::to_string(ks[2]) + ", v_seq=" + std::to_string(vs[2]) + ")"));
  const auto nk = new_keys.shape();
  const auto nv = new_values.shape();
  // Axis 2 has no name because the loops below skip it: the mirror covers the sequence so far and
  // the new arrays just one step, so their lengths may differ.
  const char* axes[] = {"B", "kv_h", nullptr, "head_dim"};
  for (int axis : {0, 1, 3}) {
    if (ks[axis] != nk[axis])
      return common::fail(Error::mlx(std::string("decode_fp16_k ") + axes[axis] + " axis mismatch: mirror=" +
                                     std::to_string(ks[axis]) + ", new_k=" + std::to_string(nk[axis])));
  }
  for (int axis : {0, 1, 3}) {
    if (vs[axis] != nv[axis])
      return common::fail(Error::mlx(std::string("decode_fp16_v ") + axes[axis] + " axis mismatch: mirror=" +
                                     std::to_string(vs[axis]) + ", new_v=" + std::to_string(nv[axis])));
  }
  // A mirror of [1, 8, 256, 64] at offset 100 becomes [1, 8, 100, 64], which leaves out the
  // positions not yet filled.
  Array cut_k = TRY(k.slice({0, 0, 0, 0}, {ks[0], ks[1], cache.offset(), ks[3]}, {1, 1, 1, 1}, device));
  Array cut_v = TRY(v.slice({0, 0, 0, 0}, {vs[0], vs[1], cache.offset(), vs[3]}, {1, 1, 1, 1}, device));
  return SharedKv(SharedKv::Bf16{std::move(cut_k), std::move(cut_v)});
}

}  // namespace tessel::kv_quant
