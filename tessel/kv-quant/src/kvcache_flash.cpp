// The flash buffers of a k8v4 cache and its TurboFlash decode step: a second copy of the cache
// in four contiguous buffers (q8 keys, turbo4 values) that the split-K kernels read in place.

#include <algorithm>
#include <string>

#include "common/log.h"
#include "kind_rows.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turbo_flash.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::update";
constexpr Device kGpu = Device::Gpu;

// Elements per row of each buffer for head dimension d: k codes, k scales, v codes, v scales.
std::array<int32_t, 4> flash_widths(int32_t d) { return {d / 4, d / 128, d / 8, d / 32}; }
// The entries follow the order of flash_widths, and every four-element loop below relies on that
// order. For d = 128 a row holds 32 U32 of key codes (128 bytes, one per element), 1 key scale, 16
// U32 of value codes (64 bytes, four bits per element) and 4 value scales.
constexpr Dtype kFlashTypes[4] = {Dtype::U32, Dtype::F32, Dtype::U32, Dtype::F32};

// The range is half open along the token axis: start 10 and stop 13 give rows 10, 11 and 12.
Result<Array> seq_rows(const Array& a, int32_t start, int32_t stop) {
  const auto s = a.shape();
  return a.slice({0, 0, start, 0}, {s[0], s[1], stop, s[3]}, {1, 1, 1, 1}, kGpu);
}

// The number of rows written comes from `rows` itself, so the caller must make sure that start
// plus that count fits in `a`.
Result<Array> put_rows(const Array& a, const Array& rows, int32_t start) {
  const auto s = rows.shape();
  return a.slice_update(rows, {0, 0, start, 0}, {s[0], s[1], start + s[2], s[3]}, {1, 1, 1, 1}, kGpu);
}

Result<Array> as_f32(const Array& a) {
  if (a.dtype() == Dtype::F32) return a.try_clone();
  return a.astype(Dtype::F32, kGpu);
}

}  // namespace

// All four arrays are made before any member is assigned, so a failed allocation leaves the cache
// as it was. The zeros do not count as rows: flash_len_ goes back to 0 and the caller has to fill
// the buffers from row 0.
Result<void> KvCache::alloc_flash_buffers(int32_t batch, int32_t heads, int32_t dim, int32_t rows) {
  const auto widths = flash_widths(dim);
  std::array<Array, 4> made;
  for (size_t i = 0; i < 4; ++i)
    made[i] = TRY(mlx::ops::arith::zeros({batch, heads, rows, widths[i]}, kFlashTypes[i], kGpu));
  flash_k_codes_ = std::move(made[0]);
  flash_k_scales_ = std::move(made[1]);
  flash_v_codes_ = std::move(made[2]);
  flash_v_scales_ = std::move(made[3]);
  flash_capacity_ = rows;
  flash_len_ = 0;
  return {};
}

// Growth makes larger zeroed buffers and copies the old ones to their front; flash_len_ stays,
// because the filled rows keep their positions.
Result<void> KvCache::grow_flash_buffers(int32_t batch, int32_t heads, int32_t dim, int32_t rows) {
  if (flash_capacity_ >= rows) return {};
  const auto widths = flash_widths(dim);
  std::optional<Array>* buffers[4] = {&flash_k_codes_, &flash_k_scales_, &flash_v_codes_, &flash_v_scales_};
  // Taken out first: a failed growth leaves no buffers, and the next flash step seeds new ones.
  std::array<std::optional<Array>, 4> old;
  for (size_t i = 0; i < 4; ++i) {
    old[i] = std::move(*buffers[i]);
    // A moved-from optional still holds a value, so only the reset makes the member read as empty.
    buffers[i]->reset();
  }
  const int32_t from = flash_capacity_;
  std::array<Array, 4> bigger;
  for (size_t i = 0; i < 4; ++i) {
    if (!old[i]) return common::fail(Error::mlx("flash grow: buffer missing"));
    Array fresh = TRY(mlx::ops::arith::zeros({batch, heads, rows, widths[i]}, kFlashTypes[i], kGpu));
    // The whole old capacity is copied, filled or not. Growing from 1024 to 4096 rows copies rows
    // 0 to 1023 and leaves 1024 to 4095 zero.
    const Array kept = TRY(seq_rows(*old[i], 0, from));
    bigger[i] = TRY(put_rows(fresh, kept, 0));
  }
  for (size_t i = 0; i < 4; ++i) *buffers[i] = std::move(bigger[i]);
  flash_capacity_ = rows;
  common::log(common::LogLevel::Info, kTarget, "TurboFlash buffer grow",
              {common::LogField::number("from", from), common::LogField::number("to", rows)});
  return {};
}

