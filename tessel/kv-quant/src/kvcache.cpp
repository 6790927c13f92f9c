/*
 * Appends keys and values of shape [B, H, L, D] to a layer's cache along axis 2 and returns the
 * rows that attention reads. update is the entry point: a cache with a window goes to the ring, a
 * prefill step is written raw as bf16, and a decode step first secures capacity and is then sent
 * on by storage kind. offset_ is the shared row count; update raises it before calling the prefill
 * and decode writers, which find their start as offset_ minus the step. Errors travel out through
 * TRY, and a guard then puts offset_ back.
 */
#include "tessel/kv-quant/kvcache.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/log.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::update";

// Rows [0, length) of a [B, H, L, D] array.
Result<Array> leading_rows(const Array& a, int32_t length, Device device) {
  const auto s = a.shape();
  return a.slice({0, 0, 0, 0}, {s[0], s[1], length, s[3]}, {1, 1, 1, 1}, device);
}

// Row `at` of a [B, H, L, D] array.
Result<Array> seq_row(const Array& a, int32_t at, Device device) {
  const auto s = a.shape();
  return a.slice({0, 0, at, 0}, {s[0], s[1], at + 1, s[3]}, {1, 1, 1, 1}, device);
}

// a with rows [start, start + rows of update) replaced by update.
Result<Array> write_rows(const Array& a, const Array& update, int32_t start, Device device) {
  // The end bound comes from the update's own row count: 3 rows at start 10 replace rows [10, 13).
  // B, H and D are taken from the update too, so it must match `a` on those axes to replace whole
  // rows.
  const auto s = update.shape();
  return a.slice_update(update, {0, 0, start, 0}, {s[0], s[1], start + s[2], s[3]}, {1, 1, 1, 1}, device);
}

// The caller owns the result in both cases, so the writers need not care which type came in.
Result<Array> as_bf16(const Array& a, Device device) {
  if (a.dtype() == Dtype::Bf16) return a.try_clone();
  return a.astype(Dtype::Bf16, device);
}

// MLX is lazy: without this, pending writes would pile up in the graph from step to step.
// async_eval only schedules the work, and its result is dropped, so a failure to start does not
// fail the step.
void start_eval(const Array& a) { (void)a.async_eval(); }

std::string num(int64_t v) { return std::to_string(v); }

// Restores `offset` unless the guarded step succeeded.
class OffsetGuard {
 public:
  // Keeps a reference to the cache's own counter, so it must not outlive the cache. It has to be
  // made before the offset moves; a TRY that returns early then runs the destructor, which puts
  // the old count back.
  explicit OffsetGuard(int32_t& offset) : offset_(offset), saved_(offset) {}
  ~OffsetGuard() {
    if (!committed_) offset_ = saved_;
  }
  // Keeps whatever offset_ holds by now, including a count that update_decode_fp16 has restarted.
  void commit() { committed_ = true; }

 private:
  int32_t& offset_;
  int32_t saved_;
  bool committed_ = false;
};

}  // namespace

Result<KvCache> KvCache::with_quant_max_seq(const KvQuant& quant, uint32_t max_seq) {
  KvStorage storage = TRY(KvStorage::create(quant, max_seq));
  return KvCache(std::move(storage), quant);
}

// Without a window, or with one of zero or less, the result is the plain cache. With one, update
// sends its calls to the ring, which keeps the arrays as they arrive and does not read storage_,
// so the codec of `quant` plays no part in those steps.
Result<KvCache> KvCache::with_quant_max_seq_window(const KvQuant& quant, uint32_t max_seq,
                                                   std::optional<int32_t> window) {
  KvCache cache = TRY(with_quant_max_seq(quant, max_seq));
  if (window && *window > 0) {
    cache.rotating_.emplace();
    cache.rotating_->window = *window;
  }
  return cache;
}

// Consumes the cache and hands it back, so call it on a temporary or a moved cache. offset_ and
// phase_ stay as they are. A seed with fewer rows than the capacity is fine: the next
// update_decode_fp16 copies it to the front of a full-size buffer.
KvCache KvCache::with_decode_fp16_seed(Array k, Array v) && {
  decode_fp16_k_ = std::move(k);
  decode_fp16_v_ = std::move(v);
  return std::move(*this);
}

