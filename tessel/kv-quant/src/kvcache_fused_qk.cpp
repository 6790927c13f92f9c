// The fused Q·K decode step of a cache and the population of its packed-K shadow from the bf16
// K mirror.

#include <algorithm>
#include <string>

#include "common/log.h"
#include "kind_rows.h"
#include "store_shape_text.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;
namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::fused_qk_dispatch";

// Dereferences the optional entry without a test, so the row must have one. The dispatch looks up
// the kernel before it asks.
bool rotor_keys(const KindRow& row) {
  return *row.fused_qk == FusedQkKeys::Rotor3 || *row.fused_qk == FusedQkKeys::Rotor4;
}

// Logs the text with a suffix and returns the plain text as the error, so a caller can log and
// fail in one expression. A null codec just omits the field.
Error invariant(const std::string& text, const KvQuant* codec) {
  std::vector<common::LogField> fields;
  if (codec != nullptr) fields.push_back({"codec", codec->debug()});
  common::log(common::LogLevel::Error, kTarget, text + " \xE2\x80\x94 internal invariant violated", std::move(fields));
  return Error::mlx(text);
}

}  // namespace

// Each empty result is returned before the shadow, the mirrors or the offset are touched, so the
// caller can run the standard path with the same arrays. Once the shadow work begins, trouble is
// reported as an error instead.
Result<std::optional<Array>> KvCache::try_fused_qk_dispatch(const Array& queries, const Array& keys,
                                                            const Array& values, const Array* mask, Device device,
                                                            float scale) {
  using Out = std::optional<Array>;
  const kernel_switches::KernelSwitches& switches = kernel_switches::current();
  if (!switches.fused_qk || device == Device::Cpu) return Out();
  // One query token only: the reshapes at the end fix the query length at 1.
  if (queries.ndim() != 4 || queries.shape()[2] != 1) return Out();
  if (keys.ndim() != 4) return Out();
  const auto ks = keys.shape();
  const int32_t d = ks[3], n_new = ks[2];
  if (d != 128 && d != 256) return Out();
  const int32_t prev = offset_;
  // The threshold counts the tokens held after this step. With a minimum of 100, an offset of 99
  // and one new token is accepted, while an offset of 98 is declined.
  if (int64_t{prev} + n_new < int64_t{switches.fused_qk_min}) return Out();
  const std::optional<FusedQkKernelFn> kernel = lookup_fused_qk_kernel(quant_);
  if (!kernel) return Out();
  const KindRow& row = kind_row(quant_.kind());
  // The QJL residual has no packed-key form: rotor keys carrying it attend the standard way.
  if (rotor_keys(row) && !own_path_open(row, switches)) {
    if (common::log_enabled(common::LogLevel::Trace))
      common::log(common::LogLevel::Trace, kTarget, "fused_qk: rotor + QJL enabled \xE2\x86\x92 fall back to legacy bf16 SDPA",
                  {{"codec", quant_.debug()}});
    return Out();
  }
  // Clamped before the cast, since a capacity above INT32_MAX would turn negative and be declined
  // by the test below.
  const auto max_seq = static_cast<int32_t>(std::min<uint32_t>(storage_.max_seq, INT32_MAX));
  // Only a cache in the type's own layout takes the step (not a paged one, nor one fallen back
  // to plain rows).
  if (!decode_fp16_k_ || !fused_qk_takes_steps(row) || storage_.kind != row.storage || max_seq < 1) return Out();
  const int32_t b = ks[0], h = ks[1];
  if (max_seq < int64_t{prev} + n_new) {
    warn_kv_overflow_once(quant_, prev, n_new, max_seq);
    return Out();
  }
  // A shadow sized before the capacity grew cannot take the step: decline before anything moves.
  if (fused_qk_shadow_ && fused_qk_shadow_->max_seq < int64_t{prev} + n_new) return Out();

  // The first accepted step allocates the shadow and encodes the whole prefix once. With an offset
  // of 100, rows 0 to 99 are encoded here, and later steps encode only their new rows.
  if (!fused_qk_shadow_) {
    fused_qk_shadow_ = TRY(FusedQkShadow::allocate(quant_, b, h, d, max_seq));
    // Must come before the prefix is encoded, because the populate call fails for rotor keys
    // without a table.
    if (rotor_keys(row)) TRY_VOID(seed_rotor_table(*fused_qk_shadow_, uint64_t(d), layer_index_));
    if (prev > 0) {
      if (common::log_enabled(common::LogLevel::Debug))
        common::log(common::LogLevel::Debug, kTarget, "fused_qk: seeding shadow from bf16 prefix",
                    {common::LogField::number("prefix", prev)});
      TRY_VOID(populate_fused_qk_shadow_from_fp16(0, prev));
    }
  }
  offset_ = prev + n_new;
  (void)TRY(update_decode_fp16(keys, values, static_cast<uint32_t>(max_seq), Device::Gpu));
  // Must follow the mirror update: the new rows are read back from the mirror, not from the keys
  // argument.
  TRY_VOID(populate_fused_qk_shadow_from_fp16(prev, n_new));
  const int32_t kv_len = offset_;
  if (!fused_qk_shadow_) return common::fail(invariant("fused_qk: shadow vanished between alloc and dispatch", nullptr));
  FusedQkShadow& sh = *fused_qk_shadow_;
  // The shadow is allocated for max_seq rows, so it is cut to the rows in use before the kernel
  // scores them.
  const Array codes = TRY(slice_shadow_to_kv_seq(sh.codes, b, h, kv_len, sh.layout.codes_per_token));
  const Array scales = TRY(slice_shadow_to_kv_seq(sh.scales, b, h, kv_len, sh.layout.scales_per_token));
  std::optional<Array> norms;
  if (sh.layout.needs_norms) {
    if (!sh.norms)
      return common::fail(invariant("fused_qk: layout requires norms sideband but shadow is missing it", &quant_));
    norms = TRY(slice_shadow_to_kv_seq(*sh.norms, b, h, kv_len, 1));
  }
  if (sh.layout.needs_rotor_table && !sh.rotor_table)
    return common::fail(invariant("fused_qk: rotor codec requires rotor_table sideband but shadow is missing it", &quant_));
  const int32_t n_q = queries.shape()[1];
  // Testing h first keeps the remainder from dividing by zero.
  if (h < 1 || n_q < 1 || n_q % h != 0)
    return common::fail(Error::mlx("fused_qk: n_q_heads=" + std::to_string(n_q) + " not divisible by kv_h=" +
                                   std::to_string(h)));
  // Query heads per key head: 32 query heads over 8 key heads give 4, and equal counts give 1.
  const int32_t hpk = n_q / h;
  if (common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, kTarget, "fused_qk: dispatching kernel",
                {{"codec", quant_.debug()}, common::LogField::number("kv_seq", kv_len),
                 common::LogField::number("head_dim", d), common::LogField::number("n_q_heads", n_q),
                 common::LogField::number("kv_h", h)});
  const Array scores = TRY((*kernel)(queries, codes, scales, norms ? &*norms : nullptr,
                                     sh.rotor_table ? &*sh.rotor_table : nullptr, mask, b, h, scale, kv_len, d, hpk,
                                     Device::Gpu));
  const Array probs = TRY(mlx::ops::activation::softmax_precise(scores, Device::Gpu));
  if (!decode_fp16_v_) return common::fail(invariant("fused_qk: decode_fp16_v missing post-update", nullptr));
  // Only the keys are packed; the values are read dense from the mirror.
  const Array v = TRY(decode_fp16_v_->slice({0, 0, 0, 0}, {b, h, kv_len, d}, {1, 1, 1, 1}, Device::Gpu));
  // The extra axis lets each value head broadcast over its group of query heads without being
  // copied out. With h 8, hpk 4, 100 tokens and d 128, {b,8,4,1,100} times {b,8,1,100,128} gives
  // {b,8,4,1,128}, which folds back to {b,32,1,128}.
  const Array p5 = TRY(probs.reshape({b, h, hpk, 1, kv_len}, Device::Gpu));
  const Array v5 = TRY(v.reshape({b, h, 1, kv_len, d}, Device::Gpu));
  Array out = TRY(TRY(mlx::ops::matmul::matmul(p5, v5, Device::Gpu)).reshape({b, n_q, 1, d}, Device::Gpu));
  if (out.dtype() != queries.dtype()) out = TRY(out.astype(queries.dtype(), Device::Gpu));
  // Set to the exact length, whereas the populate call can only raise the count.
  sh.filled = kv_len;
  return Out(std::move(out));
}

