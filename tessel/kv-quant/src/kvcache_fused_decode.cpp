// The fused single-token decode steps of the iso and rotor cache types: the step's key row (and
// value row) encoded on the device straight into the stores' rings, then attention over the
// packed rows. Dense keys are never rebuilt.

#include <string>

#include "codec_arms.h"
#include "codec_steps.h"
#include "store_shape_text.h"
#include "tessel/kv-quant/fused_decode.h"
#include "tessel/kv-quant/gpu_ring_append.h"
#include "tessel/kv-quant/kvcache.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

// The rows that let one step function serve four cache types: the prefix goes into error texts,
// the flags choose the branches, and the two storage kinds are the ones the step accepts.
struct FusedFamily {
  const char* prefix;  // "rotor_sym_fused"
  // A symmetric family encodes its values into a store as well. Otherwise only the keys are packed
  // and the values stay dense in the V mirror.
  bool iso, symmetric;
  StorageKind three, four;
};

namespace {

// With both flags false, this is the one family whose key blocks are kept beside the ring.
constexpr FusedFamily kRotorK{"rotor_k_fused", false, false, StorageKind::RotorKOnly3,
                                       StorageKind::RotorKOnly4};
constexpr FusedFamily kIsoK{"iso_k_fused", true, false, StorageKind::IsoKOnly3, StorageKind::IsoKOnly4};
constexpr FusedFamily kIsoSym{"iso_sym_fused", true, true, StorageKind::IsoSym3, StorageKind::IsoSym4};
constexpr FusedFamily kRotorSym{"rotor_sym_fused", false, true, StorageKind::RotorSym3,
                                         StorageKind::RotorSym4};

// Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0 and passes, 96 &
// 95 is 64 and fails. The bit test alone would let zero through, hence d > 0.
bool power_of_two_within_cap(int32_t d) { return d > 0 && (d & (d - 1)) == 0 && d <= 512; }

// Reads four extents without a check, so the array must already be known to have rank 4.
Shape4 shape4(const Array& a) {
  const auto s = a.shape();
  return {s[0], s[1], s[2], s[3]};
}

// The key row into the K store's ring. The rotor K-only layout keeps its CPU blocks beside the
// ring; the others hold the rows in the ring alone.
Result<void> append_keys(CodecStore& store, bool keep_blocks, const Array& keys, const Shape4& step, int32_t ceiling) {
  const RingMode mode = keep_blocks ? RingMode::BlocksAndRing : RingMode::RingOnly;
  if (auto* r3 = dynamic_cast<QuantRotorK3*>(&store)) return rotor3_gpu_append_into_k_blocks(*r3, keys, step, mode, ceiling);
  if (auto* r4 = dynamic_cast<QuantRotorK4*>(&store)) return rotor4_gpu_append_into_k_blocks(*r4, keys, step, mode, ceiling);
  if (auto* i3 = dynamic_cast<QuantIsoK3*>(&store)) return iso3_gpu_append_into_k_blocks(*i3, keys, step, mode, ceiling);
  // The last case casts by reference, so a store that is none of the four types throws
  // std::bad_cast instead of returning an error.
  return iso4_gpu_append_into_k_blocks(dynamic_cast<QuantIsoK4&>(store), keys, step, mode, ceiling);
}

// Rotor value stores share one base, so a single cast covers both widths. Iso stores append
// through their base too, but the drop of their blocks needs the concrete type.
Result<void> append_values(CodecStore& store, const Array& values, const Shape4& step, int32_t ceiling) {
  if (auto* rotor = dynamic_cast<RotorStore<RotorBlocks>*>(&store))
    return rotor_v_gpu_append_ring_only(*rotor, values, step, ceiling);
  // A failed append returns here, so the blocks are dropped only once the ring has taken the rows.
  TRY_VOID(iso_v_gpu_append(dynamic_cast<IsoStore&>(store), values, step, RingMode::RingOnly, ceiling));
  if (auto* i3 = dynamic_cast<QuantIsoV3*>(&store)) drop_blocks_when_ring_live_iso_v3(*i3);
  else drop_blocks_when_ring_live_iso_v4(dynamic_cast<QuantIsoV4&>(store));
  return {};
}

// A store that matches neither base is left as it is.
void drop_key_blocks_when_ring_live(CodecStore& store) {
  if (auto* iso = dynamic_cast<IsoStore*>(&store)) iso->drop_blocks_when_ring_live();
  else if (auto* rotor = dynamic_cast<RotorStore<RotorKBlocks>*>(&store)) rotor->drop_blocks_when_ring_live();
}

}  // namespace