Result<KvPair> KvCache::update(const Array& keys, const Array& values, Device device) {
  // The ring keeps its own count and sets offset_ from it, so it goes round the guard, the phase
  // and the capacity checks.
  if (rotating_) return update_ring(keys, values, device);
  const int32_t step = TRY(keys.dim(2));
  // Rows that locked flash steps kept only in the flash buffers go back to the mirror first.
  if (phase_ == KvPhase::Decode) TRY_VOID(refresh_mirror_from_flash());
  OffsetGuard guard(offset_);
  if (phase_ == KvPhase::Prefill) {
    offset_ += step;
    KvPair out = TRY(update_prefill_raw(keys, values, device));
    guard.commit();
    return out;
  }
  // Runs before offset_ moves, and in 64 bits so that the sum cannot overflow int32.
  TRY_VOID(ensure_decode_capacity(static_cast<int64_t>(offset_) + step));
  offset_ += step;
  KvPair out = TRY(update_decode(keys, values, device));
  guard.commit();
  return out;
}

// Expects offset_ to include the new rows already. Mixed and RotKTq4V are refused in this phase
// only; in prefill, update stores their raw rows like those of other kinds.
Result<KvPair> KvCache::update_decode(const Array& keys, const Array& values, Device device) {
  switch (storage_.kind) {
    case StorageKind::None:
      return update_decode_fp16(keys, values, storage_.max_seq, device);
    case StorageKind::Mixed:
    case StorageKind::RotKTq4V:
      return common::fail(Error::mlx(
          "Contract violation: KvCache::update called on a Mixed/RotKTq4V cache. These caches MUST be driven through "
          "KvCache::update_and_sdpa (universal wrapper). Direct update() bypasses the quantized SDPA and leaves the "
          "cache in an inconsistent state."));
    case StorageKind::Paged:
      return update_paged(keys, values, device);
    default:
      return update_codec_path(storage_.kind, keys, values, device);
  }
}

