#pragma once
// KvCache: the keys and values of one attention layer through prefill and decode.
//
// A cache collects raw bf16 rows while in Prefill, keeps a bf16 decode mirror in Decode, or
// keeps a sliding-window ring (then it never changes phase). Capacity grows in powers of two
// within the process-wide hard cap and the model's max-ctx ceiling. One thread uses a cache
// at a time; nothing here locks.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/bytes.h"
#include "tessel/kv-quant/fused_qk.h"
#include "tessel/kv-quant/mixed_quant.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/kv-quant/rotating.h"
#include "tessel/kv-quant/storage.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

enum class KvPhase : uint8_t { Decode = 0, Prefill = 1 };
struct CodecArm;
struct FusedFamily;

using KvPair = std::pair<mlx::Array, mlx::Array>;

// The process-wide hard cap on tokens per cache, read once from TESSEL_KV_MAX_SEQ_HARD_CAP.
std::optional<int32_t> kv_hard_cap();
// The capacity for a requested length: the next power of two (1 below 2, at most 2^30),
// clipped to the ceiling when there is one.
uint32_t grown_capacity(int64_t requested, std::optional<uint32_t> ceiling);

Result<std::pair<std::vector<float>, std::vector<float>>> arrays_to_f32(const mlx::Array& keys,
                                                                       const mlx::Array& values, mlx::Device device);

// Whether decode steps of a layout go to the bf16 decode mirror: the plain layout, and the
// codec layouts while the cache holds a mirror (their stores keep the prompt as encoded at the
// end of prefill).
bool decodes_through_mirror(StorageKind kind);
// Whether the end of prefill builds codec stores for the layout.
bool storage_has_codec_arm(StorageKind kind);
// The cache type of a layer rebuilt from stored data under a run of type `run`: the run's when
// the layer holds the run's layout, else the first payload-free type that writes the layout it
// holds. A run keeps k8v8 in some layers whatever its type, and plain bf16 where its type cannot
// be stored; such a layer labelled with the run's type would take the run's decode paths over a
// layout they do not read (the affine types refuse it outright).
KvQuant layer_quant_for_storage(const KvQuant& run, StorageKind stored);

class KvCache {
 public:
  // A cache for the cache type with the given capacity; refused when this build cannot store
  // that cache type.
  static Result<KvCache> with_quant_max_seq(const KvQuant& quant, uint32_t max_seq);
  // The same; a window above 0 gives the cache a sliding-window ring of that size.
  static Result<KvCache> with_quant_max_seq_window(const KvQuant& quant, uint32_t max_seq,
                                                   std::optional<int32_t> window);
  // Makes k and v the decode mirror (caches rebuilt from stored blocks).
  KvCache with_decode_fp16_seed(mlx::Array k, mlx::Array v) &&;
  // A decode-phase cache over a storage rebuilt from a stored block, holding `offset` tokens.
  static KvCache rebuilt(KvStorage storage, const KvQuant& quant, uint64_t layer_index, int32_t offset);

  KvCache(KvCache&&) noexcept = default;
  KvCache& operator=(KvCache&&) noexcept = default;

  // Appends one step [B, H, S, D] and returns the keys and values to attend over. A refused or
  // failed step leaves `offset` as it was.
  Result<KvPair> update(const mlx::Array& keys, const mlx::Array& values, mlx::Device device);
  // The raw prefill append; expects `offset` already advanced by the step.
  Result<KvPair> update_prefill_raw(const mlx::Array& keys, const mlx::Array& values, mlx::Device device);
  // Checks a decode step reaching `requested` tokens against the cap and ceiling and grows the
  // capacity when needed.
  Result<void> ensure_decode_capacity(int64_t requested);
  // Appends the step (rows [offset - S, offset)) to the bf16 decode mirror.
  Result<KvPair> update_decode_fp16(const mlx::Array& keys, const mlx::Array& values, uint32_t capacity,
                                    mlx::Device device);
  Result<mlx::Array> update_decode_fp16_v_only(const mlx::Array& values, uint32_t capacity, mlx::Device device);

