// Attention of one decode position straight over an iso or rotor cache's store rings, and the
// token counts and capacities the fused steps read from a storage.

#include <string>

#include "store_shape_text.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/fused_decode.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/rotorquant_gpu.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// The code width of a storage among the two given variants, or the mismatch error.
Result<uint8_t> width_of(const KvStorage& storage, StorageKind three, StorageKind four, const char* expected) {
  if (storage.kind == three) return uint8_t{3};
  if (storage.kind == four) return uint8_t{4};
  return common::fail(Error::kv_storage_mismatch(expected, storage.name()));
}

// The token count is axis 2 of a [B, H, S, D] store shape. The rank is checked first because
// indexing a shorter shape would read past its end; prefix and what serve the error text.
Result<int32_t> seq_of(const CodecStore& store, const char* prefix, const char* what) {
  if (store.shape().size() < 3)
    return common::fail(Error::mlx(std::string(prefix) + ": " + what + " store shape " + shape_text(store.shape()) +
                                   " has no seq axis"));
  return store.shape()[2];
}

// A storage of another kind and one of the right kind without a K store give the same mismatch
// error, so callers can't tell them apart by type. The kind goes first, then the pointer, and the
// store is dereferenced last.
Result<int32_t> k_seq(const KvStorage& storage, StorageKind three, StorageKind four, const char* expected,
                      const char* prefix, const char* what) {
  if ((storage.kind != three && storage.kind != four) || !storage.k_store)
    return common::fail(Error::kv_storage_mismatch(expected, storage.name()));
  return seq_of(*storage.k_store, prefix, what);
}

// Like k_seq for caches that pack both sides, with the extra rule that K and V must hold equally
// many tokens. K at 12 and V at 11 is an error rather than a silent cut to the shorter, since
// scores and values would no longer line up.
Result<int32_t> pair_seq(const KvStorage& storage, StorageKind three, StorageKind four, const char* expected,
                         const char* prefix, const char* codec) {
  if ((storage.kind != three && storage.kind != four) || !storage.k_store || !storage.v_store)
    return common::fail(Error::kv_storage_mismatch(expected, storage.name()));
  const int32_t k = TRY(seq_of(*storage.k_store, prefix, (std::string(codec) + " K").c_str()));
  const int32_t v = TRY(seq_of(*storage.v_store, prefix, (std::string(codec) + " V").c_str()));
  if (k != v)
    return common::fail(Error::mlx(std::string(prefix) + ": K store seq " + num(k) + " != V store seq " + num(v) +
                                   " \xE2\x80\x94 the two axes would attend different prefixes"));
  return k;
}

// The query's heads and their grouping over kv_h KV heads.
Result<int32_t> heads_per_kv(const char* prefix, const Array& queries, int32_t kv_h) {
  // Expects queries as [B, heads, 1, D] and returns how many query heads share one KV head: 8
  // query heads over kv_h = 2 give 4.
  if (queries.ndim() != 4)
    return common::fail(Error::mlx(std::string(prefix) + ": Q shape rank != 4, got " + shape_text(queries.shape())));
  const auto q = queries.shape();
  if (q[2] != 1)
    return common::fail(Error::mlx(std::string(prefix) + ": q_seq must be 1 (decode-only), got " + num(q[2])));
  // kv_h < 1 has to be tested first, as it keeps the remainder from dividing by zero.
  if (kv_h < 1 || q[1] % kv_h != 0)
    return common::fail(Error::mlx(std::string(prefix) + ": n_q_heads=" + num(q[1]) + " not divisible by kv_h=" +
                                   num(kv_h)));
  return q[1] / kv_h;
}

// One error for three causes: a missing store, a store of another concrete type, and a ring that
// yields no packed view for this length.
Error ring_absent(const char* prefix, int32_t kv_len, uint8_t bits) {
  return Error::mlx(std::string(prefix) + ": GPU ring absent after a maintained append (kv_seq=" + num(kv_len) +
                    ", bits=" + num(bits) + ") \xE2\x80\x94 internal invariant violated");
}

