// MixedTuple and MixedKvState: the affine-quantized keys and values of one layer.

#include <string>

#include "common/log.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/bytes.h"
#include "tessel/kv-quant/mixed_quant.h"
#include "tessel/kv-quant/rot_k.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::mixed_quant::state";

// Rows 0 to end - 1 along axis 2, the sequence axis, with the other three axes whole. The shape is
// indexed up to s[3], so the array must have four axes.
Result<Array> seq_prefix(const Array& a, int32_t end, Device device) {
  const auto s = a.shape();
  return a.slice({0, 0, 0, 0}, {s[0], s[1], end, s[3]}, {1, 1, 1, 1}, device);
}

// Builds an array equal to a, with rows start to end - 1 of axis 2 replaced; a itself is const and
// stays as it was until the caller assigns the result. The incoming rows must number end - start
// and are first cast to the stored type, so a write never changes the type the state was set up
// with.
Result<Array> write_rows(const Array& a, const Array& rows, int32_t start, int32_t end, Device device) {
  const auto s = a.shape();
  const Array* update = &rows;
  Array cast;
  if (rows.dtype() != a.dtype()) {
    cast = TRY(rows.astype(a.dtype(), device));
    update = &cast;
  }
  return a.slice_update(*update, {0, 0, start, 0}, {s[0], s[1], end, s[3]}, {1, 1, 1, 1}, device);
}

// Appends extra zero rows after the existing ones. The last axis is read from the array itself, so
// one helper serves codes and scales, whose widths differ; batch and heads have to equal those of
// a or the concatenation has no valid shape.
Result<Array> grown(const Array& a, int32_t batch, int32_t heads, int32_t extra, Device device) {
  const Array zeros = TRY(mlx::ops::arith::zeros({batch, heads, extra, a.shape()[3]}, a.dtype(), device));
  return mlx::ops::arith::concatenate({&a, &zeros}, 2, device);
}

// Biases are optional in the quantizer's result but a MixedTuple needs all three arrays, so their
// absence is an error here and not an empty array further on.
Result<MixedTuple> affine(const Array& x, int32_t group_size, int32_t bits, Device device) {
  auto q = TRY(mlx::ops::matmul::quantize(x, group_size, bits, device));
  if (!q.biases) return common::fail(Error::mlx("affine quantize returned no biases"));
  return MixedTuple{std::move(q.codes), std::move(q.scales), std::move(*q.biases)};
}

// Restores the offset unless the step completed.
class OffsetRestore {
 public:
  // Must be constructed before the offset is advanced, because the saved value is the one it sees
  // here. It holds a reference, so the destructor also runs the restore on the early returns
  // hidden inside TRY.
  explicit OffsetRestore(int32_t& offset) : offset_(offset), saved_(offset) {}
  ~OffsetRestore() {
    if (!done_) offset_ = saved_;
  }
  // Call this after the last step that can fail; a return before it rolls the offset back.
  void done() { done_ = true; }

 private:
  int32_t& offset_;
  int32_t saved_;
  bool done_ = false;
};

}  // namespace

// Rows that have room, not rows that are valid: the valid count is the offset in MixedKvState.
// Codes without four axes count as no room.
int32_t MixedTuple::capacity() const { return codes.ndim() == 4 ? codes.shape()[2] : 0; }

Result<MixedTuple> MixedTuple::slice_seq_to(int32_t end, Device device) const {
  return MixedTuple{TRY(seq_prefix(codes, end, device)), TRY(seq_prefix(scales, end, device)),
                    TRY(seq_prefix(biases, end, device))};
}

Result<void> MixedTuple::write_at(const MixedTuple& src, int32_t start, int32_t end, Device device) {
  // All three new arrays are made before any member is assigned, so a failure part way leaves
  // codes, scales and biases still matching each other.
  Array c = TRY(write_rows(codes, src.codes, start, end, device));
  Array s = TRY(write_rows(scales, src.scales, start, end, device));
  Array b = TRY(write_rows(biases, src.biases, start, end, device));
  codes = std::move(c);
  scales = std::move(s);
  biases = std::move(b);
  return {};
}