  // A decode step whose keys and values are written into the mirror's rows by whoever makes
  // them (a product writing its output there) instead of appended by update(). This cache takes
  // such a step when it has a bf16 mirror [B, H, length, D] in decode phase, no ring, no store.
  bool takes_written_rows() const;
  // write(k mirror, v mirror, position) puts the step's rows at [position, position + step) of
  // the mirrors, replacing both with the written mirrors (unchanged on failure), and answers
  // rows [0, position + step) of each, the keys and values attention sees.
  using RowWriter = std::function<Result<KvPair>(mlx::Array& k, mlx::Array& v, int32_t position)>;
  // Checks and grows the capacity and the mirror as update() does for `step` rows, has write
  // fill them and counts them. A refused or failed step leaves `offset` as it was.
  Result<KvPair> update_written(int32_t step, const RowWriter& write, mlx::Device device);

  // The Mixed and RotK step (both phases): the step appended to the affine state and attended
  // over it; with want_kv it also goes to the bf16 mirror, whose keys and values come back.
  // A failed step leaves the cache's and the state's counts as they were.
  Result<std::pair<mlx::Array, std::optional<KvPair>>> update_and_sdpa_mixed_inner(
      const mlx::Array& queries, const mlx::Array& keys, const mlx::Array& values, const mlx::Array* mask,
      bool want_kv, mlx::Device device, float scale);
  // The RotKTq4V decode step: rotated 8-bit keys, turbo4 values decoded whole for the attention.
  Result<mlx::Array> update_and_sdpa_rot_k_tq4v(const mlx::Array& queries, const mlx::Array& keys,
                                                const mlx::Array& values, const mlx::Array* mask, mlx::Device device,
                                                float scale);
  // The same step for a shared-KV producer: its output and the dense keys (unrotated) and values
  // its consumers attend.
  Result<std::pair<mlx::Array, KvPair>> update_and_sdpa_rot_k_tq4v_shared_source(const mlx::Array& queries,
                                                                                const mlx::Array& keys,
                                                                                const mlx::Array& values,
                                                                                const mlx::Array* mask,
                                                                                mlx::Device device);

  // The k8v4 decode step over the flash buffers. `appended` tells whether the step is in the
  // cache; with no output the caller attends some other way and, when appended, must not
  // append the step again.
  struct FlashStep {
    std::optional<mlx::Array> output;
    bool appended = false;
  };
  Result<FlashStep> update_and_sdpa_k8v4_flash_inner(const mlx::Array& queries, const mlx::Array& keys,
                                                     const mlx::Array& values, const mlx::Array* mask,
                                                     bool keep_mirror, mlx::Device device, float scale);
  // The decode step of a cache without a mirror whose keys and values the store flash kernel
  // reads (k8v4, k8v8, the k8vturbo types, planar, planar3, tsym3 and tsym4; batch 1, head size
  // 64, 128 or 256, on the device, no mask array, at most 16 rows in causal order): appended to
  // the stores and attended over their device rows, each row as a one-row step at its place
  // would be. Nothing, with the cache untouched, when the step does not fit.
  Result<std::optional<mlx::Array>> update_and_sdpa_over_stores(const mlx::Array& queries, const mlx::Array& keys,
                                                                const mlx::Array& values, std::string_view mask_mode,
                                                                const mlx::Array* mask, mlx::Device device,
                                                                float scale);
  // Fills the mirror rows that locked flash steps skipped from the flash buffers (decoded q8 and
  // turbo4); nothing to do when none were skipped. Every path that reads the mirror runs it.
  Result<void> refresh_mirror_from_flash();
  int32_t flash_capacity() const { return flash_capacity_; }
  int32_t flash_len() const { return flash_len_; }
  // The four flash buffers (absent until the first flash step), in the order k codes, k scales,
  // v codes, v scales.
  std::array<const std::optional<mlx::Array>*, 4> flash_buffers() const {
    return {&flash_k_codes_, &flash_k_scales_, &flash_v_codes_, &flash_v_scales_};
  }