// Encodes `count` rows and writes them at `start` in all four buffers. Batch, heads and head
// dimension are read from the keys alone, so the values must have the same shape. A failure while
// encoding leaves the buffers untouched.
Result<void> KvCache::write_flash_rows(const Array& keys, const Array& values, int32_t start, int32_t count) {
  if (count < 1) return {};
  const auto ks = keys.shape();
  const int32_t B = ks[0], H = ks[1], D = ks[3];
  const auto widths = flash_widths(D);
  const Array k = TRY(as_f32(keys));
  const Array v = TRY(as_f32(values));
  auto [k_codes, k_scales] = TRY(q8_quantize_gpu(k));
  auto [v_codes, v_scales] = TRY(turbo_quantize_v4_gpu(v));
  // The reshapes give each piece the batch, heads, rows, width layout of its buffer, so that one
  // put_rows call serves all four.
  std::array<Array, 4> pieces = {TRY(k_codes.reshape({B, H, count, widths[0]}, kGpu)),
                                 TRY(k_scales.reshape({B, H, count, widths[1]}, kGpu)),
                                 TRY(v_codes.reshape({B, H, count, widths[2]}, kGpu)),
                                 TRY(v_scales.reshape({B, H, count, widths[3]}, kGpu))};
  // From here a failure returns with all four members empty, so the cache cannot end up with new
  // keys beside old values.
  std::optional<Array>* buffers[4] = {&flash_k_codes_, &flash_k_scales_, &flash_v_codes_, &flash_v_scales_};
  std::array<std::optional<Array>, 4> taken;
  for (size_t i = 0; i < 4; ++i) {
    taken[i] = std::move(*buffers[i]);
    buffers[i]->reset();
  }
  for (const auto& b : taken)
    if (!b) return common::fail(Error::mlx("flash append: buffers missing"));
  // The end of the write may equal the capacity: with 4096 rows, start 4095 and count 1 pass,
  // while count 2 is refused.
  if (flash_capacity_ < start + count)
    return common::fail(Error::quant("flash append: needed=" + std::to_string(start + count) +
                                     " exceeds the allocated flash window max_seq=" + std::to_string(flash_capacity_) +
                                     " \xE2\x80\x94 the buffers were sized for a shorter sequence and cannot be "
                                     "extended in place"));
  std::array<Array, 4> written;
  for (size_t i = 0; i < 4; ++i) written[i] = TRY(put_rows(*taken[i], pieces[i], start));
  for (size_t i = 0; i < 4; ++i) *buffers[i] = std::move(written[i]);
  // Rewriting earlier rows must not shorten the filled length. The length describes an unbroken
  // run from row 0, so a caller must fill any hole below `start` before it writes there.
  flash_len_ = std::max(flash_len_, start + count);
  return {};
}

// Takes the rows from the mirror, which must already hold current data for the whole range; stale
// rows would be encoded as they stand.
Result<void> KvCache::append_flash_buffers_from_fp16(int32_t start, int32_t count) {
  if (count < 1) return {};
  if (!decode_fp16_k_) return common::fail(Error::mlx("flash append: decode_fp16_k missing"));
  if (!decode_fp16_v_) return common::fail(Error::mlx("flash append: decode_fp16_v missing"));
  const Array k = TRY(seq_rows(*decode_fp16_k_, start, start + count));
  const Array v = TRY(seq_rows(*decode_fp16_v_, start, start + count));
  return write_flash_rows(k, v, start, count);
}

Result<void> KvCache::append_flash_buffers_from_new(const Array& keys, const Array& values, int32_t start,
                                                    int32_t count) {
  return write_flash_rows(keys, values, start, count);
}

