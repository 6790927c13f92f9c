// The fused Q·K shadow's layout and allocation, its rotor table, and the chunk
// encoders that fill it (the same device quantizers the stores use).

#include <atomic>
#include <string>
#include <string_view>

#include "common/log.h"
#include "kind_rows.h"
#include "store_shape_text.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/fused_qk.h"
#include "tessel/kv-quant/isoquant_gpu.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/rotorquant_gpu.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;
using Keys = FusedQkKeys;

namespace {

// Log target shared by the seeding and overflow messages below.
constexpr const char* kTarget = "tessel_kv_quant::kvcache::fused_qk_dispatch";

std::string num(int64_t v) { return std::to_string(v); }

// Process-wide, not per shadow: once set, it silences the overflow warning for all codecs and
// shadows.
std::atomic<bool> g_overflow_warned{false};

Keys keys_of(const KvQuant& codec) { return kind_row(codec.kind()).fused_qk; }
bool is_rotor(Keys k) { return k == Keys::Rotor3 || k == Keys::Rotor4; }
bool is_iso(Keys k) { return k == Keys::Iso3 || k == Keys::Iso4; }
// Meaningful for iso and rotor kinds only; anything else, Q8 included, falls through to 4, so
// callers test is_iso or is_rotor first.
uint8_t width_bits(Keys k) { return k == Keys::Iso3 || k == Keys::Rotor3 ? 3 : 4; }

// Derives the per-token widths from the codec kind and head_dim. The encoders recompute the same
// widths and compare them through assert_layout, so a formula changed here must change there too.
Result<FusedQkLayout> layout_of(const KvQuant& codec, int32_t d) {
  if (d < 1) return common::fail(Error::quant("FusedQkLayout: non-positive head_dim=" + num(d)));
  const Keys k = keys_of(codec);
  auto rule = [&](const char* name, int32_t group, const char* group_name) -> Result<void> {
    if (d % group == 0) return {};
    return common::fail(Error::quant(std::string("FusedQkLayout(") + name + "): head_dim=" + num(d) +
                                     " must be a multiple of " + group_name + "=" + num(group)));
  };
  if (k == Keys::Q8) {
    TRY_VOID(rule("q8", 128, "Q8_GROUP_SIZE"));
    // Codes are counted in U32 words, four 8-bit codes to a word, with one scale per group of 128.
    // With d=256 that is 64 words and 2 scales.
    return FusedQkLayout{d / 4, d / 128, 0, false, false};
  }
  if (k == Keys::Turbo3) {
    TRY_VOID(rule("turbo3", 32, "TURBO_GROUP_SIZE"));
    // A group of 32 codes at 3 bits is 96 bits, exactly 3 words. With d=128 that is 12 words and 4
    // scales.
    return FusedQkLayout{3 * d / 32, d / 32, 0, false, false};
  }
  if (k == Keys::Turbo4) {
    TRY_VOID(rule("turbo4", 32, "TURBO_GROUP_SIZE"));
    return FusedQkLayout{d / 8, d / 32, 0, false, false};
  }
  if (is_iso(k)) {
    TRY_VOID(rule("iso", 4, "ISO_QUAT_BLOCK_SIZE"));
    return FusedQkLayout{d / 4, d / 4, 0, true, false};
  }
  if (is_rotor(k)) {
    // Rounds up, so rotor needs no divisibility rule: d=128 gives 130 / 3 = 43 groups, the last
    // one only partly covered by the head.
    const int32_t g = (d + 2) / 3;
    return FusedQkLayout{g, g, g, true, true};
  }
  return common::fail(Error::quant("FusedQkShadow::allocate: codec " + codec.debug() + " is not in the fused-QK table"));
}

// Per-block norms [rows · blocks] cut to the first block of each row, as [B, H, n, 1].
Result<Array> row_norms(const Array& per_block, int32_t b, int32_t kv_h, int32_t n, int32_t blocks) {
  // Blocks vary fastest, so index 0 on the last axis picks one value per row. The other blocks'
  // norms are dropped, which relies on the first one standing for the whole row.
  const Array shaped = TRY(per_block.reshape({b, kv_h, n, blocks}, Device::Gpu));
  return shaped.slice({0, 0, 0, 0}, {b, kv_h, n, 1}, {1, 1, 1, 1}, Device::Gpu);
}

Result<EncodedChunk> encode_chunk_iso(const Array& chunk, int32_t b, int32_t kv_h, int32_t n, int32_t d,
                                      const FusedQkLayout& layout, uint8_t bits) {
  // Must come before the size_t casts, where a negative value would wrap to a huge one. The modulo
  // test alone would miss it, since -4 % 4 is 0.
  if (d < 0) return common::fail(Error::mlx("fused_qk iso encode: negative head_dim=" + num(d)));
  if (d % 4 != 0)
    return common::fail(Error::mlx("fused_qk iso encode: head_dim=" + num(d) +
                                   " must be a multiple of the quaternion block size 4"));
  IsoGpuCodes enc = bits == 3 ? TRY(iso_quantize_v3_gpu(chunk, size_t(d))) : TRY(iso_quantize_v4_gpu(chunk, size_t(d)));
  EncodedChunk out{TRY(row_norms(enc.norms, b, kv_h, n, d / 4)), TRY(enc.codes.reshape({b, kv_h, n, d / 4}, Device::Gpu)),
                   TRY(enc.scales.reshape({b, kv_h, n, d / 4}, Device::Gpu))};
  TRY_VOID(assert_layout(layout, d / 4, d / 4));
  return out;
}

Result<EncodedChunk> encode_chunk_rotor(const Array& chunk, const Array* rotor_table, int32_t b, int32_t kv_h, int32_t n,
                                        int32_t d, const FusedQkLayout& layout, uint8_t bits) {
  // The pointer is dereferenced for the quantizer below, so a missing table has to end here as an
  // error.
  if (rotor_table == nullptr) return common::fail(Error::mlx("fused_qk rotor encode: rotor_table sideband missing"));
  const auto g = static_cast<int32_t>(rotor_n_groups(static_cast<uint64_t>(d)));
  // The table holds four floats per layout group, so a differing group count is rejected before
  // the quantizer reads the table.
  if (g != layout.n_groups)
    return common::fail(Error::mlx("fused_qk rotor encode: layout n_groups=" + num(layout.n_groups) +
                                   " != head_dim-derived " + num(g)));
  RotorGpuCodes enc = TRY(rotor_quantize_gpu_impl(chunk, *rotor_table, size_t(d), bits));
  EncodedChunk out{TRY(row_norms(enc.norms, b, kv_h, n, g)), TRY(enc.codes.reshape({b, kv_h, n, g}, Device::Gpu)),
                   TRY(enc.scales.reshape({b, kv_h, n, g}, Device::Gpu))};
  TRY_VOID(assert_layout(layout, g, g));
  return out;
}

}  // namespace