  // Single-token decode steps (batch 1, on the device) that append the step's row to the iso or
  // rotor stores' rings and attend straight over the packed rows; the K-only types keep their
  // values in the bf16 V mirror. Nothing comes back, and the cache is untouched, when the member
  // declines the step (batch, head size or storage not its own; a symmetric cache still decoding
  // through its bf16 mirror).
  Result<std::optional<mlx::Array>> update_and_sdpa_rotor_k_fused(const mlx::Array& queries, const mlx::Array& keys,
                                                                  const mlx::Array& values, const mlx::Array* mask,
                                                                  float scale);
  Result<std::optional<mlx::Array>> update_and_sdpa_iso_k_fused(const mlx::Array& queries, const mlx::Array& keys,
                                                                const mlx::Array& values, const mlx::Array* mask,
                                                                float scale);
  Result<std::optional<mlx::Array>> update_and_sdpa_iso_sym_fused(const mlx::Array& queries, const mlx::Array& keys,
                                                                  const mlx::Array& values, const mlx::Array* mask,
                                                                  float scale);
  Result<std::optional<mlx::Array>> update_and_sdpa_rotor_sym_fused(const mlx::Array& queries, const mlx::Array& keys,
                                                                    const mlx::Array& values, const mlx::Array* mask,
                                                                    float scale);
  // The planar K-only step: decides before it appends (declining leaves the cache untouched);
  // once the key row is in the store it answers or fails.
  Result<std::optional<mlx::Array>> update_and_sdpa_planar_k_fused(const mlx::Array& queries, const mlx::Array& keys,
                                                                   const mlx::Array& values, const mlx::Array* mask,
                                                                   float scale);
  // Over the planar store's packed view: planar flash decode when its switch is on and the head
  // size a power of two, else the planar fused-Q·K scores, softmax and the product with V.
  Result<mlx::Array> planar_k_flash_over_store(const mlx::Array& queries, const mlx::Array& dense_v,
                                               const mlx::Array* mask, int32_t kv_len, mlx::Device device,
                                               float scale) const;
  // One decode position attended over the first kv_len tokens of the stores' rings (K-only: with
  // the given dense values [B, H, kv_len, D]), in the queries' element type.
  Result<mlx::Array> rotor_k_flash_over_store(const mlx::Array& queries, const mlx::Array& dense_v,
                                              const mlx::Array* mask, int32_t kv_len, mlx::Device device,
                                              float scale) const;
  Result<mlx::Array> iso_k_flash_over_store(const mlx::Array& queries, const mlx::Array& dense_v,
                                            const mlx::Array* mask, int32_t kv_len, mlx::Device device,
                                            float scale) const;
  Result<mlx::Array> rotor_sym_flash_over_store(const mlx::Array& queries, const mlx::Array* mask, int32_t kv_len,
                                                mlx::Device device, float scale) const;
  Result<mlx::Array> iso_sym_flash_over_store(const mlx::Array& queries, const mlx::Array* mask, int32_t kv_len,
                                              mlx::Device device, float scale) const;

  // A decode step attended through the packed-K shadow (fused_qk.h): the step goes to the bf16
  // mirror and the shadow, the scores come from the packed keys. Nothing, with the cache as it
  // was, when the path is off or the step, type, storage or shadow does not fit.
  Result<std::optional<mlx::Array>> try_fused_qk_dispatch(const mlx::Array& queries, const mlx::Array& keys,
                                                          const mlx::Array& values, const mlx::Array* mask,
                                                          mlx::Device device, float scale);
  // Encodes mirror positions [start, start + n) of K into the shadow.
  Result<void> populate_fused_qk_shadow_from_fp16(int32_t start, int32_t n);
  const std::optional<FusedQkShadow>& fused_qk_shadow() const { return fused_qk_shadow_; }