// A step of several rows puts the ring in time order and appends to it; a step of one row writes
// in place. tokens_seen counts the rows given so far, and write_pos is the next row to write.
Result<KvPair> KvCache::update_ring(const Array& keys, const Array& values, Device device) {
  RotatingState& ring = *rotating_;
  const auto shape = keys.shape();
  const int32_t step = shape[2];
  if (step != 1) {
    // The log records single overwritten rows by position. A multi-row step moves rows about, so
    // its entries would no longer name the right places.
    ring.undo.reset();
    if (!ring.ring_k) {
      // Both clones exist before either member is set, so a failure cannot leave keys without
      // values.
      Array k = TRY(keys.try_clone());
      Array v = TRY(values.try_clone());
      ring.ring_k = std::move(k);
      ring.ring_v = std::move(v);
    } else {
      // After a wrap the oldest rows sit in the middle of the buffer, so time order has to be
      // restored before the oldest are cut.
      Array ordered_k = TRY(ring.temporal_order(*ring.ring_k, device));
      Array ordered_v = TRY(ring.temporal_order(*ring.ring_v, device));
      const int32_t length = ordered_k.shape()[2];
      // One more than the excess over the window: a ring of 1000 rows with a window of 1000 gives
      // 1, which makes room for the first new row. The other new rows may take the ring past the
      // window until the next single-row step trims it.
      const int32_t count = length - ring.window + 1;
      Array trimmed_k = TRY(RotatingState::trim(ring.keep, count, ordered_k, &keys, device));
      Array trimmed_v = TRY(RotatingState::trim(ring.keep, count, ordered_v, &values, device));
      ring.ring_k = std::move(trimmed_k);
      ring.ring_v = std::move(trimmed_v);
    }
    ring.tokens_seen += step;
    // Points past the last row; the next single-row step grows, trims or wraps from there.
    ring.write_pos = ring.ring_k->shape()[2];
    offset_ = ring.tokens_seen;
    return KvPair{TRY(ring.ring_k->try_clone()), TRY(ring.ring_v->try_clone())};
  }

  const int32_t length_before = ring.ring_k ? ring.ring_k->shape()[2] : 0;
  // tokens_seen reaching the length means that no spare zero rows are left. With a window of 1000
  // the ring grows to 256, 512 and 768 rows, then by 232 to 1000, after which this is skipped.
  if (!ring.ring_k || (ring.tokens_seen >= length_before && length_before < ring.window)) {
    // Grow by the room left in the window. This equals window - tokens_seen for a ring that was
    // never truncated and stays positive for one that was.
    const int32_t grow = std::min(ring.window - length_before, 256);
    const int32_t v_dim = values.shape()[3];
    Array zeros_k = TRY(mlx::ops::arith::zeros({shape[0], shape[1], grow, shape[3]}, keys.dtype(), device));
    Array zeros_v = TRY(mlx::ops::arith::zeros({shape[0], shape[1], grow, v_dim}, keys.dtype(), device));
    if (!ring.ring_k) {
      ring.ring_k = std::move(zeros_k);
      ring.ring_v = std::move(zeros_v);
    } else {
      Array grown_k = TRY(mlx::ops::arith::concatenate({&*ring.ring_k, &zeros_k}, 2, device));
      Array grown_v = TRY(mlx::ops::arith::concatenate({&*ring.ring_v, &zeros_v}, 2, device));
      ring.ring_k = std::move(grown_k);
      ring.ring_v = std::move(grown_v);
    }
    ring.write_pos = length_before;
  }
  const int32_t length = ring.ring_k->shape()[2];
  // A long prompt can leave more rows than the window: 1500 rows with a window of 1000 ask trim
  // for 500, and writing goes on at `keep`.
  if (length > ring.window) {
    Array k = TRY(RotatingState::trim(ring.keep, length - ring.window, *ring.ring_k, nullptr, device));
    Array v = TRY(RotatingState::trim(ring.keep, length - ring.window, *ring.ring_v, nullptr, device));
    ring.ring_k = std::move(k);
    ring.ring_v = std::move(v);
    ring.write_pos = ring.keep;
  } else if (ring.write_pos == ring.window) {
    // The wrap. With a window of 4 and keep 1, rows 1, 2 and 3 are overwritten in turn while row 0
    // stays.
    ring.write_pos = ring.keep;
  }
  // A full log is dropped whole, not shortened, since a rollback needs every row overwritten since
  // the log began. Later steps record nothing until a new log is set.
  if (ring.undo && static_cast<int32_t>(ring.undo->size()) >= ring.undo_rows) ring.undo.reset();
  if (ring.undo) {
    // Copies the row out to host bytes. A slice would share the ring's buffer and, as a second
    // reference, keep the next write from happening in place. This has to run before write_rows
    // below, while the old row is still there.
    auto row_copy = [&](const Array& a) -> Result<Array> {
      const Array row = TRY(seq_row(a, ring.write_pos, device));
      const auto bytes = TRY(row.to_bytes());
      return Array::from_bytes(bytes, row.shape(), row.dtype());
    };
    ring.undo->push_back({ring.write_pos, TRY(row_copy(*ring.ring_k)), TRY(row_copy(*ring.ring_v))});
  }
  Array k = TRY(write_rows(*ring.ring_k, keys, ring.write_pos, device));
  Array v = TRY(write_rows(*ring.ring_v, values, ring.write_pos, device));
  ring.ring_k = std::move(k);
  ring.ring_v = std::move(v);
  ring.tokens_seen += 1;
  ring.write_pos += 1;
  start_eval(*ring.ring_k);
  start_eval(*ring.ring_v);
  offset_ = ring.tokens_seen;
  // Once the ring has wrapped, these rows are in storage order, not time order. Below the window,
  // only the first tokens_seen rows are returned, which leaves out the zero rows added by growth.
  if (ring.tokens_seen >= ring.window) return KvPair{TRY(ring.ring_k->try_clone()), TRY(ring.ring_v->try_clone())};
  return KvPair{TRY(leading_rows(*ring.ring_k, ring.tokens_seen, device)),
                TRY(leading_rows(*ring.ring_v, ring.tokens_seen, device))};
}