// Validates head_dim through the layout first, then the other dimensions, and allocates zeroed
// buffers for max_seq tokens. For rotor codecs the result is not ready to encode: seed_rotor_table
// has to run first.
Result<FusedQkShadow> FusedQkShadow::allocate(const KvQuant& codec, int32_t b, int32_t kv_h, int32_t head_dim,
                                              int32_t max_seq) {
  const FusedQkLayout layout = TRY(layout_of(codec, head_dim));
  if (b < 1 || kv_h < 1 || max_seq < 1)
    return common::fail(Error::quant("FusedQkShadow::allocate: invariant b=" + num(b) + ", kv_h=" + num(kv_h) +
                                     ", max_seq=" + num(max_seq) + " must all be > 0"));
  namespace arith = mlx::ops::arith;
  // Turbo4 with b=1, kv_h=8, max_seq=4096 and head_dim=128 gets codes [1, 8, 4096, 16] and scales
  // [1, 8, 4096, 4].
  FusedQkShadow s{std::nullopt,
                  std::nullopt,
                  layout,
                  codec,
                  TRY(arith::zeros({b, kv_h, max_seq, layout.codes_per_token}, Dtype::U32, Device::Gpu)),
                  TRY(arith::zeros({b, kv_h, max_seq, layout.scales_per_token}, Dtype::F32, Device::Gpu)),
                  max_seq,
                  0};
  if (layout.needs_norms) s.norms = TRY(arith::zeros({b, kv_h, max_seq, 1}, Dtype::F32, Device::Gpu));
  // Zeros only hold the place and shape; seed_rotor_table swaps in the real values.
  if (layout.needs_rotor_table) s.rotor_table = TRY(arith::zeros({4 * layout.n_groups}, Dtype::F32, Device::Gpu));
  return s;
}

// Succeeds without touching the shadow when the codec uses no rotor table, so it can be called for
// any codec.
Result<void> seed_rotor_table(FusedQkShadow& shadow, uint64_t head_dim, uint64_t layer_idx) {
  if (!shadow.layout.needs_rotor_table) return {};
  const int32_t g = shadow.layout.n_groups;
  if (g < 1) return common::fail(Error::mlx("fused_qk seed_rotor_table: invalid n_groups=" + num(g)));
  // Compares group counts, not head_dim itself: 127, 128 and 129 all give 43 and pass alike.
  const uint64_t derived = (head_dim + 2) / 3;
  if (derived != uint64_t(g))
    return common::fail(Error::mlx("fused_qk seed_rotor_table: layout n_groups=" + num(g) + " != head_dim-derived " +
                                   std::to_string(derived)));
  // The cast below would otherwise wrap, giving layer 4294967296 the table of layer 0.
  if (layer_idx > 0xFFFFFFFFull)
    return common::fail(Error::mlx("fused_qk seed_rotor_table: layer_idx=" + std::to_string(layer_idx) +
                                   " out of u32 range"));
  const std::vector<float> table = make_rotor_table(static_cast<uint32_t>(layer_idx), 0, size_t(g));
  Array arr = TRY(rotor_table_to_array(table));
  if (arr.dtype() != Dtype::F32) arr = TRY(arr.astype(Dtype::F32, Device::Gpu));
  if (common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, kTarget, "fused_qk: rotor_table seeded onto GPU stream",
                {common::LogField::number("layer_idx", layer_idx), common::LogField::number("n_groups", g)});
  // Assigned last, so a failure in any earlier step leaves the previous table in place.
  shadow.rotor_table = std::move(arr);
  return {};
}