// Decodes the rows that locked steps wrote only to the flash buffers back into the mirror.
// mirror_stale_from_ is the first such row, or negative when there is none, and the stale run ends
// at offset_. With 100 and an offset of 140, rows 100 to 139 are restored.
Result<void> KvCache::refresh_mirror_from_flash() {
  if (mirror_stale_from_ < 0) return {};
  const int32_t start = mirror_stale_from_, stop = offset_;
  if (stop <= start) {
    mirror_stale_from_ = -1;
    return {};
  }
  if (!flash_k_codes_ || !flash_k_scales_ || !flash_v_codes_ || !flash_v_scales_ || !decode_fp16_k_ ||
      !decode_fp16_v_ || flash_len_ < stop)
    return common::fail(Error::mlx("flash mirror refresh: rows " + std::to_string(start) + ".." +
                                   std::to_string(stop) + " are in neither the mirror nor the flash buffers"));
  const auto ms = decode_fp16_k_->shape();
  const int32_t B = ms[0], H = ms[1], D = ms[3], n = stop - start;
  const Array kc = TRY(seq_rows(*flash_k_codes_, start, stop));
  const Array ksc = TRY(seq_rows(*flash_k_scales_, start, stop));
  const Array vc = TRY(seq_rows(*flash_v_codes_, start, stop));
  const Array vsc = TRY(seq_rows(*flash_v_scales_, start, stop));
  const std::array<int32_t, 4> shape = {B, H, n, D};
  // The codes are lossy, so the mirror receives the values the flash kernels attend over, not the
  // exact keys and values of those steps.
  const Array k = TRY(q8_dequantize_gpu(kc, ksc, shape, decode_fp16_k_->dtype()));
  const Array v = TRY(turbo_dequantize_v4_gpu(vc, vsc, shape, decode_fp16_v_->dtype()));
  // The work is done on clones, and the members and the stale mark change only once both halves
  // have succeeded; after a failure the same rows are still marked stale.
  Array mirror_k = TRY(decode_fp16_k_->try_clone());
  Array mirror_v = TRY(decode_fp16_v_->try_clone());
  if (ms[2] < stop) {
    // Locked steps went past the mirror's rows: it grows to the capacity first.
    const auto rows = static_cast<int32_t>(std::max<uint32_t>(storage_.max_seq, static_cast<uint32_t>(stop)));
    Array grown_k = TRY(mlx::ops::arith::zeros({B, H, rows, D}, mirror_k.dtype(), kGpu));
    Array grown_v = TRY(mlx::ops::arith::zeros({B, H, rows, decode_fp16_v_->shape()[3]}, mirror_v.dtype(), kGpu));
    mirror_k = TRY(put_rows(grown_k, mirror_k, 0));
    mirror_v = TRY(put_rows(grown_v, mirror_v, 0));
  }
  mirror_k = TRY(put_rows(mirror_k, k, start));
  mirror_v = TRY(put_rows(mirror_v, v, start));
  decode_fp16_k_ = std::move(mirror_k);
  decode_fp16_v_ = std::move(mirror_v);
  mirror_stale_from_ = -1;
  return {};
}