// Finds the packed ring behind the abstract store. The caller names the concrete Store, as ring()
// is reached through that type. dynamic_cast on a null pointer gives null, so a missing store
// needs no test of its own. An error from packed_view is passed on as it is, while an empty
// optional becomes ring_absent; bits is used for that text alone.
template <class Store>
Result<QuantKGpuRing::View> view_of(const CodecStore* store, const char* prefix, int32_t kv_len, uint8_t bits,
                                    Device device) {
  const auto* ring_store = dynamic_cast<const Store*>(store);
  if (ring_store == nullptr) return common::fail(ring_absent(prefix, kv_len, bits));
  std::optional<QuantKGpuRing::View> view = TRY(ring_store->ring().packed_view(kv_len, device));
  if (!view) return common::fail(ring_absent(prefix, kv_len, bits));
  return std::move(*view);
}

// Brings the scores' result back to the dtype the caller's queries came in; when the two already
// agree the array is moved through without another op.
Result<Array> in_query_type(Array out, const Array& queries, Device device) {
  if (out.dtype() == queries.dtype()) return out;
  return out.astype(queries.dtype(), device);
}

// b, kv_h and head_dim of a dense V [B, H, S, D].
Result<FlashDecodeDims> dense_dims(const char* prefix, const Array& dense_v, int32_t kv_len) {
  // The length comes from kv_len and not from the array's own axis 2. The last field,
  // heads_per_kv, is left at 0 and each caller must fill it from the queries before it launches.
  if (dense_v.ndim() != 4)
    return common::fail(Error::mlx(std::string(prefix) + ": V rank != 4, got " + shape_text(dense_v.shape())));
  const auto v = dense_v.shape();
  return FlashDecodeDims{v[0], v[1], kv_len, v[3], 0};
}

// The same dims for caches without a dense V, taken from the store's shape; heads_per_kv is again
// 0 until the caller sets it.
FlashDecodeDims store_dims(const CodecStore& store, int32_t kv_len) {
  const Shape4& s = store.shape();
  return FlashDecodeDims{s[0], s[1], kv_len, s[3], 0};
}

}  // namespace

Result<Array> KvCache::rotor_k_flash_over_store(const Array& queries, const Array& dense_v, const Array* mask,
                                                int32_t kv_len, Device device, float scale) const {
  constexpr const char* p = "rotor_k_fused";
  const uint8_t bits = TRY(width_of(storage_, StorageKind::RotorKOnly3, StorageKind::RotorKOnly4,
                                    "RotorKOnly3 | RotorKOnly4"));
  // This must come before the rotor table is read: once view_of succeeds, k_store is non-null and
  // a RotorStore<RotorKBlocks>. The reference cast below relies on that, since it would throw
  // std::bad_cast on another type.
  const QuantKGpuRing::View view =
      TRY(view_of<RotorStore<RotorKBlocks>>(storage_.k_store.get(), p, kv_len, bits, device));
  const Array rotors =
      TRY(rotor_table_to_array(dynamic_cast<const RotorStore<RotorKBlocks>&>(*storage_.k_store).rotors()));
  FlashDecodeDims d = TRY(dense_dims(p, dense_v, kv_len));
  d.heads_per_kv = TRY(heads_per_kv(p, queries, d.kv_h));
  // The code width is a template argument of the kernel entry, so the run-time value has to be
  // turned into one of two calls. width_of returns 3 or 4 and nothing else, which makes the second
  // branch the 4-bit one.
  Array out = bits == 3 ? TRY(rotor_flash_decode_sdpa<3>(queries, view.codes, view.scales, view.norms, rotors, dense_v,
                                                         mask, scale, d.b, d.kv_h, kv_len, d.head_dim, d.heads_per_kv,
                                                         device))
                        : TRY(rotor_flash_decode_sdpa<4>(queries, view.codes, view.scales, view.norms, rotors, dense_v,
                                                         mask, scale, d.b, d.kv_h, kv_len, d.head_dim, d.heads_per_kv,
                                                         device));
  return in_query_type(std::move(out), queries, device);
}