Result<KvPair> KvCache::update_prefill_raw(const Array& keys_in, const Array& values_in, Device device) {
  Array keys = TRY(as_bf16(keys_in, device));
  Array values = TRY(as_bf16(values_in, device));
  const auto shape = keys.shape();
  const int32_t step = shape[2];
  // offset_ already includes this step, so this is where the new rows start: offset_ 612 and a
  // step of 100 give 512.
  const int32_t old = offset_ - step;
  // Both limits are tested before any buffer changes, and a length equal to the limit passes: with
  // a cap of 4096, only 4097 rows or more fail.
  if (auto cap = kv_hard_cap(); cap && *cap < offset_) {
    common::log(common::LogLevel::Warn, kTarget, "KV hard cap exceeded \xE2\x80\x94 rejecting prefill request",
                {{"requested", num(offset_)}, {"cap", num(*cap)}});
    return common::fail(Error::kv_hard_cap_exceeded(offset_, *cap));
  }
  if (ceiling_ && static_cast<int64_t>(*ceiling_) < offset_) {
    common::log(common::LogLevel::Warn, kTarget, "KV max-ctx ceiling exceeded \xE2\x80\x94 rejecting prefill request",
                {{"requested", num(offset_)}, {"ceiling", num(*ceiling_)}});
    return common::fail(Error::kv_ceiling_exceeded(offset_, static_cast<int32_t>(*ceiling_)));
  }
  if (static_cast<int64_t>(offset_) > storage_.max_seq) {
    // After prefill the rows may live in the bf16 decode copy or in encoded stores, which this
    // branch does not resize. Growth is allowed only while neither holds anything.
    const bool legal = !decode_fp16_k_ && !decode_fp16_v_ && !storage_.holds_quantized_data();
    if (!legal)
      return common::fail(Error::mlx(
          "grow not legal after exit_prefill \xE2\x80\x94 current_max_seq exceeded on resumed cache; raise --max-ctx or "
          "TESSEL_KV_MAX_SEQ_HARD_CAP"));
    const uint32_t grown = grown_capacity(offset_, ceiling_);
    common::log(common::LogLevel::Info, kTarget, "KV prefill buffer grow",
                {{"from", num(storage_.max_seq)}, {"to", num(grown)}, {"needed_seq", num(offset_)}});
    if (prefill_k_ && prefill_v_) {
      Array new_k = TRY(mlx::ops::arith::zeros({shape[0], shape[1], static_cast<int32_t>(grown), shape[3]},
                                               keys.dtype(), device));
      Array new_v = TRY(mlx::ops::arith::zeros({shape[0], shape[1], static_cast<int32_t>(grown), values.shape()[3]},
                                               values.dtype(), device));
      if (old > 0) {
        Array head_k = TRY(leading_rows(*prefill_k_, old, device));
        Array head_v = TRY(leading_rows(*prefill_v_, old, device));
        new_k = TRY(write_rows(new_k, head_k, 0, device));
        new_v = TRY(write_rows(new_v, head_v, 0, device));
      }
      start_eval(new_k);
      start_eval(new_v);
      prefill_k_ = std::move(new_k);
      prefill_v_ = std::move(new_v);
    } else {
      // Drops a lone side if there is one, so that both are allocated together further down at the
      // new capacity.
      prefill_k_.reset();
      prefill_v_.reset();
    }
    // Raised after the allocations that can fail, so a failed growth leaves the old capacity on
    // record.
    storage_.max_seq = grown;
  }
  // A copy holds only the rows it was copied with: room for the capacity comes back once it
  // takes more, in the buffer it shares with the run that made it where that buffer has the room
  // (the rows past the copy's are nobody's once that run is done), else in a new one.
  if (prefill_k_ && prefill_v_ && prefill_k_->shape()[2] < offset_) {
    // A copy cut back lets go of the rows past the cut first: they are its own no longer.
    if (prefill_k_->shape()[2] > old) {
      // With 500 rows held, a cut to 300 and a step of 250, old is 300 and offset_ 550: rows 300
      // to 499 are let go before the shared buffer is looked up.
      prefill_k_ = TRY(leading_rows(*prefill_k_, old, device));
      prefill_v_ = TRY(leading_rows(*prefill_v_, old, device));
    }
    Array whole_k = TRY(prefill_k_->shared_buffer());
    Array whole_v = TRY(prefill_v_->shared_buffer());
    // Both sides or neither, so that keys and values keep the same length. If either buffer is too
    // short, the next test still finds too few rows and copies into new ones.
    if (whole_k.shape()[2] >= offset_ && whole_v.shape()[2] >= offset_) {
      prefill_k_ = std::move(whole_k);
      prefill_v_ = std::move(whole_v);
    }
  }
  if (prefill_k_ && prefill_v_ && prefill_k_->shape()[2] < offset_) {
    const auto capacity = static_cast<int32_t>(storage_.max_seq);
    Array new_k = TRY(mlx::ops::arith::zeros({shape[0], shape[1], capacity, shape[3]}, keys.dtype(), device));
    Array new_v = TRY(mlx::ops::arith::zeros({shape[0], shape[1], capacity, values.shape()[3]}, values.dtype(), device));
    if (old > 0) {
      new_k = TRY(write_rows(new_k, TRY(leading_rows(*prefill_k_, old, device)), 0, device));
      new_v = TRY(write_rows(new_v, TRY(leading_rows(*prefill_v_, old, device)), 0, device));
    }
    prefill_k_ = std::move(new_k);
    prefill_v_ = std::move(new_v);
  }
  // Covers the first prefill step. The buffers take the full capacity at once, so later chunks
  // fill spare rows without a new allocation until max_seq is passed.
  if (!prefill_k_ || !prefill_v_) {
    const auto capacity = static_cast<int32_t>(storage_.max_seq);
    Array k = TRY(mlx::ops::arith::zeros({shape[0], shape[1], capacity, shape[3]}, keys.dtype(), device));
    Array v = TRY(mlx::ops::arith::zeros({shape[0], shape[1], capacity, values.shape()[3]}, values.dtype(), device));
    prefill_k_ = std::move(k);
    prefill_v_ = std::move(v);
  }
  Array k = TRY(write_rows(*prefill_k_, keys, old, device));
  Array v = TRY(write_rows(*prefill_v_, values, old, device));
  prefill_k_ = std::move(k);
  prefill_v_ = std::move(v);
  start_eval(*prefill_k_);
  start_eval(*prefill_v_);
  return KvPair{TRY(leading_rows(*prefill_k_, offset_, device)), TRY(leading_rows(*prefill_v_, offset_, device))};
}