uint64_t MixedTuple::byte_size() const { return array_bytes(codes) + array_bytes(scales) + array_bytes(biases); }

Result<MixedTuple> MixedTuple::try_clone() const {
  return MixedTuple{TRY(codes.try_clone()), TRY(scales.try_clone()), TRY(biases.try_clone())};
}

Result<MixedTuple> expand_quant(const MixedTuple& tuple, int32_t batch, int32_t heads, int32_t extra, Device device) {
  return MixedTuple{TRY(grown(tuple.codes, batch, heads, extra, device)),
                    TRY(grown(tuple.scales, batch, heads, extra, device)),
                    TRY(grown(tuple.biases, batch, heads, extra, device))};
}

Result<MixedTuple> MixedKvState::init_quant(int32_t batch, int32_t heads, int32_t capacity, int32_t dim,
                                            int32_t group_size, int32_t bits, Dtype scale_type, Device device) {
  // Bit widths outside 1..32 and empty groups come only from a cache-type text that skipped the
  // command line's checks; they have no layout.
  if (bits < 1 || bits > 32 || group_size <= 0)
    return common::fail(Error::mlx("MixedKvState::init_quant: bits=" + std::to_string(bits) + ", group_size=" +
                                   std::to_string(group_size) + " is not an affine layout"));
  // Codes are packed into 32-bit words. With bits = 4 a word holds 8 codes, so dim = 128 takes 16
  // words per row, and group_size = 64 gives that row 2 scales and 2 biases. The two divisibility
  // checks keep the divisions in the shapes below exact.
  const int32_t el_per_int = 32 / bits;
  if (dim % el_per_int != 0)
    return common::fail(Error::mlx("MixedKvState::init_quant: dim=" + std::to_string(dim) +
                                   " not divisible by el_per_int=" + std::to_string(el_per_int) +
                                   " (bits=" + std::to_string(bits) + ")"));
  if (dim % group_size != 0)
    return common::fail(Error::mlx("MixedKvState::init_quant: dim=" + std::to_string(dim) +
                                   " not divisible by group_size=" + std::to_string(group_size)));
  using mlx::ops::arith::zeros;
  return MixedTuple{TRY(zeros({batch, heads, capacity, dim / el_per_int}, Dtype::U32, device)),
                    TRY(zeros({batch, heads, capacity, dim / group_size}, scale_type, device)),
                    TRY(zeros({batch, heads, capacity, dim / group_size}, scale_type, device))};
}

// Built on the first call and kept, so dim matters only then; a state serves one head dimension.
// The pointer refers to the member and is good only while that rotation stays in place.
Result<const Array*> MixedKvState::rotation_for(int32_t dim) {
  if (!rotation) rotation = TRY(hadamard_rotation(dim));
  return &*rotation;
}

// Without rotate_k the keys are quantized as they come. Otherwise the fused kernel rotates and
// quantizes in one step if it is switched on and supports the last dimension; in the remaining
// cases the keys are multiplied by the rotation matrix and then quantized.
Result<MixedTuple> MixedKvState::rotate_k_and_quantize(const Array& keys, Device device) {
  if (!rotate_k) return affine(keys, k_group_size, k_bits, device);
  if (kernel_switches::current().rot_k_fused) {
    const auto shape = keys.shape();
    if (shape.empty()) return common::fail(Error::mlx("rotate_k_and_quantize: empty K shape"));
    const int32_t d = shape.back();
    if (fwht_supports(d)) {
      auto fused = rot_k_fwht_quantize_gpu(keys);
      if (fused.ok()) {
        // The fused kernel is not given the matrix, but the rotation member is filled on this path
        // too, so the state holds it whichever path ran.
        TRY(rotation_for(d));
        return MixedTuple{std::move(fused->codes), std::move(fused->scales), std::move(fused->biases)};
      }
      // A kernel failure is not returned to the caller. Control drops to the matrix path below,
      // and the next call tries the kernel again.
      common::log(common::LogLevel::Warn, kTarget, "rot_k_fwht_quantize_gpu failed; falling back to v1 matmul path",
                  {{"reason", std::string(fused.error().text())}});
    }
  }
  const auto shape = keys.shape();
  if (shape.empty()) return common::fail(Error::mlx("rotate_k_and_quantize: empty K shape"));
  const Array* rot = TRY(rotation_for(shape.back()));
  const Array rotated = TRY(rotate_last_axis(keys, *rot, device));
  return affine(rotated, k_group_size, k_bits, device);
}

