// The codec stores of a cache, built from the whole prompt at the end of prefill as the cache
// type's row (codec_arms.h) says.

#include <algorithm>
#include <limits>
#include <string>

#include "codec_arms.h"
#include "codec_steps.h"
#include "mirror_seed_decode.h"
#include "storage/store_chunk.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/kv-quant/kvcache.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::update";

// One append of the whole cut prompt; the host path gets the rows as f32, converted on the
// layer's device.
Result<void> append_prompt(CodecStore& store, const Array& rows, bool use_gpu, Device device, int32_t max_tokens) {
  std::vector<float> host;
  if (!use_gpu) host = TRY(array_to_f32_vec(rows, device));
  return store.append(StoreChunk{host, &rows, shape_of(rows)}, use_gpu, max_tokens);
}

}  // namespace

bool decodes_through_mirror(StorageKind kind) { return kind == StorageKind::None || storage_has_codec_arm(kind); }

bool storage_has_codec_arm(StorageKind kind) { return arm_for_storage(kind) != nullptr; }

Result<void> KvCache::build_codec_stores(const Array& raw_k, const Array& raw_v, Device device) {
  const CodecArm* arm = arm_for_kind(quant_.kind());
  if (arm == nullptr) return common::fail(Error::kv_storage_mismatch("None", storage_.name()));
  if (arm->message != nullptr && common::log_enabled(common::LogLevel::Debug)) {
    std::vector<common::LogField> fields = {common::LogField::number("total_seq", offset_)};
    if (arm->v == VStore::TurboStorageBits) {
      fields.push_back(common::LogField::number("v_bits", storage_.v_bits));
      fields.push_back(common::LogField::number("v_group_size", storage_.v_group_size));
    }
    COMMON_LOG(common::LogLevel::Debug, kTarget, arm->message, std::move(fields));
  }
  if (storage_.kind != arm->storage)
    return common::fail(Error::kv_storage_mismatch(storage_variant_name(arm->storage), storage_.name()));

  const auto k_shape = raw_k.shape();
  const auto v_shape = raw_v.shape();
  const Array keys = TRY(raw_k.slice({0, 0, 0, 0}, {k_shape[0], k_shape[1], offset_, k_shape[3]}, {1, 1, 1, 1}, device));
  const Array values =
      TRY(raw_v.slice({0, 0, 0, 0}, {v_shape[0], v_shape[1], offset_, v_shape[3]}, {1, 1, 1, 1}, device));
  if (!arm_fits(*arm, shape_of(keys), shape_of(values))) {
    fall_back_to_bf16(shape_of(keys), shape_of(values));
    return {};
  }
  const int32_t max_tokens = store_ceiling();
  const StoreSettings settings{storage_.planar_bits, storage_.v_bits, static_cast<uint32_t>(layer_index_), max_tokens};
  std::unique_ptr<CodecStore> k = make_k_store(*arm, shape_of(keys), settings);
  std::unique_ptr<CodecStore> v = make_v_store(*arm, shape_of(values), settings);
  TRY_VOID(append_prompt(*k, keys, encodes_k_on_device(*arm, device), device, max_tokens));
  if (v) TRY_VOID(append_prompt(*v, values, encodes_v_on_device(*arm, device), device, max_tokens));
  storage_.k_store = std::move(k);
  storage_.v_store = std::move(v);
  return {};
}

bool KvCache::encodes_k_on_device(const CodecArm& arm, Device device) const {
  return device == Device::Gpu && !arm.k_on_host;
}

// The turbo store has a 4-bit kernel only; narrower values of the asymmetric rotor types encode
// on the host.
bool KvCache::encodes_v_on_device(const CodecArm& arm, Device device) const {
  const bool v_on_host = arm.v_on_host || (arm.v == VStore::TurboStorageBits && storage_.v_bits != 4);
  return device == Device::Gpu && !v_on_host;
}