// There are three outcomes: an array is the finished attention output, an empty optional means the
// step was declined with the cache unchanged and the caller must take another path, and an error
// means the step failed.
Result<std::optional<Array>> KvCache::fused_store_step(const FusedFamily& f, const Array& queries, const Array& keys,
                                                       const Array& values, const Array* mask, float scale) {
  if (keys.ndim() != 4)
    return common::fail(Error::mlx(std::string(f.prefix) + ": new_k rank != 4, got " + shape_text(keys.shape())));
  const Shape4 step = shape4(keys);
  const int32_t head_dim = step[3];
  // Only a batch of one is taken. For iso types the head width must also divide into whole groups.
  // A mismatch in any of these declines the step and is not an error.
  const bool fits = step[0] == 1 && step[1] >= 1 && power_of_two_within_cap(head_dim) &&
                    (!f.iso || head_dim % kIsoGroupSize == 0) && (storage_.kind == f.three || storage_.kind == f.four);
  // A symmetric cache that still decodes through its bf16 mirror (after a prefill) keeps doing
  // so: its stores lag the mirror, and attending over them would drop the mirror's steps.
  if (!fits || (f.symmetric && decode_fp16_k_)) return std::optional<Array>();
  // Recorded only after the decline test, because a declined step must leave the cache as it was.
  if (f.symmetric) stream_dtype_ = values.dtype();

  const int32_t s = step[2];
  // The sum is formed in 64 bits so that a large offset cannot wrap. The ceiling is read after
  // this call, so the stores are given the limit that holds once room has been made.
  TRY_VOID(ensure_decode_capacity(int64_t{offset_} + s));
  const CodecArm* arm = arm_for_storage(storage_.kind);
  if (arm == nullptr) return common::fail(Error::mlx(std::string(f.prefix) + ": no codec row for the storage"));
  const int32_t ceiling = store_ceiling();
  const StoreSettings settings{storage_.planar_bits, storage_.v_bits, static_cast<uint32_t>(layer_index_), ceiling};
  // Stores are made on the first accepted step and reused afterwards; the settings matter only at
  // that moment.
  if (!storage_.k_store) storage_.k_store = make_iso_rotor_store(*arm, true, without_tokens(step), settings);
  if (f.symmetric && !storage_.v_store)
    storage_.v_store = make_iso_rotor_store(*arm, false, without_tokens(shape4(values)), settings);

  CodecStore& k_store = *storage_.k_store;
  // Must be read before the append, since it is the length the keys are cut back to if the values
  // fail.
  const int32_t k_before = k_store.tokens();
  const bool keep_blocks = !f.iso && !f.symmetric;
  TRY_VOID(append_keys(k_store, keep_blocks, keys, step, ceiling));
  if (!keep_blocks) drop_key_blocks_when_ring_live(k_store);

  if (!f.symmetric) {
    offset_ += s;
    const uint32_t capacity = f.iso ? TRY(iso_k_max_seq(storage_.kind, storage_.max_seq))
                                    : TRY(rotor_k_max_seq(storage_.kind, storage_.max_seq));
    const Array dense_v = TRY(update_decode_fp16_v_only(values, capacity, Device::Gpu));
    // The length comes from the storage, not from offset_. The keys are not passed to the
    // attention call, which works from the packed rows, while the values go in as the dense array
    // just returned by the mirror.
    const int32_t kv_len = f.iso ? TRY(iso_k_accumulated_seq(storage_)) : TRY(rotor_k_accumulated_seq(storage_));
    Array out = f.iso ? TRY(iso_k_flash_over_store(queries, dense_v, mask, kv_len, Device::Gpu, scale))
                      : TRY(rotor_k_flash_over_store(queries, dense_v, mask, kv_len, Device::Gpu, scale));
    return std::optional<Array>(std::move(out));
  }

  // A step is appended whole or not at all: keys whose values failed go again.
  if (auto appended = append_values(*storage_.v_store, values, shape4(values), ceiling); !appended.ok()) {
    // For example, with 10 tokens held and a step of 1, the keys stand at 11 here and go back to
    // 10, level with the values.
    k_store.truncate_to(k_before);
    return common::fail(std::move(appended).error());
  }
  // Advanced only when both stores hold the step, so a retry starts from the same position.
  offset_ += s;
  const int32_t kv_len = f.iso ? TRY(iso_sym_accumulated_seq(storage_)) : TRY(rotor_sym_accumulated_seq(storage_));
  Array out = f.iso ? TRY(iso_sym_flash_over_store(queries, mask, kv_len, Device::Gpu, scale))
                    : TRY(rotor_sym_flash_over_store(queries, mask, kv_len, Device::Gpu, scale));
  return std::optional<Array>(std::move(out));
}

// The four entry points differ only in the family they pass; the checks, the append and the
// attention are shared.
Result<std::optional<Array>> KvCache::update_and_sdpa_rotor_k_fused(const Array& queries, const Array& keys,
                                                                    const Array& values, const Array* mask,
                                                                    float scale) {
  return fused_store_step(kRotorK, queries, keys, values, mask, scale);
}

Result<std::optional<Array>> KvCache::update_and_sdpa_iso_k_fused(const Array& queries, const Array& keys,
                                                                  const Array& values, const Array* mask, float scale) {
  return fused_store_step(kIsoK, queries, keys, values, mask, scale);
}

Result<std::optional<Array>> KvCache::update_and_sdpa_iso_sym_fused(const Array& queries, const Array& keys,
                                                                    const Array& values, const Array* mask,
                                                                    float scale) {
  return fused_store_step(kIsoSym, queries, keys, values, mask, scale);
}

Result<std::optional<Array>> KvCache::update_and_sdpa_rotor_sym_fused(const Array& queries, const Array& keys,
                                                                      const Array& values, const Array* mask,
                                                                      float scale) {
  return fused_store_step(kRotorSym, queries, keys, values, mask, scale);
}

}  // namespace tessel::kv_quant