// Makes room for step more rows after offset without moving offset, so it has to run before the
// caller advances it. Rows between offset and the capacity are spare and their content has no
// meaning.
Result<void> MixedKvState::grow_for(int32_t step, const Array& new_keys, const Array* new_values, Device device) {
  const int32_t prev = offset, wanted = prev + step;
  if (keys && keys->capacity() >= wanted) return {};
  // Rounds step up to a whole number of grow steps, so that short appends seldom reallocate. If
  // kMixedGrowStep were 256, a step of 1 would add 256 rows and a step of 300 would add 512.
  const int32_t extra = (step + kMixedGrowStep - 1) / kMixedGrowStep * kMixedGrowStep;
  const auto ks = new_keys.shape();
  const bool with_values = new_values != nullptr;
  if (keys && (!with_values || values)) {
    MixedTuple k = std::move(*keys);
    std::optional<MixedTuple> v;
    if (with_values) v = std::move(*values);
    keys.reset();
    values.reset();
    // Rows past prev are stale (a truncation): cut them so the new room follows the valid rows.
    if (prev % kMixedGrowStep != 0 && prev < k.capacity()) {
      // With a grow step of 256, offset 300, capacity 512 and a step of 300, 600 rows are wanted:
      // the tuple is cut to 300 and then grown by 512 to 812.
      k = TRY(k.slice_seq_to(prev, device));
      if (v) v = TRY(v->slice_seq_to(prev, device));
    }
    keys = TRY(expand_quant(k, ks[0], ks[1], extra, device));
    if (v) values = TRY(expand_quant(*v, ks[0], ks[1], extra, device));
    return {};
  }
  keys.reset();
  values.reset();
  keys = TRY(init_quant(ks[0], ks[1], extra, ks[3], k_group_size, k_bits, new_keys.dtype(), device));
  // The values' scales and biases take the keys' type as well; write_rows casts later rows to it
  // if the quantizer returns another.
  if (with_values)
    values = TRY(init_quant(ks[0], ks[1], extra, new_values->shape()[3], v_group_size, v_bits, new_keys.dtype(), device));
  return {};
}

Result<void> MixedKvState::append(const Array& new_keys, const Array& new_values, Device device) {
  const int32_t step = TRY(new_keys.dim(2));
  TRY_VOID(grow_for(step, new_keys, &new_values, device));
  // Guards from here on, after grow_for has read the old offset. If a later step fails, rows
  // already written lie past the restored offset, where they are ignored and the next append
  // overwrites them.
  OffsetRestore restore(offset);
  const int32_t prev = offset;
  offset = prev + step;
  const MixedTuple kq = TRY(rotate_k_and_quantize(new_keys, device));
  const MixedTuple vq = TRY(affine(new_values, v_group_size, v_bits, device));
  TRY_VOID(keys->write_at(kq, prev, offset, device));
  TRY_VOID(values->write_at(vq, prev, offset, device));
  restore.done();
  return {};
}