Result<void> KvCache::ensure_decode_capacity(int64_t requested) {
  if (auto cap = kv_hard_cap(); cap && requested > *cap) {
    common::log(common::LogLevel::Warn, kTarget, "KV hard cap exceeded \xE2\x80\x94 rejecting decode step",
                {{"requested", num(requested)}, {"cap", num(*cap)}});
    return common::fail(Error::kv_hard_cap_exceeded(static_cast<int32_t>(requested), *cap));
  }
  if (ceiling_ && requested > static_cast<int64_t>(*ceiling_)) {
    common::log(common::LogLevel::Warn, kTarget, "KV max-ctx ceiling exceeded \xE2\x80\x94 rejecting decode step",
                {{"requested", num(requested)}, {"ceiling", num(*ceiling_)}});
    return common::fail(Error::kv_ceiling_exceeded(static_cast<int32_t>(std::min<int64_t>(requested, INT32_MAX)),
                                                   static_cast<int32_t>(*ceiling_)));
  }
  if (requested <= static_cast<int64_t>(storage_.max_seq)) return {};
  const uint32_t grown = grown_capacity(requested, ceiling_);
  common::log(common::LogLevel::Info, kTarget, "KV decode buffer grow",
              {{"from", num(storage_.max_seq)}, {"to", num(grown)}, {"needed_seq", num(requested)}});
  // Only the number changes here. update_decode_fp16 compares its buffer's rows with the capacity
  // it is given and moves to a larger buffer when they fall short.
  storage_.max_seq = grown;
  return {};
}