  // Prefill-to-decode switch; the prefill buffers become the decode mirror, except the sides a
  // cache type keeps only in its stores (both for the symmetric iso and rotor types and for the
  // affine types of a layer that shares no keys, K for the K-only iso and rotor types). A cache
  // with a ring is left alone by all three.
  void enter_prefill();
  Result<void> eval_prefill_state() const;
  Result<void> exit_prefill(mlx::Device device);
  // The same switch, leaving the cache as a stored block of it reads back: a block keeps the
  // stores' codes, not the raw rows, so where the type keeps a decode mirror of both sides beside
  // its stores, the mirror holds the rows decoded from the stores (seed_mirror_from_stores)
  // instead of the raw ones. A prefill that goes on from here attends over what a prompt served
  // from the block attends over. Other caches end as exit_prefill leaves them; on a failure the
  // raw mirror stays.
  Result<void> exit_prefill_as_stored(mlx::Device device);
  // A cache rebuilt from a stored block holds only its stores: decodes them once into the bf16
  // mirror, with room for the capacity as the end of prefill leaves it, so its decode steps take
  // the paths they take after a prefill. Nothing changes for a type that keeps no mirror (or not
  // both sides), a cache that has one, or stores that do not hold every token.
  Result<void> seed_mirror_from_stores(mlx::Device device);
  // A cache whose decode mirror of both sides runs past its codec stores (the rows its decode
  // steps appended): encodes those mirror rows into the stores and puts the rows decoded from
  // the new codes in their place, so the cache holds its last rows as a stored block of it reads
  // back (seed_mirror_from_stores decodes the same codes to the same rows). The flash buffers and
  // the packed-K shadow forget the rows replaced. Nothing changes for a cache of any other form
  // (no mirror, no stores, stores that hold every row or more); on a failure before the rows are
  // written into the mirror the cache is as it was.
  Result<void> store_mirror_rows(mlx::Device device);
  // The rest of a prompt run blockwise past a block boundary, on a cache whose type keeps no
  // decode mirror (its decode steps attend over its codes): begin_block_tail decodes the stores
  // once into a bf16 mirror, so the rest's chunks attend over that in the activations' type, as a
  // mirror-keeping type's chunks do, and store_mirror_rows keeps it as its blocks read back at
  // every boundary; end_block_tail stores the rows past the last boundary and drops the mirror,
  // so decode attends over the codes again and the cache holds what it held without one. Nothing
  // changes for a cache of any other form (a mirror already, no stores of both sides, stores that
  // lack rows, the iso and rotor layouts, whose steps attend over their own rings); on a failure
  // the cache keeps what it had (a failed end keeps the mirror, which then takes the steps).
  Result<void> begin_block_tail(mlx::Device device);
  Result<void> end_block_tail(mlx::Device device);
  // Whether the cache holds the mirror begin_block_tail made.
  bool holds_block_tail_mirror() const { return block_tail_mirror_; }

  // Shortens the cache to its first n tokens; one that holds raw prefill rows stays in prefill,
  // any other decodes from there. A sliding-window ring that no longer holds the window the n-th
  // position needs is refused with an error (the cache is unchanged) and the caller re-prefills.
  Result<void> truncate_to(int32_t n);

  // An independent copy sharing the device arrays; of a decode mirror with room past `offset`,
  // the copy shares only the first `offset` rows, which this cache never writes again.
  Result<KvCache> try_deep_clone() const;
  // Bytes held by the stores, mirrors, ring and flash buffers (raw prefill buffers excluded).
  uint64_t resident_bytes() const;
  // Finishes pending work of the cache's arrays.
  Result<void> eval_gpu_state() const;