Result<std::pair<MixedTuple, MixedTuple>> MixedKvState::update_and_fetch(const Array& new_keys,
                                                                          const Array& new_values, Device device) {
  // The guard inside append has finished by the time the views are cut, so the old offset is kept
  // here to undo the step if a slice fails.
  const int32_t before = offset;
  TRY_VOID(append(new_keys, new_values, device));
  // The lambda confines the early return of TRY, so that control reaches the offset check below on
  // failure too.
  auto views = [&]() -> Result<std::pair<MixedTuple, MixedTuple>> {
    return std::pair{TRY(keys->slice_seq_to(offset, device)), TRY(values->slice_seq_to(offset, device))};
  }();
  if (!views.ok()) offset = before;
  return views;
}

Result<MixedTuple> MixedKvState::update_k_and_fetch(const Array& new_keys, Device device) {
  const int32_t step = TRY(new_keys.dim(2));
  TRY_VOID(grow_for(step, new_keys, nullptr, device));
  OffsetRestore restore(offset);
  const int32_t prev = offset;
  offset = prev + step;
  const MixedTuple kq = TRY(rotate_k_and_quantize(new_keys, device));
  TRY_VOID(keys->write_at(kq, prev, offset, device));
  // The slice is taken while the guard is still armed, so a failure here also undoes the step.
  MixedTuple out = TRY(keys->slice_seq_to(offset, device));
  restore.done();
  return out;
}

// Replaces the held contents instead of appending. Both quantizations finish before any member is
// assigned, so a failure keeps the old keys, values and offset. The capacity equals the row count
// exactly, so the next append has to grow.
Result<void> MixedKvState::bulk_init_from_fp16(const Array& new_keys, const Array& new_values, Device device) {
  MixedTuple k = TRY(rotate_k_and_quantize(new_keys, device));
  MixedTuple v = TRY(affine(new_values, v_group_size, v_bits, device));
  keys = std::move(k);
  values = std::move(v);
  offset = new_keys.shape()[2];
  return {};
}

Result<void> MixedKvState::bulk_init_keys(const Array& new_keys, Device device) {
  MixedTuple k = TRY(rotate_k_and_quantize(new_keys, device));
  keys = std::move(k);
  offset = new_keys.shape()[2];
  return {};
}

// The rotation is kept, as it depends on the head dimension and not on the contents.
void MixedKvState::reset() {
  offset = 0;
  keys.reset();
  values.reset();
}

void MixedKvState::truncate_to(int32_t n) {
  if (n <= 0) {
    reset();
    return;
  }
  // Only lowers the offset: from 300, n = 200 gives 200 and n = 500 leaves 300. The arrays keep
  // their size, and the dropped rows are overwritten by later appends.
  offset = std::min(offset, n);
}

// MLX arrays are lazy, so writes pile up as a pending graph until they are evaluated here. Absent
// tuples are skipped, and the first failure ends the loop.
Result<void> MixedKvState::eval_gpu_state() const {
  for (const std::optional<MixedTuple>* t : {&keys, &values}) {
    if (!*t) continue;
    TRY_VOID((*t)->codes.eval());
    TRY_VOID((*t)->scales.eval());
    TRY_VOID((*t)->biases.eval());
  }
  return {};
}

// Counts the arrays at full capacity, spare rows included, plus the rotation once it has been
// built.
uint64_t MixedKvState::byte_size() const {
  return (keys ? keys->byte_size() : 0) + (values ? values->byte_size() : 0) + (rotation ? array_bytes(*rotation) : 0);
}

Result<MixedKvState> MixedKvState::try_deep_clone() const {
  MixedKvState copy(k_bits, v_bits, k_group_size, v_group_size, rotate_k);
  if (keys) copy.keys = TRY(keys->try_clone());
  if (values) copy.values = TRY(values->try_clone());
  if (rotation) copy.rotation = TRY(rotation->try_clone());
  copy.offset = offset;
  return copy;
}

}  // namespace tessel::kv_quant
