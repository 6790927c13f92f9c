/*
 * Builds the masks and array layouts that attention uses, and can feed a few new rows through a KV
 * cache one at a time. layer_attention_mask deals with sliding layers itself and passes the rest
 * to attention_mask_for. attends_rows_as_steps tests whether attend_rows_as_steps applies; that
 * loop asks for a one-row mask before each cache update and joins the outputs.
 */
#include "tessel/models/text_generation/decoder_stack.h"

#include "tessel/mlx/ops.h"
#include "tessel/models/layers/mask.h"

namespace tessel::models {

Result<AttentionMask> attention_mask_for(int32_t offset, int32_t length, mlx::Dtype dtype, mlx::Device device) {
  AttentionMask mask;
  // With nothing cached, the default-constructed mask goes back untouched, whatever the length.
  if (offset == 0) return mask;
  if (length == 1) {
    mask.mode = "";
    return mask;
  }
  mask.mode = "array";
  mlx::Array m = TRY(layers::build_chunked_prefill_mask(offset, length, device));
  if (m.dtype() != dtype) m = TRY(m.astype(dtype, device));
  mask.array = std::move(m);
  return mask;
}

Result<AttentionMask> layer_attention_mask(bool sliding, int32_t past, int32_t length, bool ring, int32_t window,
                                           mlx::Dtype dtype, mlx::Device device) {
  if (!sliding) return attention_mask_for(past, length, dtype, device);
  AttentionMask mask;
  std::optional<mlx::Array> array;
  // Unlike attention_mask_for, several rows get an array here even when past is 0.
  if (length > 1) {
    array = TRY(layers::build_swa_prefill_mask(past, length, window, device));
  } else if (!ring) {
    // The count includes the row being decoded: past 5 asks for 6.
    array = TRY(layers::build_swa_decode_mask(past + 1, window, device));
  }
  if (!array) {
    mask.mode = "";
    return mask;
  }
  mask.mode = "array";
  if (array->dtype() != dtype) array = TRY(array->astype(dtype, device));
  mask.array = std::move(array);
  return mask;
}

bool attends_rows_as_steps(const kv_quant::KvCache& cache, int32_t b, int32_t l) {
  return b == 1 && l > 1 && l <= kRowsAsSteps && cache.phase() == kv_quant::KvPhase::Decode && !cache.rotating();
}

// Rows go in ascending order, since each update builds on the one before; a failure midway returns
// without undoing earlier updates.
Result<mlx::Array> attend_rows_as_steps(kv_quant::KvCache& cache, const mlx::Array& q, const mlx::Array& k,
                                        const mlx::Array& v, float scale, mlx::Device device) {
  const int32_t l = q.shape().at(2);
  auto row = [&](const mlx::Array& heads, int32_t i) -> Result<mlx::Array> {
    const auto s = heads.shape();
    return heads.slice({0, 0, i, 0}, {s[0], s[1], i + 1, s[3]}, {1, 1, 1, 1}, device);
  };
  std::vector<mlx::Array> outs;
  outs.reserve(static_cast<size_t>(l));
  for (int32_t i = 0; i < l; ++i) {
    // A decode step's mask: one query over every key the cache holds.
    const AttentionMask mask = TRY(attention_mask_for(cache.offset(), 1, q.dtype(), device));
    outs.push_back(TRY(kv_quant::update_and_sdpa(cache, TRY(row(q, i)), TRY(row(k, i)), TRY(row(v, i)), mask.mode,
                                                 nullptr, scale, device)));
  }
  std::vector<const mlx::Array*> parts;
  // These pointers refer into outs, which must not grow or go away before concatenate returns.
  for (const mlx::Array& o : outs) parts.push_back(&o);
  return mlx::ops::arith::concatenate(parts, 2, device);
}

Result<mlx::Array> ids_array(std::span<const uint32_t> ids) {
  // The bits are reinterpreted, not converted, so an id above INT32_MAX would read as negative.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * sizeof(uint32_t));
  return mlx::Array::from_bytes(bytes, {static_cast<int32_t>(ids.size())}, mlx::Dtype::I32);
}

const std::vector<int32_t>& swap_heads_and_positions() {
  static const std::vector<int32_t> axes{0, 2, 1, 3};
  return axes;
}

Result<mlx::Array> heads_first(const mlx::Array& y, int32_t b, int32_t l, int32_t heads, int32_t d,
                               mlx::Device device) {
  // Split first, then swap: reshaping straight to {b, heads, l, d} would mix values of different
  // positions.
  mlx::Array split = TRY(y.reshape({b, l, heads, d}, device));
  return split.transpose(swap_heads_and_positions(), device);
}

}  // namespace tessel::models
