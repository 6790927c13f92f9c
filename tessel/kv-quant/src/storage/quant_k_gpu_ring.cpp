/*
 * Keeps encoded rows in three flat device buffers, for codes, scales and norms, with room for more
 * tokens than are filled. An append writes its rows at a token position given by the caller and
 * enlarges the buffers in steps when they are full; views slice the leading tokens back out. The
 * ring has no filled count of its own, so the caller must pass the right position each time and
 * must seed an existing prefix before appending behind it. Offsets are the token index times
 * codes_stride or norms_stride, so the strides stay fixed while the ring is live.
 */
#include "tessel/kv-quant/quant_k_gpu_ring.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "common/log.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::storage::quant_k_gpu_ring";
// Capacity is rounded up to this many tokens, so appending one token at a time does not enlarge
// the buffers on each call.
constexpr int64_t kStep = 256;

std::string num(int64_t v) { return std::to_string(v); }

// min(max_seq, n rounded up to 256), never below n.
int32_t target_capacity(int32_t n, int32_t max_seq) {
  // For n = 300 the rounded value is 512; max_seq = 4096 gives 512, max_seq = 400 gives 400, and
  // max_seq = 200 still gives 300. The sum is done in 64 bits so that a large n cannot overflow.
  const int64_t rounded = (static_cast<int64_t>(n) + kStep - 1) / kStep * kStep;
  return static_cast<int32_t>(std::max<int64_t>(n, std::min<int64_t>(max_seq, rounded)));
}

Result<Array> zeros(int64_t n, Dtype dtype) {
  return mlx::ops::arith::zeros({static_cast<int32_t>(n)}, dtype, Device::Gpu);
}

// A new buffer of new_len elements holding the old one's first copy_len.
Result<Array> regrow(const Array& old, int64_t new_len, int64_t copy_len, Dtype dtype) {
  // Elements past copy_len stay zero until an append writes them. slice_update returns the changed
  // array instead of altering fresh, so its result is what must be kept.
  Array fresh = TRY(zeros(new_len, dtype));
  if (copy_len <= 0) return fresh;
  const Array head = TRY(old.slice({0}, {static_cast<int32_t>(copy_len)}, {1}, Device::Gpu));
  return fresh.slice_update(head, {0}, {static_cast<int32_t>(copy_len)}, {1}, Device::Gpu);
}

// Writes chunk over [start, end) of the slot's buffer. A chunk of the wrong length releases the
// buffer, so the ring stops being live rather than holding rows nobody wrote.
Result<void> write_range(std::optional<Array>& slot, const Array& chunk, int64_t start, int64_t end) {
  // The slot must hold a buffer on entry. It is emptied first and refilled only after the update
  // succeeds, so every error return, a failed reshape included, leaves it empty.
  std::optional<Array> buffer = std::move(slot);
  slot.reset();
  const int64_t count = element_count(chunk), span = end - start;
  if (count != span)
    return common::fail(Error::quant("QuantKGpuRing::append_encoded: encoded chunk length " + num(count) +
                                     " != target span " + num(span)));
  // Flattening lets the encoder hand over its rows in whatever shape it produced, as long as the
  // element count matches the span.
  const Array flat_chunk = TRY(chunk.reshape({static_cast<int32_t>(span)}, Device::Gpu));
  Array written =
      TRY(buffer->slice_update(flat_chunk, {static_cast<int32_t>(start)}, {static_cast<int32_t>(end)}, {1}, Device::Gpu));
  slot = std::move(written);
  return {};
}

template <class T>
Result<Array> host_to_array(std::span<const T> values, Dtype dtype, const char* refusal) {
  // Array dimensions are int32, so the length has to fit before the cast below.
  if (values.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return common::fail(Error::quant(refusal));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T));
  return Array::from_bytes(bytes, {static_cast<int32_t>(values.size())}, dtype);
}