  // The element type recorded by the fused paths, or an error when none was recorded.
  Result<mlx::Dtype> recorded_stream_dtype() const;

  // Tokens held: the rows of the stores, mirror or ring that attention sees.
  int32_t offset() const { return offset_; }
  KvPhase phase() const { return phase_; }
  const KvQuant& quant() const { return quant_; }
  const KvStorage& storage() const { return storage_; }
  std::optional<uint32_t> ceiling() const { return ceiling_; }
  uint64_t layer_index() const { return layer_index_; }
  // The sliding-window ring, when the cache has one.
  const std::optional<RotatingState>& rotating() const { return rotating_; }
  const std::optional<mlx::Array>& prefill_k() const { return prefill_k_; }
  const std::optional<mlx::Array>& prefill_v() const { return prefill_v_; }
  const std::optional<mlx::Array>& decode_fp16_k() const { return decode_fp16_k_; }
  const std::optional<mlx::Array>& decode_fp16_v() const { return decode_fp16_v_; }

  // The model's max-ctx, set once by whoever sizes a model's caches; growth stops there.
  void set_ceiling(uint32_t ceiling) { ceiling_ = ceiling; }
  void set_layer_index(uint64_t index) { layer_index_ = index; }
  // Forgets the step appended since the count was `offset_before`, after its attention failed.
  // The bf16 layouts only count their rows, so lowering the count drops it; a ring keeps the
  // step (undoing it would cost a copy per step).
  void forget_failed_step(int32_t offset_before);
  // The next `rows` one-row writes of a ring keep the rows they overwrite, so truncate_to can
  // take them back exactly (until a cut, an update of several rows or a further write). No-op
  // without a ring.
  void keep_ring_undo(int32_t rows);

 private:
  friend struct KvCacheTestPeer;  // tests reach states that take thousands of steps to build

  KvCache(KvStorage storage, const KvQuant& quant) : storage_(std::move(storage)), quant_(quant) {}

  Result<KvPair> update_ring(const mlx::Array& keys, const mlx::Array& values, mlx::Device device);
  Result<KvPair> update_decode(const mlx::Array& keys, const mlx::Array& values, mlx::Device device);
  Result<void> truncate_ring(int32_t n);
  // Encodes the whole prompt (raw rows [0, offset)) into new stores of the cache type's layout.
  Result<void> build_codec_stores(const mlx::Array& raw_k, const mlx::Array& raw_v, mlx::Device device);
  // Whether the layout's keys (values) encode on the device's kernel path, as the end of
  // prefill encodes them.
  bool encodes_k_on_device(const CodecArm& arm, mlx::Device device) const;
  bool encodes_v_on_device(const CodecArm& arm, mlx::Device device) const;
  // The decode step of a codec layout (`path`): the mirror takes it while there is one; else the
  // step is encoded into the stores (made on the first step) and the stores are decoded whole.
  // A cache of another layout is refused.
  Result<KvPair> update_codec_path(StorageKind path, const mlx::Array& keys, const mlx::Array& values,
                                   mlx::Device device);
  // The decode step of an iso or rotor layout (kvcache_iso_rotor_decode.cpp): per side the
  // codec's own encode on the caller's device and a decode of the whole store; the K-only
  // types encode every step and serve V from the bf16 V mirror.
  Result<KvPair> update_iso_rotor_path(const CodecArm& arm, const mlx::Array& keys, const mlx::Array& values,
                                       mlx::Device device);
  // The decode step of a paged cache on the GPU: encoded into pages, all positions gathered and
  // decoded; the mirror takes the step while there is one, and every step on the CPU.
  Result<KvPair> update_paged(const mlx::Array& keys, const mlx::Array& values, mlx::Device device);
  // The end of prefill of the Mixed, RotK and RotKTq4V types: the prompt into the affine state
  // (and the RotKTq4V value store).
  Result<void> build_mixed_state(const mlx::Array& raw_k, const mlx::Array& raw_v, mlx::Device device);
  // A bf16 mirror of the affine state's held positions (keys turned back out of the rotated
  // basis), with room for the capacity: for a layer that starts sharing its keys in decode.
  Result<void> seed_mirror_from_affine_state(mlx::Dtype dtype, mlx::Device device);
  // The RotKTq4V decode append: the key view and the dense values (decode_values), or the key
  // view alone.
  Result<std::pair<MixedTuple, std::optional<mlx::Array>>> append_rot_k_tq4v(const mlx::Array& keys,
                                                                             const mlx::Array& values,
                                                                             mlx::Device device,
                                                                             bool decode_values = true);
  Result<void> alloc_flash_buffers(int32_t batch, int32_t heads, int32_t dim, int32_t rows);
  Result<void> grow_flash_buffers(int32_t batch, int32_t heads, int32_t dim, int32_t rows);
  Result<void> append_flash_buffers_from_fp16(int32_t start, int32_t count);
  Result<void> append_flash_buffers_from_new(const mlx::Array& keys, const mlx::Array& values, int32_t start,
                                             int32_t count);
  Result<void> write_flash_rows(const mlx::Array& keys, const mlx::Array& values, int32_t start, int32_t count);
  // The fused iso and rotor decode step (kvcache_fused_decode.cpp), one family at a time.
  Result<std::optional<mlx::Array>> fused_store_step(const FusedFamily& family, const mlx::Array& queries,
                                                     const mlx::Array& keys, const mlx::Array& values,
                                                     const mlx::Array* mask, float scale);
  // A layer whose rows the codec's groups do not tile keeps plain bf16 K and V (with a warning).
  void fall_back_to_bf16(const Shape4& k_shape, const Shape4& v_shape);
  // The stores' ceiling: the capacity, within int32.
  int32_t store_ceiling() const;
  // The stores decoded into a new bf16 mirror with room for the capacity (both sides).
  Result<void> decode_stores_into_mirror(mlx::Device device);