Result<void> KvCache::store_mirror_rows(Device device) {
  if (rotating_ || phase_ != KvPhase::Decode || !decode_fp16_k_ || !decode_fp16_v_ || storage_.mixed_state) return {};
  CodecStore* k_store = storage_.k_store.get();
  CodecStore* v_store = storage_.v_store.get();
  const CodecArm* arm = arm_for_storage(storage_.kind);
  if (arm == nullptr || k_store == nullptr || v_store == nullptr) return {};
  const int32_t from = k_store->tokens();
  if (v_store->tokens() != from || from >= offset_) return {};
  // Rows that locked flash steps kept only in the flash buffers go back to the mirror first.
  TRY_VOID(refresh_mirror_from_flash());
  const int32_t max_tokens = store_ceiling();
  const StoreSettings settings{storage_.planar_bits, storage_.v_bits, static_cast<uint32_t>(layer_index_), max_tokens};
  const bool k_on_device = encodes_k_on_device(*arm, device), v_on_device = encodes_v_on_device(*arm, device);
  // The mirror's new rows appended to `store`, and decoded: a store decodes each row from that
  // row's codes alone, so the rows encoded into a store of their own (`own`) decode to the rows
  // the whole store decodes to, as a block of it reads back; the rows before them stay as they
  // are. Nothing of the mirror stays referenced once the rows are done, so that it takes them in
  // place.
  const auto new_rows = [&](const Array& mirror, CodecStore& store, std::unique_ptr<CodecStore> own,
                            bool on_device) -> Result<Array> {
    const auto s = mirror.shape();
    const Array rows = TRY(mirror.slice({0, 0, from, 0}, {s[0], s[1], offset_, s[3]}, {1, 1, 1, 1}, device));
    TRY_VOID(append_prompt(*own, rows, on_device, device, max_tokens));
    Array decoded = TRY(decode_for_mirror(*own, device));
    TRY_VOID(append_prompt(store, rows, on_device, device, max_tokens));
    TRY_VOID(decoded.eval());
    TRY_VOID(store.eval_gpu_state());
    return decoded;
  };
  const auto write = [&](const Array& mirror, const Array& rows) {
    const auto s = rows.shape();
    return mirror.slice_update(rows, {0, 0, from, 0}, {s[0], s[1], from + s[2], s[3]}, {1, 1, 1, 1}, device);
  };
  const Shape4 k_shape = without_tokens(shape_of(*decode_fp16_k_)), v_shape = without_tokens(shape_of(*decode_fp16_v_));
  // A step is taken whole or not at all: a failure takes the appended rows back out.
  auto stored = [&]() -> Result<std::pair<Array, Array>> {
    const Array k_rows = TRY(new_rows(*decode_fp16_k_, *k_store, make_k_store(*arm, k_shape, settings), k_on_device));
    const Array v_rows = TRY(new_rows(*decode_fp16_v_, *v_store, make_v_store(*arm, v_shape, settings), v_on_device));
    Array k = TRY(write(*decode_fp16_k_, k_rows));
    Array v = TRY(write(*decode_fp16_v_, v_rows));
    return std::pair{std::move(k), std::move(v)};
  }();
  if (!stored.ok()) {
    k_store->truncate_to(from);
    v_store->truncate_to(from);
    return common::fail(std::move(stored).error());
  }
  // The written mirrors replace the old ones before they are evaluated: the cache then holds no
  // reference to the old buffers, so the rows go into them in place instead of into copies of
  // the whole mirror.
  decode_fp16_k_ = std::move(stored->first);
  decode_fp16_v_ = std::move(stored->second);
  TRY_VOID(decode_fp16_k_->eval());
  TRY_VOID(decode_fp16_v_->eval());
  // The flash buffers and the packed-K shadow may have been made from the rows just replaced.
  flash_len_ = std::min(flash_len_, from);
  if (fused_qk_shadow_) fused_qk_shadow_->filled = std::min(fused_qk_shadow_->filled, from);
  return {};
}

Result<void> KvCache::begin_block_tail(Device device) {
  if (rotating_ || phase_ != KvPhase::Decode || decode_fp16_k_ || decode_fp16_v_ || offset_ <= 0 ||
      storage_.mixed_state)
    return {};
  const CodecArm* arm = arm_for_storage(storage_.kind);
  if (arm == nullptr || is_iso_rotor_arm(*arm) || arm->v == VStore::Mirror) return {};
  const CodecStore* k_store = storage_.k_store.get();
  const CodecStore* v_store = storage_.v_store.get();
  if (k_store == nullptr || v_store == nullptr || k_store->tokens() != offset_ || v_store->tokens() != offset_)
    return {};
  TRY_VOID(decode_stores_into_mirror(device));
  block_tail_mirror_ = true;
  return {};
}

Result<void> KvCache::end_block_tail(Device device) {
  if (!block_tail_mirror_) return {};
  TRY_VOID(store_mirror_rows(device));
  decode_fp16_k_.reset();
  decode_fp16_v_.reset();
  block_tail_mirror_ = false;
  return {};
}

void KvCache::fall_back_to_bf16(const Shape4& k_shape, const Shape4& v_shape) {
  // A layer whose rows the codec's groups do not tile (small test models, odd head sizes) keeps
  // its keys and values in bf16 rather than failing the generation.
  common::log(common::LogLevel::Warn, kTarget,
              "KV cache type's codec groups do not tile this layer's rows; the layer keeps plain bf16 K and V",
              {{"kv_quant", quant_.fmt()},
               common::LogField::number("layer", layer_index_),
               common::LogField::number("k_row", row_width(k_shape)),
               common::LogField::number("v_row", row_width(v_shape))});
  storage_.kind = StorageKind::None;
  storage_.k_store.reset();
  storage_.v_store.reset();
}

int32_t KvCache::store_ceiling() const {
  return static_cast<int32_t>(std::min<uint32_t>(storage_.max_seq, std::numeric_limits<int32_t>::max()));
}

}  // namespace tessel::kv_quant