// The same path as the rotor version without a rotor table: the iso rotation is one fixed
// quaternion and is not stored with the cache.
Result<Array> KvCache::iso_k_flash_over_store(const Array& queries, const Array& dense_v, const Array* mask,
                                              int32_t kv_len, Device device, float scale) const {
  constexpr const char* p = "iso_k_fused";
  const uint8_t bits =
      TRY(width_of(storage_, StorageKind::IsoKOnly3, StorageKind::IsoKOnly4, "IsoKOnly3 | IsoKOnly4"));
  const QuantKGpuRing::View view = TRY(view_of<IsoStore>(storage_.k_store.get(), p, kv_len, bits, device));
  FlashDecodeDims d = TRY(dense_dims(p, dense_v, kv_len));
  d.heads_per_kv = TRY(heads_per_kv(p, queries, d.kv_h));
  Array out = bits == 3 ? TRY(iso_flash_decode_sdpa<3>(queries, view.codes, view.scales, view.norms, dense_v, mask,
                                                       scale, d.b, d.kv_h, kv_len, d.head_dim, d.heads_per_kv, device))
                        : TRY(iso_flash_decode_sdpa<4>(queries, view.codes, view.scales, view.norms, dense_v, mask,
                                                       scale, d.b, d.kv_h, kv_len, d.head_dim, d.heads_per_kv, device));
  return in_query_type(std::move(out), queries, device);
}

// Both sides are packed here, so there is no dense V argument. K and V stores have different block
// types, RotorKBlocks and RotorBlocks, and each brings its own view and its own rotor table;
// swapping the two types would make view_of fail.
Result<Array> KvCache::rotor_sym_flash_over_store(const Array& queries, const Array* mask, int32_t kv_len,
                                                  Device device, float scale) const {
  constexpr const char* p = "rotor_sym_fused";
  const uint8_t bits =
      TRY(width_of(storage_, StorageKind::RotorSym3, StorageKind::RotorSym4, "RotorSym3 | RotorSym4"));
  // Tested ahead of the views, so a cache lacking either side reports the absent ring before any
  // work is done on the other.
  if (!storage_.k_store || !storage_.v_store) return common::fail(ring_absent(p, kv_len, bits));
  const QuantKGpuRing::View k = TRY(view_of<RotorStore<RotorKBlocks>>(storage_.k_store.get(), p, kv_len, bits, device));
  const QuantKGpuRing::View v = TRY(view_of<RotorStore<RotorBlocks>>(storage_.v_store.get(), p, kv_len, bits, device));
  const Array k_rotors =
      TRY(rotor_table_to_array(dynamic_cast<const RotorStore<RotorKBlocks>&>(*storage_.k_store).rotors()));
  const Array v_rotors =
      TRY(rotor_table_to_array(dynamic_cast<const RotorStore<RotorBlocks>&>(*storage_.v_store).rotors()));
  FlashDecodeDims d = store_dims(*storage_.k_store, kv_len);
  d.heads_per_kv = TRY(heads_per_kv(p, queries, d.kv_h));
  // These views hold addresses of the locals above, so k, v and both rotor arrays must stay alive
  // until the launch call has returned.
  const RotorPackedView kv{&k.codes, &k.scales, &k.norms, &k_rotors}, vv{&v.codes, &v.scales, &v.norms, &v_rotors};
  Array out = bits == 3 ? TRY(rotor_flash_decode_symv_sdpa<3>(queries, kv, vv, mask, d, device, scale))
                        : TRY(rotor_flash_decode_symv_sdpa<4>(queries, kv, vv, mask, d, device, scale));
  return in_query_type(std::move(out), queries, device);
}

