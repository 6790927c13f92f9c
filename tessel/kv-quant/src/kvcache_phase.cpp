// Prefill-to-decode switch and truncation.

#include <algorithm>
#include <string>

#include "common/log.h"
#include "attention/store_flash.h"
#include "kind_rows.h"
#include "mirror_seed_decode.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::update";

Result<Array> seq_rows(const Array& a, int32_t start, int32_t stop, Device device) {
  const auto s = a.shape();
  return a.slice({0, 0, start, 0}, {s[0], s[1], stop, s[3]}, {1, 1, 1, 1}, device);
}

Result<void> eval_if(const std::optional<Array>& a) {
  if (!a) return {};
  return a->eval();
}

// The sides of the bf16 mirror that the end of prefill keeps, as the type's row says (the
// affine types' none becomes both where the layer's keys and values are shared with later
// layers, which read them in bf16). A layer left in plain bf16 keeps both.
struct MirrorSeed {
  bool k = true, v = true;
};

// Whether a layer of the type keeps the copy under the decode-mirror setting: as the setting
// says; by default where the type has no store flash path, and also where that kernel does not
// read the layer's head size (Gemma 4's global layers have heads of 512): without the copy each
// step would decode the layer's whole stores.
bool keeps_mirror(const KindRow& row, int64_t head_dim) {
  switch (kernel_switches::current().decode_mirror) {
    case kernel_switches::DecodeMirror::Always: return true;
    case kernel_switches::DecodeMirror::Never: return false;
    case kernel_switches::DecodeMirror::Default: break;
  }
  return !decodes_over_stores(row) || !store_flash_takes_head_dim(head_dim);
}

MirrorSeed mirror_seed(const KindRow& row, StorageKind storage, int64_t head_dim) {
  if (storage == StorageKind::None || storage == StorageKind::Paged) return {};
  switch (*row.mirror) {
    case MirrorSides::Both: return {};
    case MirrorSides::None: return {false, false};
    case MirrorSides::ValuesOnly: return {false, true};
    case MirrorSides::BySetting: return keeps_mirror(row, head_dim) ? MirrorSeed{} : MirrorSeed{false, false};
  }
  return {};
}

const char* flag_text(bool on) { return on ? "true" : "false"; }

}  // namespace

void KvCache::enter_prefill() {
  if (rotating_) return;
  phase_ = KvPhase::Prefill;
  prefill_k_.reset();
  prefill_v_.reset();
}

Result<void> KvCache::eval_prefill_state() const {
  if (rotating_) {
    TRY_VOID(eval_if(rotating_->ring_k));
    return eval_if(rotating_->ring_v);
  }
  TRY_VOID(eval_if(prefill_k_));
  return eval_if(prefill_v_);
}

Result<void> KvCache::exit_prefill(Device device) {
  if (rotating_) return {};
  phase_ = KvPhase::Decode;
  std::optional<Array> raw_k = std::move(prefill_k_);
  std::optional<Array> raw_v = std::move(prefill_v_);
  prefill_k_.reset();
  prefill_v_.reset();
  if (!raw_k || !raw_v) return {};
  const bool mixed = storage_.mixed_state.has_value();
  const bool codec = !mixed && storage_.kind != StorageKind::None && storage_.kind != StorageKind::Paged;
  if (codec && !storage_has_codec_arm(storage_.kind))
    return common::fail(Error::kv_storage_mismatch("None", storage_.name()));

  // The prefill buffers already have room for the capacity: a kept side becomes the decode
  // mirror as it is, so the first decode step writes its row in place instead of copying the
  // prompt's rows into a new buffer.
  TRY_VOID(raw_k->eval());
  TRY_VOID(raw_v->eval());
  MirrorSeed seed = mirror_seed(kind_row(quant_.kind()), storage_.kind, raw_k->shape().back());
  if (mixed && shares_kv_ && storage_.kind != StorageKind::RotKTq4V) seed = MirrorSeed{};
  if (common::min_log_level() <= common::LogLevel::Debug)
    common::log(common::LogLevel::Debug, kTarget, "exit_prefill: compact fp16 decode seed materialised (total_seq tokens)",
                {{"total_seq", std::to_string(offset_)},
                 {"max_seq", std::to_string(raw_k->shape()[2])},
                 {"k_seeded", flag_text(seed.k)},
                 {"v_seeded", flag_text(seed.v)}});
  // The stores are installed only when both sides encoded; a failure leaves the old stores and
  // mirror in place (the raw buffers are gone either way).
  if (codec) TRY_VOID(build_codec_stores(*raw_k, *raw_v, device));
  if (mixed) TRY_VOID(build_mixed_state(*raw_k, *raw_v, device));
  // A layer whose rows the codec does not tile went back to plain bf16 and keeps both sides.
  if (storage_.kind == StorageKind::None) seed = MirrorSeed{};
  decode_fp16_k_.reset();
  decode_fp16_v_.reset();
  if (seed.k) decode_fp16_k_ = std::move(raw_k);
  if (seed.v) decode_fp16_v_ = std::move(raw_v);
  // The new mirror holds every row.
  mirror_stale_from_ = -1;
  return {};
}