// Adds one step to the cache and attends over the flash buffers. An empty FlashStep means the step
// was not taken; one with no array but `true` means the rows are already in the cache, so
// appending them again would store them twice.
Result<KvCache::FlashStep> KvCache::update_and_sdpa_k8v4_flash_inner(const Array& queries, const Array& keys,
                                                                     const Array& values, const Array* mask,
                                                                     bool keep_mirror, Device device, float scale) {
  const KindRow& row = kind_row(quant_.kind());
  if (*row.path != AttentionPath::StoreFlashThenTurboFlash) return FlashStep{};
  const kernel_switches::KernelSwitches& switches = kernel_switches::current();
  const auto qs = queries.shape();
  const auto ks = keys.shape();
  if (qs.size() != 4 || ks.size() != 4) return FlashStep{};
  const int32_t q_tokens = qs[2], D = qs[3], step = ks[2];
  // The length including this step must exceed the minimum: with a minimum of 512, an offset of
  // 511 plus one token stays out and 512 plus one goes on. The sum is 64-bit so that it cannot
  // overflow.
  if (q_tokens != 1 || !own_path_open(row, switches) ||
      static_cast<int64_t>(offset_) + step <= static_cast<int64_t>(switches.turbo_flash_min))
    return FlashStep{};
  // The buffer widths divide by up to 128, so a head dimension of 64 would get no key scale at
  // all.
  if (D != 128 && D != 256) {
    if (common::log_enabled(common::LogLevel::Debug))
      common::log(common::LogLevel::Debug, kTarget,
                  "TurboFlash: head_dim=" + std::to_string(D) + " not in {128, 256}, falling back to standard SDPA");
    return FlashStep{};
  }
  if (device == Device::Cpu || !decode_fp16_k_ || phase_ != KvPhase::Decode || rotating_) return FlashStep{};
  TRY_VOID(ensure_decode_capacity(static_cast<int64_t>(offset_) + step));
  // A layer that fell back to plain bf16 has kind None and leaves here, before offset_ or any rows
  // change.
  if (storage_.kind != row.storage) return FlashStep{};

  const auto capacity = static_cast<int32_t>(storage_.max_seq);
  const int32_t old = offset_;
  // Rows the buffers lack below the step (a prefill continued the cache since they were last
  // written) come from the mirror, which then must be whole and take the step too.
  const bool gap = flash_k_codes_ && flash_len_ < old;
  // Skipping the mirror needs existing buffers without a gap, since both seeding and gap filling
  // read from the mirror.
  const bool mirror_skipped = !keep_mirror && switches.turbo_flash_lock && flash_k_codes_ && !gap;
  // A mirror that takes this step gets the rows earlier locked steps skipped first.
  if (!mirror_skipped) TRY_VOID(refresh_mirror_from_flash());
  // The refresh above has to come first: it takes offset_ as the end of the stored rows, and this
  // step is not in the buffers yet.
  offset_ += step;
  if (!mirror_skipped) {
    auto mirrored = update_decode_fp16(keys, values, static_cast<uint32_t>(capacity), kGpu);
    if (!mirrored.ok()) {
      offset_ = old;
      return common::fail(std::move(mirrored.error()));
    }
  }
  auto buffered = [&]() -> Result<void> {
    if (flash_k_codes_) {
      // Growth comes before any write, because write_flash_rows refuses rows past the capacity.
      if (flash_capacity_ < capacity) TRY_VOID(grow_flash_buffers(ks[0], ks[1], D, capacity));
      // With 300 rows in the buffers and an old offset of 340, this encodes mirror rows 300 to
      // 339, and the step then lands at 340.
      if (gap) TRY_VOID(append_flash_buffers_from_fp16(flash_len_, old - flash_len_));
      if (mirror_skipped) return append_flash_buffers_from_new(keys, values, old, step);
      return append_flash_buffers_from_fp16(old, step);
    }
    TRY_VOID(alloc_flash_buffers(ks[0], ks[1], D, capacity));
    // New buffers start empty, so the whole history is encoded from the mirror before the step.
    if (old > 0) TRY_VOID(append_flash_buffers_from_fp16(0, old));
    return append_flash_buffers_from_fp16(old, step);
  }();
  if (!buffered.ok()) {
    // The mirror holds the step unless it was skipped; a skipped step is in neither, so it is
    // taken back.
    if (mirror_skipped) offset_ = old;
    flash_len_ = std::min(flash_len_, offset_);
    return common::fail(std::move(buffered.error()));
  }
  // Only the first skipped step sets the mark. Skips at 100, 101 and 102 leave it at 100, so one
  // refresh restores all three.
  if (mirror_skipped && mirror_stale_from_ < 0) mirror_stale_from_ = old;

  std::vector<const Array*> bufs = {&*flash_k_codes_, &*flash_k_scales_, &*flash_v_codes_, &*flash_v_scales_};
  std::array<Array, 4> flat_bufs;
  for (size_t i = 0; i < 4; ++i) {
    auto flat = bufs[i]->reshape({static_cast<int32_t>(bufs[i]->size())}, kGpu);
    if (!flat.ok()) return FlashStep{std::nullopt, true};
    flat_bufs[i] = std::move(flat).value();
  }
  auto scaled = [&]() -> Result<Array> {
    Array s = mlx::ops::arith::scalar_f32(scale);
    // Multiplying by an F32 scalar would promote half-precision queries to F32, so the scalar
    // takes their type first.
    if (queries.dtype() != Dtype::F32) s = TRY(s.astype(queries.dtype(), kGpu));
    return mlx::ops::arith::multiply(queries, s, kGpu);
  }();
  if (!scaled.ok()) return FlashStep{std::nullopt, true};
  // Flattening drops the shape, so the capacity is passed as the row stride between heads: at D =
  // 128 and 4096 rows, the second head's key codes begin at element 4096 * 32 = 131072. offset_
  // already counts this step.
  auto out = turbo_flash_sdpa(*scaled, flat_bufs[0], flat_bufs[1], flat_bufs[2], flat_bufs[3], mask, ks[0], qs[1],
                              ks[1], offset_, flash_capacity_, D);
  if (!out.ok()) {
    common::log(common::LogLevel::Warn, kTarget,
                "TurboFlash: kernel error, falling back to standard SDPA: " + std::string(out.error().text()));
    return FlashStep{std::nullopt, true};
  }
  Array result = std::move(out).value();
  if (result.dtype() != queries.dtype()) {
    auto cast = result.astype(queries.dtype(), kGpu);
    // A failed cast is not an error here; the result is then returned in the kernel's own type.
    if (cast.ok()) result = std::move(cast).value();
  }
  return FlashStep{std::move(result), true};
}

}  // namespace tessel::kv_quant
