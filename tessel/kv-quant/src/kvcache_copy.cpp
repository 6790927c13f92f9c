// Deep copy, resident bytes and evaluation of a whole cache.

#include <algorithm>

#include "tessel/kv-quant/bytes.h"
#include "tessel/kv-quant/kvcache.h"

namespace tessel::kv_quant {

using mlx::Array;

namespace {

Result<std::optional<Array>> clone_opt(const std::optional<Array>& a) {
  if (!a) return std::optional<Array>();
  return std::optional<Array>(TRY(a->try_clone()));
}

// The mirror's first `rows` rows. A mirror with room to spare shares only the rows in use with
// the copy: the original goes on appending past them in place, with nothing copied, and the
// spare rows go back to the system once the original is gone (the runtime's shared prefix).
Result<std::optional<Array>> clone_used_rows(const std::optional<Array>& a, int32_t rows) {
  if (!a || a->ndim() != 4 || a->shape()[2] <= rows) return clone_opt(a);
  return std::optional<Array>(TRY(a->share_prefix_rows(std::max(rows, 0))));
}

Result<void> eval_if(const std::optional<Array>& a) {
  if (!a) return {};
  return a->eval();
}

}  // namespace

Result<KvCache> KvCache::try_deep_clone() const {
  KvCache copy(TRY(storage_.try_deep_clone()), quant_);
  // A snapshot taken after prefill keeps the prompt's rows, not the capacity behind them.
  copy.prefill_k_ = TRY(clone_used_rows(prefill_k_, offset_));
  copy.prefill_v_ = TRY(clone_used_rows(prefill_v_, offset_));
  copy.decode_fp16_k_ = TRY(clone_used_rows(decode_fp16_k_, offset_));
  copy.decode_fp16_v_ = TRY(clone_used_rows(decode_fp16_v_, offset_));
  if (rotating_) {
    RotatingState ring;
    ring.ring_k = TRY(clone_opt(rotating_->ring_k));
    ring.ring_v = TRY(clone_opt(rotating_->ring_v));
    ring.tokens_seen = rotating_->tokens_seen;
    ring.window = rotating_->window;
    ring.keep = rotating_->keep;
    ring.write_pos = rotating_->write_pos;
    copy.rotating_ = std::move(ring);
  }
  copy.flash_k_codes_ = TRY(clone_opt(flash_k_codes_));
  copy.flash_k_scales_ = TRY(clone_opt(flash_k_scales_));
  copy.flash_v_codes_ = TRY(clone_opt(flash_v_codes_));
  copy.flash_v_scales_ = TRY(clone_opt(flash_v_scales_));
  copy.flash_capacity_ = flash_capacity_;
  copy.flash_len_ = flash_len_;
  copy.mirror_stale_from_ = mirror_stale_from_;
  copy.ceiling_ = ceiling_;
  copy.offset_ = offset_;
  copy.layer_index_ = layer_index_;
  copy.phase_ = phase_;
  copy.stream_dtype_ = stream_dtype_;
  copy.shares_kv_ = shares_kv_;
  copy.block_tail_mirror_ = block_tail_mirror_;
  return copy;
}

uint64_t KvCache::resident_bytes() const {
  const uint64_t filled = offset_ > 0 ? static_cast<uint64_t>(offset_) : 0;
  uint64_t total = 0;
  auto add_filled = [&](const std::optional<Array>& a) {
    if (a) total += filled_seq_bytes(*a, filled);
  };
  auto add_full = [&](const std::optional<Array>& a) {
    if (a) total += array_bytes(*a);
  };
  total += storage_.store_bytes();
  add_filled(prefill_k_);
  add_filled(prefill_v_);
  add_filled(decode_fp16_k_);
  add_filled(decode_fp16_v_);
  if (rotating_) {
    add_filled(rotating_->ring_k);
    add_filled(rotating_->ring_v);
  }
  add_full(flash_k_codes_);
  add_full(flash_k_scales_);
  add_full(flash_v_codes_);
  add_full(flash_v_scales_);
  return total;
}

Result<void> KvCache::eval_gpu_state() const {
  if (rotating_) {
    TRY_VOID(eval_if(rotating_->ring_k));
    return eval_if(rotating_->ring_v);
  }
  for (const CodecStore* store : {storage_.k_store.get(), storage_.v_store.get()})
    if (store != nullptr) TRY_VOID(store->eval_gpu_state());
  if (storage_.mixed_state) TRY_VOID(storage_.mixed_state->eval_gpu_state());
  TRY_VOID(eval_if(decode_fp16_k_));
  TRY_VOID(eval_if(decode_fp16_v_));
  TRY_VOID(eval_if(prefill_k_));
  return eval_if(prefill_v_);
}

}  // namespace tessel::kv_quant