Result<void> KvCache::exit_prefill_as_stored(Device device) {
  TRY_VOID(exit_prefill(device));
  // seed_mirror_from_stores decides which caches have a mirror it can rebuild; it leaves the others
  // without one, and they get their raw mirror back below.
  if (!decode_fp16_k_ || !decode_fp16_v_) return {};
  std::optional<Array> raw_k = std::move(decode_fp16_k_);
  std::optional<Array> raw_v = std::move(decode_fp16_v_);
  decode_fp16_k_.reset();
  decode_fp16_v_.reset();
  auto seeded = seed_mirror_from_stores(device);
  if (!seeded.ok() || !decode_fp16_k_ || !decode_fp16_v_) {
    // The type keeps no mirror of both sides after all, or the decode failed: the raw one stays.
    decode_fp16_k_ = std::move(raw_k);
    decode_fp16_v_ = std::move(raw_v);
  }
  return seeded;
}

Result<void> KvCache::seed_mirror_from_stores(Device device) {
  if (rotating_ || phase_ != KvPhase::Decode || decode_fp16_k_ || decode_fp16_v_ || offset_ <= 0) return {};
  const CodecStore* k_store = storage_.k_store.get();
  const CodecStore* v_store = storage_.v_store.get();
  if (storage_.mixed_state || !storage_has_codec_arm(storage_.kind) || k_store == nullptr) return {};
  const int64_t head_dim = k_store->shape()[3];
  const KindRow& row = kind_row(quant_.kind());
  if (!keeps_mirror(row, head_dim)) return {};
  const MirrorSeed seed = mirror_seed(row, storage_.kind, head_dim);
  // A mirror of one side only would send the next step down a path that expects both.
  if (!seed.k || !seed.v || k_store == nullptr || v_store == nullptr) return {};
  if (k_store->tokens() != offset_ || v_store->tokens() != offset_) return {};
  return decode_stores_into_mirror(device);
}

Result<void> KvCache::decode_stores_into_mirror(Device device) {
  const int32_t rows = std::max(static_cast<int32_t>(std::min<uint32_t>(storage_.max_seq, INT32_MAX)), offset_);
  auto mirror_of = [&](const CodecStore& store) -> Result<Array> {
    const Array decoded = TRY(decode_for_mirror(store, device));
    const auto s = decoded.shape();
    // One new buffer, the decoded rows then the room, written once each.
    std::optional<Array> out;
    if (rows > s[2]) {
      const Array room = TRY(mlx::ops::arith::zeros({s[0], s[1], rows - s[2], s[3]}, mlx::Dtype::Bf16, device));
      out = TRY(mlx::ops::arith::concatenate({&decoded, &room}, 2, device));
    } else {
      out = TRY(decoded.contiguous());
    }
    TRY_VOID(out->eval());
    return std::move(*out);
  };
  Array k = TRY(mirror_of(*storage_.k_store));
  Array v = TRY(mirror_of(*storage_.v_store));
  decode_fp16_k_ = std::move(k);
  decode_fp16_v_ = std::move(v);
  mirror_stale_from_ = -1;
  return {};
}

void KvCache::forget_failed_step(int32_t offset_before) {
  if (rotating_) return;
  offset_ = offset_before;
  // Stores that took the step (a cache without a mirror) drop it too.
  for (CodecStore* store : {storage_.k_store.get(), storage_.v_store.get()})
    if (store != nullptr && store->tokens() > offset_before) store->truncate_to(offset_before);
  for (PagedStore* pages : {storage_.paged_k.get(), storage_.paged_v.get()})
    if (pages != nullptr && pages->total_tokens() > offset_before) pages->truncate_to(offset_before);
  if (storage_.mixed_state) storage_.mixed_state->truncate_to(offset_before);
}

