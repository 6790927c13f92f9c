// Decode steps of the codec layouts. While a cache holds a bf16 mirror the mirror takes every
// step; a cache without one (never prefilled, or rebuilt from stored blocks) encodes each step
// into its stores and attends over the stores decoded whole.

#include <span>
#include <string>

#include "codec_arms.h"
#include "codec_steps.h"
#include "store_decode.h"
#include "storage/store_chunk.h"
#include "common/log.h"
#include "tessel/kv-quant/kvcache.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::update";

}  // namespace

Shape4 without_tokens(Shape4 s) {
  s[2] = 0;
  return s;
}

Result<Array> decoded_array(const CodecStore& store, bool use_gpu, Dtype dtype) {
  Decoded decoded = TRY(store.dequantize_choice(use_gpu, dtype));
  if (decoded.array) return std::move(*decoded.array);
  // A store with no device rows yet (it holds nothing encoded on the kernel path) decodes its
  // host data instead.
  if (use_gpu) decoded = TRY(store.dequantize_choice(false, dtype));
  const Shape4& s = store.shape();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(decoded.host.data()),
                                       decoded.host.size() * sizeof(float));
  return Array::from_bytes(bytes, {s[0], s[1], s[2], s[3]}, Dtype::F32);
}

Result<Array> append_and_decode(CodecStore& store, const Array& rows, std::span<const float> host, Device device,
                                int32_t ceiling) {
  const bool use_gpu = device == Device::Gpu;
  TRY_VOID(store.append(StoreChunk{host, &rows, shape_of(rows)}, use_gpu, ceiling));
  return decoded_array(store, use_gpu, rows.dtype());
}

Result<KvPair> KvCache::update_codec_path(StorageKind path, const Array& keys, const Array& values, Device device) {
  const CodecArm* arm = arm_for_storage(path);
  if (arm == nullptr) return common::fail(Error::kv_storage_mismatch("None", storage_.name()));
  if (storage_.kind != path) return common::fail(decode_path_mismatch(*arm, storage_.name()));
  if (is_iso_rotor_arm(*arm)) return update_iso_rotor_path(*arm, keys, values, device);
  const uint32_t max_seq = storage_.max_seq;
  const bool v_mirrored = arm->v == VStore::Mirror;
  if (decode_fp16_k_) {
    if (v_mirrored && common::log_enabled(common::LogLevel::Debug))
      common::log(common::LogLevel::Debug, "tessel_kv_quant::warm_ttft",
                  "PlanarK update routing through warm-TTFT bf16 K seed; 4-bit codec stays quiescent for this decode "
                  "step",
                  {{"path", "warm_ttft_bypass"}, {"codec", "PlanarK"}, common::LogField::number("offset", offset_)});
    return update_decode_fp16(keys, values, max_seq, device);
  }
  if (arm->decode_trace != nullptr && common::log_enabled(common::LogLevel::Trace))
    common::log(common::LogLevel::Trace, kTarget, arm->decode_trace, {{"quant", quant_.fmt()}});

  const Shape4 k_shape = shape_of(keys), v_shape = shape_of(values);
  if (!storage_.k_store && !arm_fits(*arm, k_shape, v_shape)) {
    fall_back_to_bf16(k_shape, v_shape);
    return update_decode_fp16(keys, values, max_seq, device);
  }
  // Host copies first, so a failed conversion changes nothing.
  const bool on_cpu = device == Device::Cpu;
  std::vector<float> host_k, host_v;
  if (on_cpu) host_k = TRY(array_to_f32_vec(keys, Device::Cpu));
  if (!v_mirrored && (on_cpu || arm->v_on_host)) host_v = TRY(array_to_f32_vec(values, Device::Cpu));

  // K is appended and decoded before the V store is made or touched.
  const StoreSettings settings{storage_.planar_bits, storage_.v_bits, static_cast<uint32_t>(layer_index_), store_ceiling()};
  if (!storage_.k_store) storage_.k_store = make_k_store(*arm, without_tokens(k_shape), settings);
  CodecStore& k_store = *storage_.k_store;
  const int32_t k_before = k_store.tokens();
  Array k = TRY(append_and_decode(k_store, keys, host_k, device, store_ceiling()));
  if (v_mirrored) {
    // V lives in the mirror, which this step creates: later steps take the mirror branch.
    auto mirrored = update_decode_fp16(keys, values, max_seq, device);
    if (!mirrored.ok()) {
      k_store.truncate_to(k_before);
      return common::fail(std::move(mirrored).error());
    }
    return KvPair{std::move(k), std::move(mirrored->second)};
  }
  if (!storage_.v_store) storage_.v_store = make_v_store(*arm, without_tokens(v_shape), settings);
  auto v = append_and_decode(*storage_.v_store, values, host_v, arm->v_on_host ? Device::Cpu : device, store_ceiling());
  if (!v.ok()) {
    // A step is taken whole or not at all: the keys it appended go too.
    k_store.truncate_to(k_before);
    return common::fail(std::move(v).error());
  }
  return KvPair{std::move(k), std::move(v).value()};
}

}  // namespace tessel::kv_quant