  // `offset_` moves only with the buffers it counts: every append, truncation and phase switch
  // updates both, so attention never reads rows past what was written.
  std::optional<mlx::Array> prefill_k_;  // raw bf16 [B, H, capacity, D] of the prefill phase
  std::optional<mlx::Array> prefill_v_;
  std::optional<mlx::Array> decode_fp16_k_;  // bf16 decode mirror [B, H, mirror length, D]
  std::optional<mlx::Array> decode_fp16_v_;
  std::optional<mlx::Array> flash_k_codes_;  // contiguous buffers of the flash decode path
  std::optional<mlx::Array> flash_k_scales_;
  std::optional<mlx::Array> flash_v_codes_;
  std::optional<mlx::Array> flash_v_scales_;
  std::optional<RotatingState> rotating_;
  std::optional<uint32_t> ceiling_;
  KvStorage storage_;  // its max_seq is the capacity, grown within the hard cap and ceiling
  KvQuant quant_;
  uint64_t layer_index_ = 0;
  int32_t offset_ = 0;
  int32_t flash_capacity_ = 0;
  int32_t flash_len_ = 0;  // never above offset_
  // The first mirror row that locked flash steps left unwritten (-1: none); the flash buffers
  // hold it and every row after it.
  int32_t mirror_stale_from_ = -1;
  KvPhase phase_ = KvPhase::Decode;
  std::optional<mlx::Dtype> stream_dtype_;
  // Set by the first step that hands the layer's keys and values to later layers (a shared-KV
  // producer): the affine types then keep their bf16 mirror past the end of prefill.
  bool shares_kv_ = false;
  // The mirror is begin_block_tail's, which end_block_tail drops.
  bool block_tail_mirror_ = false;
  // The packed-K shadow of the fused Q·K path: made at its first engaged step, never copied.
  std::optional<FusedQkShadow> fused_qk_shadow_;
};

}  // namespace tessel::kv_quant