Result<void> KvCache::truncate_to(int32_t n) {
  if (rotating_) return truncate_ring(n);
  // The mirror's rows past n become stale and are overwritten by later steps. A count outside
  // [0, offset] would claim rows that were never written.
  offset_ = std::clamp(n, 0, std::max(offset_, 0));
  for (CodecStore* store : {storage_.k_store.get(), storage_.v_store.get()})
    if (store != nullptr) store->truncate_to(std::min(offset_, store->tokens()));
  for (PagedStore* pages : {storage_.paged_k.get(), storage_.paged_v.get()})
    if (pages != nullptr) pages->truncate_to(std::min(offset_, pages->total_tokens()));
  // The affine state keeps its first n positions, like the stores.
  if (storage_.mixed_state) storage_.mixed_state->truncate_to(offset_);
  // A cache that holds raw prefill rows keeps them below n and stays in prefill, taking prompt
  // rows after them: a snapshot cut back mid-prompt resumes the prefill it came from. Any other
  // cache decodes from n on.
  if (!prefill_k_ || !prefill_v_) phase_ = KvPhase::Decode;
  flash_len_ = std::min(flash_len_, offset_);
  if (mirror_stale_from_ >= offset_) mirror_stale_from_ = -1;
  // Shadow positions below the new length still hold the same mirror keys.
  if (fused_qk_shadow_) fused_qk_shadow_->filled = std::min(fused_qk_shadow_->filled, offset_);
  return {};
}

void KvCache::keep_ring_undo(int32_t rows) {
  if (!rotating_) return;
  rotating_->undo.emplace();
  rotating_->undo_rows = rows;
}

Result<void> KvCache::truncate_ring(int32_t n) {
  RotatingState& ring = *rotating_;
  if (n < 0) n = 0;
  std::optional<std::vector<RotatingState::Overwritten>> undo = std::move(ring.undo);
  ring.undo.reset();
  const int32_t taken_back = ring.tokens_seen - n;
  if (undo && taken_back > 0 && taken_back <= static_cast<int32_t>(undo->size()) && ring.ring_k && ring.ring_v) {
    // Each write taken back, newest first: its slot gets its old row back and is where the
    // next write goes, as it was before.
    for (int32_t i = 0; i < taken_back; ++i) {
      const RotatingState::Overwritten& row = (*undo)[undo->size() - 1 - size_t(i)];
      const auto s = row.k.shape();
      Array k = TRY(ring.ring_k->slice_update(row.k, {0, 0, row.slot, 0}, {s[0], s[1], row.slot + 1, s[3]},
                                              {1, 1, 1, 1}, Device::Gpu));
      const auto sv = row.v.shape();
      Array v = TRY(ring.ring_v->slice_update(row.v, {0, 0, row.slot, 0}, {sv[0], sv[1], row.slot + 1, sv[3]},
                                              {1, 1, 1, 1}, Device::Gpu));
      ring.ring_k = std::move(k);
      ring.ring_v = std::move(v);
      ring.write_pos = row.slot;
    }
    ring.tokens_seen = n;
    offset_ = n;
    return {};
  }
  if (ring.tokens_seen < ring.window) {
    const int32_t cut = std::min(ring.tokens_seen, offset_ - n);
    if (cut > 0) {
      ring.tokens_seen -= cut;
      ring.write_pos -= cut;
    }
    offset_ = ring.tokens_seen;
    return {};
  }
  // A wrapped (or over-long) ring: put it in time order and drop the newest positions. That is
  // only sound while the ring still holds the window that position n attends.
  if (!ring.ring_k || !ring.ring_v || n >= ring.tokens_seen) {
    offset_ = ring.tokens_seen;
    return {};
  }
  const Device device = Device::Gpu;
  Array ordered_k = TRY(ring.temporal_order(*ring.ring_k, device));
  Array ordered_v = TRY(ring.temporal_order(*ring.ring_v, device));
  const int32_t held = ordered_k.shape()[2];
  const int32_t drop = ring.tokens_seen - n;
  const int32_t remaining = held - drop;
  const int32_t needed = std::min(n, ring.window - 1);
  if (ring.keep > 0 || remaining < needed) {
    return common::fail(Error::mlx("truncate_to: sliding-window ring cannot be cut to " + std::to_string(n) +
                                   " tokens (it holds the last " + std::to_string(held) + " of " +
                                   std::to_string(ring.tokens_seen) + ", window " + std::to_string(ring.window) +
                                   "); re-prefill this layer"));
  }
  Array kept_k = TRY(seq_rows(ordered_k, 0, remaining, device));
  Array kept_v = TRY(seq_rows(ordered_v, 0, remaining, device));
  ring.ring_k = std::move(kept_k);
  ring.ring_v = std::move(kept_v);
  ring.tokens_seen = n;
  ring.write_pos = remaining;
  offset_ = n;
  return {};
}

}  // namespace tessel::kv_quant