// The iso twin of the rotor function above. Both sides use the same IsoStore type, so nothing in
// the types would catch K and V being exchanged; the order kv, vv in the call carries that
// meaning.
Result<Array> KvCache::iso_sym_flash_over_store(const Array& queries, const Array* mask, int32_t kv_len,
                                                Device device, float scale) const {
  constexpr const char* p = "iso_sym_fused";
  const uint8_t bits = TRY(width_of(storage_, StorageKind::IsoSym3, StorageKind::IsoSym4, "IsoSym3 | IsoSym4"));
  if (!storage_.k_store || !storage_.v_store) return common::fail(ring_absent(p, kv_len, bits));
  const QuantKGpuRing::View k = TRY(view_of<IsoStore>(storage_.k_store.get(), p, kv_len, bits, device));
  const QuantKGpuRing::View v = TRY(view_of<IsoStore>(storage_.v_store.get(), p, kv_len, bits, device));
  FlashDecodeDims d = store_dims(*storage_.k_store, kv_len);
  d.heads_per_kv = TRY(heads_per_kv(p, queries, d.kv_h));
  const IsoPackedView kv{&k.codes, &k.scales, &k.norms}, vv{&v.codes, &v.scales, &v.norms};
  Array out = bits == 3 ? TRY(iso_flash_decode_symv_sdpa<3>(queries, kv, vv, mask, d, device, scale))
                        : TRY(iso_flash_decode_symv_sdpa<4>(queries, kv, vv, mask, d, device, scale));
  return in_query_type(std::move(out), queries, device);
}

// The prefix is the same text the matching over-store method uses, so errors of one fused step
// read alike wherever they arise.
Result<int32_t> rotor_k_accumulated_seq(const KvStorage& storage) {
  return k_seq(storage, StorageKind::RotorKOnly3, StorageKind::RotorKOnly4,
               "RotorKOnly3 | RotorKOnly4 with a live K buffer", "rotor_k_fused", "rotor K");
}

Result<int32_t> iso_k_accumulated_seq(const KvStorage& storage) {
  return k_seq(storage, StorageKind::IsoKOnly3, StorageKind::IsoKOnly4, "IsoKOnly3 | IsoKOnly4 with a live K buffer",
               "iso_k_fused", "iso K");
}

// Goes through pair_seq, so a K and V length mismatch is reported when the count is read, before
// any attention is launched.
Result<int32_t> rotor_sym_accumulated_seq(const KvStorage& storage) {
  return pair_seq(storage, StorageKind::RotorSym3, StorageKind::RotorSym4,
                  "RotorSym3 | RotorSym4 with live K and V buffers", "rotor_sym_fused", "rotor");
}

Result<int32_t> iso_sym_accumulated_seq(const KvStorage& storage) {
  return pair_seq(storage, StorageKind::IsoSym3, StorageKind::IsoSym4, "IsoSym3 | IsoSym4 with live K and V buffers",
                  "iso_sym_fused", "iso");
}

// Works from the kind alone and needs no live store. max_seq comes back unchanged; what the call
// adds is the check that the kind belongs to this fused step.
Result<uint32_t> rotor_k_max_seq(StorageKind kind, uint32_t max_seq) {
  if (kind == StorageKind::RotorKOnly3 || kind == StorageKind::RotorKOnly4) return max_seq;
  return common::fail(Error::kv_storage_mismatch("RotorKOnly3 | RotorKOnly4", storage_variant_name(kind)));
}

Result<uint32_t> iso_k_max_seq(StorageKind kind, uint32_t max_seq) {
  if (kind == StorageKind::IsoKOnly3 || kind == StorageKind::IsoKOnly4) return max_seq;
  return common::fail(Error::kv_storage_mismatch("IsoKOnly3 | IsoKOnly4", storage_variant_name(kind)));
}

// Before the first append there is no store, so the current rotor_qjl switch decides. Once a store
// exists its own qjl_s decides, and flipping the switch later has no effect on it. A K store of
// another type is refused.
bool rotor_fused_allowed(const KvStorage& storage) {
  if (!storage.k_store) return !kernel_switches::current().rotor_qjl;
  const auto* store = dynamic_cast<const RotorStore<RotorKBlocks>*>(storage.k_store.get());
  return store != nullptr && !store->qjl_s().has_value();
}

}  // namespace tessel::kv_quant