template <class T>
Result<std::vector<T>> array_to_host(const Array& a) {
  // MLX arrays are lazy, so pending work is run before the bytes are read. The copy into a typed
  // vector avoids viewing a byte buffer as another type.
  TRY_VOID(a.eval());
  const std::vector<uint8_t> bytes = TRY(a.to_bytes());
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace

// Both strides must be set before this call, since the buffer lengths derive from them. With 8
// heads and 16 groups, 256 tokens take 32768 codes, 32768 scales and 2048 norms. The capacity is
// recorded only after all three allocations have succeeded.
Result<void> QuantKGpuRing::alloc(int32_t cap) {
  codes = TRY(zeros(int64_t{cap} * codes_stride, Dtype::U32));
  scales = TRY(zeros(int64_t{cap} * codes_stride, Dtype::F32));
  norms = TRY(zeros(int64_t{cap} * norms_stride, Dtype::F32));
  capacity = cap;
  if (common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, kTarget, "QuantKGpuRing: ring allocated",
                {common::LogField::number("cap", cap), common::LogField::number("cps", codes_stride),
                 common::LogField::number("nps", norms_stride)});
  return {};
}

// Writes the rows of tokens prev_seq up to prev_seq + new_seq, allocating or growing first if
// needed. Rows already at those positions are overwritten, which lets a truncated store go on from
// its shorter length without clearing the ring. The shape and limit checks come before any buffer
// is touched.
Result<void> QuantKGpuRing::append_encoded(const Array& codes_in, const Array& scales_in, const Array& norms_in,
                                           int32_t kv_h, int32_t n_groups, int32_t prev_seq, int32_t new_seq,
                                           int32_t max_seq) {
  if (kv_h < 1 || n_groups == 0 || new_seq < 1)
    return common::fail(Error::quant("QuantKGpuRing::append_encoded: bad shape kv_h=" + num(kv_h) + ", n_groups=" +
                                     num(n_groups) + ", prev_seq=" + num(prev_seq) + ", new_seq=" + num(new_seq)));
  // There is one row per head and token, so 8 heads with 16 groups give 128 codes and 128 scales
  // per token but only 8 norms.
  const int32_t cs = n_groups * kv_h;
  // Stored rows are found by multiplying with the stride, so a new stride would make the old rows
  // read from the wrong offsets. A ring that is not live holds no rows to misread and may take new
  // strides.
  if (live() && (codes_stride != cs || norms_stride != kv_h))
    return common::fail(Error::quant("QuantKGpuRing::append_encoded: stride changed under a live ring (codes " +
                                     num(codes_stride) + " -> " + num(cs) + ", norms " + num(norms_stride) + " -> " +
                                     num(kv_h) + ")"));
  codes_stride = cs;
  norms_stride = kv_h;
  int32_t needed = 0;
  // Signed overflow is undefined in C++, so the sum is checked while it is formed; a wrapped value
  // could otherwise slip under max_seq.
  if (__builtin_add_overflow(prev_seq, new_seq, &needed))
    return common::fail(Error::quant("QuantKGpuRing::append_encoded: seq overflow"));
  if (needed > max_seq)
    return common::fail(Error::quant("QuantKGpuRing::append_encoded: needed=" + num(needed) +
                                     " exceeds max_seq=" + num(max_seq)));
  if (!live()) {
    if (prev_seq != 0)
      return common::fail(Error::quant(
          "QuantKGpuRing::append_encoded: ring is unallocated but prev_seq=" + num(prev_seq) +
          " tokens already exist \xE2\x80\x94 seed_from_cpu() must upload the prefix first, or [0, " + num(prev_seq) +
          ") would silently read as zeros"));
    TRY_VOID(alloc(target_capacity(needed, max_seq)));
  } else if (needed > capacity) {
    // Only the prev_seq tokens in use are copied, not the old capacity. With 256 tokens filled and
    // one more to add, the target is 512 if max_seq allows it, and 256 tokens move over.
    const int32_t target = target_capacity(needed, max_seq);
    const std::pair<std::optional<Array>*, std::pair<int64_t, Dtype>> buffers[] = {
        {&codes, {cs, Dtype::U32}}, {&scales, {cs, Dtype::F32}}, {&norms, {kv_h, Dtype::F32}}};
    for (const auto& [slot, layout] : buffers) {
      auto grown = regrow(**slot, int64_t{target} * layout.first, int64_t{prev_seq} * layout.first, layout.second);
      if (!grown.ok()) {
        // The buffers are replaced one after another, so a failure may come when some already have
        // the new size. Releasing the failed one keeps its old, smaller buffer from being used
        // beside them.
        slot->reset();
        return common::fail(std::move(grown).error());
      }
      *slot = std::move(grown).value();
    }
    if (common::log_enabled(common::LogLevel::Debug))
      common::log(common::LogLevel::Debug, kTarget, "QuantKGpuRing: ring grown",
                  {common::LogField::number("old_capacity", capacity), common::LogField::number("new_capacity", target),
                   common::LogField::number("prev_seq", prev_seq)});
    // Changed only once all three buffers have the new length, because packed_view checks its
    // bounds against this number.
    capacity = target;
  }
  // The same token range is scaled by each buffer's own stride: for 2 tokens after 300, a stride
  // of 128 gives codes [38400, 38656) and 8 heads give norms [2400, 2416).
  TRY_VOID(write_range(codes, codes_in, int64_t{cs} * prev_seq, int64_t{cs} * needed));
  TRY_VOID(write_range(scales, scales_in, int64_t{cs} * prev_seq, int64_t{cs} * needed));
  return write_range(norms, norms_in, int64_t{kv_h} * prev_seq, int64_t{kv_h} * needed);
}

// Uploads rows encoded on the host as the start of a new ring, so that append_encoded can continue
// at filled_seq. A live ring is left alone and reported as success, with the input not looked at.
Result<void> QuantKGpuRing::seed_from_cpu(std::span<const uint32_t> codes_in, std::span<const float> scales_in,
                                          std::span<const float> norms_in, int32_t kv_h, int32_t n_groups,
                                          int32_t filled_seq, int32_t max_seq) {
  if (live()) return {};
  if (kv_h <= 0 || n_groups == 0 || filled_seq == 0)
    return common::fail(Error::quant("QuantKGpuRing::seed_from_cpu: bad shape kv_h=" + num(kv_h) + ", n_groups=" +
                                     num(n_groups) + ", filled_seq=" + num(filled_seq)));
  // The strides are set ahead of the length check because both the expected lengths and alloc are
  // computed from them.
  codes_stride = n_groups * kv_h;
  norms_stride = kv_h;
  const int64_t want_codes = int64_t{filled_seq} * codes_stride, want_norms = int64_t{filled_seq} * kv_h;
  // The input has to cover exactly the filled tokens: 10 tokens with 8 heads and 16 groups need
  // 1280 codes, 1280 scales and 80 norms. A shorter prefix would leave some tokens as zeros.
  if (static_cast<int64_t>(codes_in.size()) != want_codes || static_cast<int64_t>(scales_in.size()) != want_codes ||
      static_cast<int64_t>(norms_in.size()) != want_norms)
    return common::fail(Error::quant("QuantKGpuRing::seed_from_cpu: CPU prefix length mismatch at filled_seq=" +
                                     num(filled_seq) + " (codes " + num(codes_in.size()) + " want " + num(want_codes) +
                                     ", scales " + num(scales_in.size()) + " want " + num(want_codes) + ", norms " +
                                     num(norms_in.size()) + " want " + num(want_norms) + ")"));
  if (max_seq < filled_seq)
    return common::fail(Error::quant("QuantKGpuRing::seed_from_cpu: filled_seq=" + num(filled_seq) +
                                     " exceeds max_seq=" + num(max_seq)));
  TRY_VOID(alloc(target_capacity(filled_seq, max_seq)));
  const Array c = TRY(host_to_array(codes_in, Dtype::U32, "QuantKGpuRing: u32 prefix exceeds i32::MAX"));
  const Array s = TRY(host_to_array(scales_in, Dtype::F32, "QuantKGpuRing: f32 prefix exceeds i32::MAX"));
  const Array n = TRY(host_to_array(norms_in, Dtype::F32, "QuantKGpuRing: f32 prefix exceeds i32::MAX"));
  TRY_VOID(write_range(codes, c, 0, want_codes));
  TRY_VOID(write_range(scales, s, 0, want_codes));
  TRY_VOID(write_range(norms, n, 0, want_norms));
  if (common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, kTarget, "QuantKGpuRing: seeded ring from accumulated CPU blocks",
                {common::LogField::number("filled_seq", filled_seq), common::LogField::number("cap", capacity)});
  return {};
}

// Slices the first kv_seq tokens out of each buffer. A ring that is not live, or a request for no
// tokens, gives an empty optional; a request beyond the capacity is an error. Whether the tokens
// were ever written is not checked here, as only the caller knows the filled count.
Result<std::optional<QuantKGpuRing::View>> QuantKGpuRing::packed_view(int32_t kv_seq, Device device) const {
  if (!live() || kv_seq <= 0) return std::optional<View>();
  if (kv_seq > capacity)
    return common::fail(Error::quant("QuantKGpuRing::packed_view: kv_seq=" + num(kv_seq) + " exceeds capacity=" +
                                     num(capacity)));
  const int32_t cs = kv_seq * codes_stride, ns = kv_seq * norms_stride;
  Array c = TRY(codes->slice({0}, {cs}, {1}, device));
  Array s = TRY(scales->slice({0}, {cs}, {1}, device));
  Array n = TRY(norms->slice({0}, {ns}, {1}, device));
  return std::optional<View>(View{std::move(c), std::move(s), std::move(n)});
}

// Copies the leading tokens back to host vectors. The empty optional of packed_view is passed on,
// and sync_with_ring relies on it to detect that there is no ring to read from.
Result<std::optional<QuantKGpuRing::HostRows>> QuantKGpuRing::packed_view_cpu(int32_t kv_seq) const {
  const std::optional<View> view = TRY(packed_view(kv_seq, Device::Gpu));
  if (!view) return std::optional<HostRows>();
  HostRows rows;
  rows.codes = TRY(array_to_host<uint32_t>(view->codes));
  rows.scales = TRY(array_to_host<float>(view->scales));
  rows.norms = TRY(array_to_host<float>(view->norms));
  return std::optional<HostRows>(std::move(rows));
}

// Counts the whole allocated capacity, not just the filled tokens. Codes are U32 and the other two
// F32, so each element takes four bytes.
uint64_t QuantKGpuRing::byte_size() const {
  uint64_t total = 0;
  for (const std::optional<Array>* a : {&codes, &scales, &norms})
    if (*a) total += 4 * static_cast<uint64_t>((*a)->size());
  return total;
}

// The strides keep their old values, which does no harm because append_encoded and seed_from_cpu
// set them again for a ring that is not live.
void QuantKGpuRing::drop() {
  codes.reset();
  scales.reset();
  norms.reset();
  capacity = 0;
}

// Runs the pending slice updates of the buffers that exist; with no buffers it succeeds without
// doing anything.
Result<void> QuantKGpuRing::eval() const {
  for (const std::optional<Array>* a : {&codes, &scales, &norms})
    if (*a) TRY_VOID((*a)->eval());
  return {};
}

// Takes norms laid out as one value per group and keeps the value of group 0 for each row: with 2
// rows of 3 groups, elements 0 and 3 remain. The input must hold n_rows times n_groups elements
// for the first reshape to work.
Result<Array> first_group_norms(const Array& norms, int32_t n_rows, int32_t n_groups) {
  const Array grid = TRY(norms.reshape({n_rows, n_groups}, Device::Gpu));
  const Array first = TRY(grid.slice({0, 0}, {n_rows, 1}, {1, 1}, Device::Gpu));
  return first.reshape({n_rows}, Device::Gpu);
}

}  // namespace tessel::kv_quant
