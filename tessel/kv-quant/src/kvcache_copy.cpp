// Deep copy, resident bytes and evaluation of a whole cache.

#include "tessel/kv-quant/bytes.h"
#include "tessel/kv-quant/kvcache.h"

namespace tessel::kv_quant {

using mlx::Array;

namespace {

Result<std::optional<Array>> clone_opt(const std::optional<Array>& a) {
  if (!a) return std::optional<Array>();
  return std::optional<Array>(TRY(a->try_clone()));
}

Result<void> eval_if(const std::optional<Array>& a) {
  if (!a) return {};
  return a->eval();
}

}  // namespace

Result<KvCache> KvCache::try_deep_clone() const {
  KvStorage copied_storage = storage;
  KvCache copy(copied_storage, quant);
  copy.prefill_k = TRY(clone_opt(prefill_k));
  copy.prefill_v = TRY(clone_opt(prefill_v));
  copy.decode_fp16_k = TRY(clone_opt(decode_fp16_k));
  copy.decode_fp16_v = TRY(clone_opt(decode_fp16_v));
  if (rotating) {
    RotatingState ring;
    ring.ring_k = TRY(clone_opt(rotating->ring_k));
    ring.ring_v = TRY(clone_opt(rotating->ring_v));
    ring.tokens_seen = rotating->tokens_seen;
    ring.window = rotating->window;
    ring.keep = rotating->keep;
    ring.write_pos = rotating->write_pos;
    copy.rotating = std::move(ring);
  }
  copy.flash_k_codes = TRY(clone_opt(flash_k_codes));
  copy.flash_k_scales = TRY(clone_opt(flash_k_scales));
  copy.flash_v_codes = TRY(clone_opt(flash_v_codes));
  copy.flash_v_scales = TRY(clone_opt(flash_v_scales));
  copy.flash_capacity = flash_capacity;
  copy.flash_len = flash_len;
  copy.ceiling = ceiling;
  copy.offset = offset;
  copy.layer_index = layer_index;
  copy.phase = phase;
  copy.stream_dtype = stream_dtype;
  return copy;
}

uint64_t KvCache::resident_bytes() const {
  const uint64_t filled = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  uint64_t total = 0;
  auto add_filled = [&](const std::optional<Array>& a) {
    if (a) total += filled_seq_bytes(*a, filled);
  };
  auto add_full = [&](const std::optional<Array>& a) {
    if (a) total += array_bytes(*a);
  };
  add_filled(decode_fp16_k);
  add_filled(decode_fp16_v);
  if (rotating) {
    add_filled(rotating->ring_k);
    add_filled(rotating->ring_v);
  }
  add_full(flash_k_codes);
  add_full(flash_k_scales);
  add_full(flash_v_codes);
  add_full(flash_v_scales);
  return total;
}

Result<void> KvCache::eval_gpu_state() const {
  if (rotating) {
    TRY_VOID(eval_if(rotating->ring_k));
    return eval_if(rotating->ring_v);
  }
  TRY_VOID(eval_if(decode_fp16_k));
  TRY_VOID(eval_if(decode_fp16_v));
  TRY_VOID(eval_if(prefill_k));
  return eval_if(prefill_v);
}

}  // namespace tessel::kv_quant