Result<KvPair> KvCache::update_decode_fp16(const Array& keys_in, const Array& values_in, uint32_t capacity,
                                           Device device) {
  Array keys = TRY(as_bf16(keys_in, device));
  Array values = TRY(as_bf16(values_in, device));
  const auto shape = keys.shape();
  const int32_t step = shape[2];
  int32_t old = offset_ - step;
  const char* cause = nullptr;
  if (!decode_fp16_k_) {
    cause = "first_step";
    // An offset with no rows behind it cannot serve as a write position. Capacity 1024, offset_
    // 3001 and a step of 1 give old 3000, so the count restarts at 1 and the row goes to position
    // 0.
    if (static_cast<int64_t>(old) >= static_cast<int64_t>(capacity)) {
      common::log(common::LogLevel::Warn, kTarget,
                  "SWA hydration: resetting out-of-range offset (phantom prefix discarded)",
                  {{"layer_max_seq", num(capacity)}, {"old_offset", num(old)}, {"new_offset", num(step)}});
      offset_ = step;
      old = 0;
    }
  } else if (static_cast<int64_t>(decode_fp16_k_->shape()[2]) < static_cast<int64_t>(capacity)) {
    cause = "grow";
  }
  if (cause != nullptr) {
    const auto rows = static_cast<int32_t>(capacity);
    if (common::min_log_level() <= common::LogLevel::Debug) {
      // Two sides of two bytes per value give the factor 4, with values counted as wide as keys: 1
      // x 8 x 128 with 4096 rows makes 16 MiB.
      const uint64_t bytes = uint64_t(shape[0]) * uint64_t(shape[1]) * uint64_t(shape[3]) * capacity * 4;
      common::log(common::LogLevel::Debug, kTarget, "kv_alloc",
                  {{"kv_bytes_allocated", num(static_cast<int64_t>(bytes))},
                   {"cause", cause},
                   {"offset", num(offset_)},
                   {"max_seq", num(capacity)}});
    }
    Array new_k = TRY(mlx::ops::arith::zeros({shape[0], shape[1], rows, shape[3]}, keys.dtype(), device));
    Array new_v = TRY(mlx::ops::arith::zeros({shape[0], shape[1], rows, values.shape()[3]}, keys.dtype(), device));
    // The old buffer goes in whole at row 0, so the rows keep their positions and `old` is still
    // the right place for the new ones.
    if (decode_fp16_k_) new_k = TRY(write_rows(new_k, *decode_fp16_k_, 0, device));
    if (decode_fp16_v_) new_v = TRY(write_rows(new_v, *decode_fp16_v_, 0, device));
    decode_fp16_k_ = std::move(new_k);
    decode_fp16_v_ = std::move(new_v);
  }
  Array k = TRY(write_rows(*decode_fp16_k_, keys, old, device));
  Array v = TRY(write_rows(*decode_fp16_v_, values, old, device));
  decode_fp16_k_ = std::move(k);
  decode_fp16_v_ = std::move(v);
  // Taking the leading rows applies the writes (in place while the cache holds the only
  // reference to its buffers), so they need no evaluation of their own.
  return KvPair{TRY(leading_rows(*decode_fp16_k_, offset_, device)), TRY(leading_rows(*decode_fp16_v_, offset_, device))};
}

// Does for the values alone what update_decode_fp16 does for both sides, with the same restart of
// an offset beyond the capacity. The values are not converted to bf16, so a new buffer takes their
// type, and the evaluation is started here.
Result<Array> KvCache::update_decode_fp16_v_only(const Array& values, uint32_t capacity, Device device) {
  const auto shape = values.shape();
  const int32_t step = shape[2];
  int32_t old = offset_ - step;
  bool allocate = false;
  if (!decode_fp16_v_) {
    allocate = true;
    if (static_cast<int64_t>(old) >= static_cast<int64_t>(capacity)) {
      offset_ = step;
      old = 0;
    }
  } else if (static_cast<int64_t>(decode_fp16_v_->shape()[2]) < static_cast<int64_t>(capacity)) {
    allocate = true;
  }
  if (allocate) {
    Array fresh = TRY(mlx::ops::arith::zeros({shape[0], shape[1], static_cast<int32_t>(capacity), shape[3]},
                                             values.dtype(), device));
    if (decode_fp16_v_) fresh = TRY(write_rows(fresh, *decode_fp16_v_, 0, device));
    decode_fp16_v_ = std::move(fresh);
  }
  decode_fp16_v_ = TRY(write_rows(*decode_fp16_v_, values, old, device));
  start_eval(*decode_fp16_v_);
  return leading_rows(*decode_fp16_v_, offset_, device);
}

// Keys come first in the pair. If either conversion fails, the error is returned and neither
// vector is.
Result<std::pair<std::vector<float>, std::vector<float>>> arrays_to_f32(const Array& keys, const Array& values,
                                                                       Device device) {
  std::vector<float> k = TRY(array_to_f32_vec(keys, device));
  std::vector<float> v = TRY(array_to_f32_vec(values, device));
  return std::pair{std::move(k), std::move(v)};
}

// An unset type is an error, not a default, because the caller could not tell an assumed type from
// a recorded one.
Result<Dtype> KvCache::recorded_stream_dtype() const {
  if (stream_dtype_) return *stream_dtype_;
  return common::fail(Error::mlx(
      "materialise_shared_kv: no stream dtype recorded \xE2\x80\x94 the cache holds a store-backed share but nothing "
      "was ever appended through the fused path"));
}

}  // namespace tessel::kv_quant