// Cuts the first kv_seq tokens from a [B, H, max_seq, width] buffer and flattens them. With b=1,
// kv_h=8, kv_seq=10 and width=16 the result has 1280 elements.
Result<Array> slice_shadow_to_kv_seq(const Array& array, int32_t b, int32_t kv_h, int32_t kv_seq, int32_t width) {
  // An array of rank below 3 counts as capacity 0, so a positive kv_seq ends in the error below
  // instead of an out-of-range shape access.
  const int32_t capacity = array.ndim() >= 3 ? array.shape()[2] : 0;
  if (capacity < kv_seq)
    return common::fail(Error::mlx("fused_qk slice: kv_seq=" + num(kv_seq) + " exceeds shadow max_seq=" + num(capacity)));
  const Array cut = TRY(array.slice({0, 0, 0, 0}, {b, kv_h, kv_seq, width}, {1, 1, 1, 1}, Device::Gpu));
  return cut.reshape({b * kv_h * kv_seq * width}, Device::Gpu);
}

void warn_kv_overflow_once(const KvQuant& codec, int32_t prev_offset, int32_t new_seq, int32_t max_seq) {
  // exchange reads and sets in one atomic step, so concurrent callers still produce a single
  // warning.
  if (g_overflow_warned.exchange(true)) return;
  common::log(common::LogLevel::Warn, kTarget,
              "fused_qk: kv overflow (prev_offset + new_seq > max_seq) \xE2\x80\x94 falling back to legacy SDPA; this "
              "run will not exercise the fused-QK fast path beyond this point",
              {{"codec", codec.debug()}, common::LogField::number("prev_offset", prev_offset),
               common::LogField::number("new_seq", new_seq), common::LogField::number("max_seq", max_seq)});
}

// Catches a layout built for another codec or head_dim before the encoded chunk reaches the
// caller.
Result<void> assert_layout(const FusedQkLayout& layout, int32_t codes_per_token, int32_t scales_per_token) {
  if (codes_per_token != layout.codes_per_token)
    return common::fail(Error::mlx("fused_qk encode: layout codes_per_token=" + num(layout.codes_per_token) +
                                   " != expected " + num(codes_per_token)));
  if (scales_per_token != layout.scales_per_token)
    return common::fail(Error::mlx("fused_qk encode: layout scales_per_token=" + num(layout.scales_per_token) +
                                   " != expected " + num(scales_per_token)));
  return {};
}

// Picks the quantizer by codec kind and reshapes its output to [B, H, n, width]. rotor_table is
// read for rotor kinds only and may be null otherwise.
Result<EncodedChunk> encode_chunk_to_head_major(const KvQuant& codec, const Array& chunk, int32_t b, int32_t kv_h,
                                                int32_t n, int32_t d, const FusedQkLayout& layout,
                                                const Array* rotor_table) {
  const Keys k = keys_of(codec);
  if (k == Keys::Q8 || k == Keys::Turbo3 || k == Keys::Turbo4) {
    auto [codes, scales] = k == Keys::Turbo3   ? TRY(turbo_quantize_v3_gpu(chunk))
                           : k == Keys::Turbo4 ? TRY(turbo_quantize_v4_gpu(chunk))
                                               : TRY(q8_quantize_gpu(chunk));
    // Mirrors layout_of. The divisions truncate and divisibility is not checked here, so d should
    // be one that layout_of accepted.
    const int32_t c = k == Keys::Turbo3 ? 3 * d / 32 : k == Keys::Turbo4 ? d / 8 : d / 4;
    const int32_t s = k == Keys::Turbo3 || k == Keys::Turbo4 ? d / 32 : d / 128;
    // These kinds carry no norms, matching needs_norms=false in their layouts.
    EncodedChunk out{std::nullopt, TRY(codes.reshape({b, kv_h, n, c}, Device::Gpu)),
                     TRY(scales.reshape({b, kv_h, n, s}, Device::Gpu))};
    TRY_VOID(assert_layout(layout, c, s));
    return out;
  }
  if (is_iso(k)) return encode_chunk_iso(chunk, b, kv_h, n, d, layout, width_bits(k));
  if (is_rotor(k)) return encode_chunk_rotor(chunk, rotor_table, b, kv_h, n, d, layout, width_bits(k));
  return common::fail(Error::mlx("fused_qk encode: codec " + codec.debug() + " HOLD \xE2\x80\x94 GPU encoder not yet wired"));
}

}  // namespace tessel::kv_quant