// Encodes mirror rows start to start + n into the same rows of the shadow. The mirror must already
// hold them and the shadow must be allocated; an n below 1 does nothing.
Result<void> KvCache::populate_fused_qk_shadow_from_fp16(int32_t start, int32_t n) {
  if (n < 1) return {};
  if (!decode_fp16_k_) return common::fail(Error::mlx("fused_qk populate: decode_fp16_k missing (BUG: caller must guard)"));
  if (decode_fp16_k_->ndim() != 4)
    return common::fail(Error::mlx("fused_qk populate: decode_fp16_k rank != 4, got " +
                                   shape_text(decode_fp16_k_->shape())));
  const auto m = decode_fp16_k_->shape();
  const int32_t b = m[0], h = m[1], d = m[3];
  Array chunk = TRY(decode_fp16_k_->slice({0, 0, start, 0}, {b, h, start + n, d}, {1, 1, 1, 1}, Device::Gpu));
  // The encoder is given F32, whatever type the mirror holds.
  if (chunk.dtype() != Dtype::F32) chunk = TRY(chunk.astype(Dtype::F32, Device::Gpu));
  if (!fused_qk_shadow_) return common::fail(Error::mlx("fused_qk populate: shadow missing (caller alloc'd first)"));
  FusedQkShadow& sh = *fused_qk_shadow_;
  const bool rotor = rotor_keys(kind_row(quant_.kind()));
  if (rotor && !sh.rotor_table)
    return common::fail(Error::mlx("fused_qk populate: rotor codec but shadow rotor table not allocated"));
  EncodedChunk enc = TRY(encode_chunk_to_head_major(quant_, chunk, b, h, n, d, sh.layout,
                                                    rotor ? &*sh.rotor_table : nullptr));
  const int32_t end = start + n;
  // Checked before any write, so a range past the end leaves the shadow as it was.
  if (sh.max_seq < end)
    return common::fail(Error::mlx("fused_qk populate: start+n=" + std::to_string(end) + " exceeds shadow max_seq=" +
                                   std::to_string(sh.max_seq)));
  // The update yields a new array and leaves its source alone, which is what allows the results to
  // be held back until all have succeeded.
  auto write = [&](const Array& into, const Array& rows, int32_t width) {
    return into.slice_update(rows, {0, 0, start, 0}, {b, h, end, width}, {1, 1, 1, 1}, Device::Gpu);
  };
  Array codes = TRY(write(sh.codes, enc.codes, sh.layout.codes_per_token));
  Array scales = TRY(write(sh.scales, enc.scales, sh.layout.scales_per_token));
  std::optional<Array> norms;
  if (enc.norms && sh.norms) norms = TRY(write(*sh.norms, *enc.norms, 1));
  // Stored only after every write has succeeded, so codes and scales cannot end up from different
  // steps.
  sh.codes = std::move(codes);
  sh.scales = std::move(scales);
  if (norms) sh.norms = std::move(norms);
  // Rewriting earlier rows must not lower the count: with 10 filled, writing rows 0 to 4 leaves it
  // at 10.
  sh.filled = std::max(sh.filled, end);
  return {};
}

}  // namespace tessel::kv_quant
