// Decode steps of the iso and rotor cache types. Each side is encoded by its codec on the
// caller's device (the iso and rotor kernels through the stores' device appends, or the CPU
// codecs) and the whole store is decoded: the 3-bit iso stores on the caller's device, every
// other iso or rotor store on the CPU, so those sides come back as F32. Rotor keys that carry the
// QJL residual always encode on the CPU (the residual has no kernel). While a mirror exists it
// takes the step, except on the K-only types: they encode and decode their keys every step and
// serve V from the bf16 V mirror. The 3-bit iso paths time their iso side at trace level. The
// rotor3 and rotor4 steps that the store flash kernel takes (kvcache_store_flash.cpp) do not come
// here.

#include <chrono>
#include <span>
#include <string>

#include "codec_arms.h"
#include "codec_steps.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "storage/store_chunk.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/gpu_ring_append.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/rotor_store.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::update";

// The trace events of a 3-bit iso side: one per phase that succeeded.
class IsoTiming {
 public:
  IsoTiming(const char* message, const Shape4& step) : message_(message), step_(step) {}
  void start() { t0_ = std::chrono::steady_clock::now(); }
  void done(const char* phase, int32_t s_total, bool gpu_codec = false) const {
    if (message_ == nullptr || !common::log_enabled(common::LogLevel::Trace)) return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
    std::vector<common::LogField> fields = {{"phase", phase}};
    if (gpu_codec) fields.push_back({"codec", "iso3_gpu"});
    fields.push_back(common::LogField::number("ms", ms));
    fields.push_back(common::LogField::number("s_total", s_total));
    fields.push_back(common::LogField::number("kv_h", step_[1]));
    fields.push_back(common::LogField::number("head_dim", step_[3]));
    COMMON_LOG(common::LogLevel::Trace, kTarget, message_, std::move(fields));
  }

 private:
  const char* message_;
  Shape4 step_;
  std::chrono::steady_clock::time_point t0_;
};

Result<Array> f32_array(const std::vector<float>& values, const Shape4& s) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(float));
  return Array::from_bytes(bytes, {s[0], s[1], s[2], s[3]}, Dtype::F32);
}

// An iso side: the device appends of the store's kind on the GPU, its CPU append on the CPU;
// then the whole store decoded.
Result<Array> iso_side(IsoStore& store, bool keys, const Array& rows, std::span<const float> host, Device device,
                       int32_t max_seq, const char* timing_message) {
  const Shape4 step = shape_of(rows);
  const bool gpu = device == Device::Gpu;
  IsoTiming timing(store.bits() == 3 ? timing_message : nullptr, step);
  timing.start();
  if (!gpu) {
    TRY_VOID(store.append(host, step));
  } else if (keys) {
    if (store.bits() == 3)
      TRY_VOID(iso3_gpu_append_into_k_blocks(dynamic_cast<QuantIsoK3&>(store), rows, step, RingMode::BlocksOnly, max_seq));
    else
      TRY_VOID(iso4_gpu_append_into_k_blocks(dynamic_cast<QuantIsoK4&>(store), rows, step, RingMode::BlocksOnly, max_seq));
  } else if (store.bits() == 3) {
    TRY_VOID(store.append_gpu(rows, step));
  } else {
    TRY_VOID(iso4_gpu_append_into_blocks(dynamic_cast<QuantIsoV4&>(store), rows, step));
  }
  timing.done("iso3_encode", store.tokens());
  timing.start();
  if (gpu && store.bits() == 3) {
    Array decoded = TRY(store.dequant_gpu());
    timing.done("iso3_dequant_gpu", store.tokens(), true);
    return decoded;
  }
  const std::vector<float> decoded = TRY(store.dequant());
  timing.done("iso3_dequant_cpu", store.tokens());
  timing.start();
  Array out = TRY(f32_array(decoded, store.shape()));
  timing.done("iso3_vec_to_array", store.tokens());
  return out;
}

// A rotor side. Keys with the residual encode on the CPU (the caller made the host copy).
Result<Array> rotor_side(CodecStore& store, const Array& rows, std::span<const float> host, bool on_host,
                         RingMode mode, int32_t max_seq) {
  const Shape4 step = shape_of(rows);
  if (on_host) {
    if (auto* k = dynamic_cast<RotorStore<RotorKBlocks>*>(&store)) TRY_VOID(k->append(host, step));
    else TRY_VOID(dynamic_cast<RotorStore<RotorBlocks>&>(store).append(host, step));
  } else if (auto* k3 = dynamic_cast<QuantRotorK3*>(&store)) {
    TRY_VOID(rotor3_gpu_append_into_k_blocks(*k3, rows, step, mode, max_seq));
  } else if (auto* k4 = dynamic_cast<QuantRotorK4*>(&store)) {
    TRY_VOID(rotor4_gpu_append_into_k_blocks(*k4, rows, step, mode, max_seq));
  } else if (auto* v3 = dynamic_cast<QuantRotorV3*>(&store)) {
    TRY_VOID(rotor3_gpu_append_into_blocks(*v3, rows, step, mode, max_seq));
  } else {
    TRY_VOID(rotor4_gpu_append_into_blocks(dynamic_cast<QuantRotorV4&>(store), rows, step, mode, max_seq));
  }
  std::vector<float> decoded;
  if (const auto* k = dynamic_cast<const RotorStore<RotorKBlocks>*>(&store)) decoded = TRY(k->dequant());
  else decoded = TRY(dynamic_cast<const RotorStore<RotorBlocks>&>(store).dequant());
  return f32_array(decoded, store.shape());
}

bool is_rotor_k(KStore k) { return k == KStore::RotorK3 || k == KStore::RotorK4; }
bool is_iso_k(KStore k) { return k == KStore::IsoK3 || k == KStore::IsoK4; }
bool is_iso_v(VStore v) { return v == VStore::IsoV3 || v == VStore::IsoV4; }
bool is_rotor_v(VStore v) { return v == VStore::RotorV3 || v == VStore::RotorV4; }

// The timing message of the 3-bit iso side of a row, if any.
const char* iso3_timing(const CodecArm& arm, bool keys) {
  if (keys) return arm.v == VStore::Mirror ? "iso3 hot-path (K-only)" : nullptr;
  return arm.k == KStore::Q8 ? "iso3 hot-path" : "iso3 hot-path (sym V)";
}

}  // namespace

Result<KvPair> KvCache::update_iso_rotor_path(const CodecArm& arm, const Array& keys, const Array& values,
                                              Device device) {
  const uint32_t max_seq = storage_.max_seq;
  const bool k_only = arm.v == VStore::Mirror;
  if (decode_fp16_k_ && !k_only) return update_decode_fp16(keys, values, max_seq, device);

  const Shape4 k_shape = shape_of(keys), v_shape = shape_of(values);
  if (!storage_.k_store && !arm_fits(arm, k_shape, v_shape)) {
    fall_back_to_bf16(k_shape, v_shape);
    return update_decode_fp16(keys, values, max_seq, device);
  }
  const bool on_cpu = device == Device::Cpu;
  // The residual state of the step: the switch for a store still to be made, else the store's.
  bool qjl = false;
  if (is_rotor_k(arm.k)) {
    const auto* store = dynamic_cast<const RotorStore<RotorKBlocks>*>(storage_.k_store.get());
    qjl = store != nullptr ? store->qjl_s().has_value() : kernel_switches::current().rotor_qjl;
  }
  const bool k_on_host = on_cpu || qjl;
  const Device v_device =
      arm.v == VStore::TurboStorageBits && storage_.v_bits != 4 ? Device::Cpu : device;
  // Host copies first, so a failed conversion changes nothing.
  std::vector<float> host_k, host_v;
  if (k_on_host) host_k = TRY(array_to_f32_vec(keys, Device::Cpu));
  if (!k_only && v_device == Device::Cpu) host_v = TRY(array_to_f32_vec(values, Device::Cpu));

  const int32_t ceiling = store_ceiling();
  const StoreSettings settings{storage_.planar_bits, storage_.v_bits, static_cast<uint32_t>(layer_index_), ceiling};
  if (!storage_.k_store) storage_.k_store = make_k_store(arm, without_tokens(k_shape), settings);
  CodecStore& k_store = *storage_.k_store;
  const int32_t k_before = k_store.tokens();
  auto k_side = [&]() -> Result<Array> {
    if (is_iso_k(arm.k))
      return iso_side(dynamic_cast<IsoStore&>(k_store), true, keys, host_k, device, ceiling, iso3_timing(arm, true));
    if (is_rotor_k(arm.k))
      return rotor_side(k_store, keys, host_k, k_on_host, k_only ? RingMode::BlocksAndRing : RingMode::BlocksOnly,
                        ceiling);
    return append_and_decode(k_store, keys, host_k, device, ceiling);
  };
  Array k = TRY(k_side());

  auto v_side = [&]() -> Result<Array> {
    if (k_only) return update_decode_fp16_v_only(values, max_seq, device);
    if (!storage_.v_store) storage_.v_store = make_v_store(arm, without_tokens(v_shape), settings);
    CodecStore& v_store = *storage_.v_store;
    if (is_iso_v(arm.v))
      return iso_side(dynamic_cast<IsoStore&>(v_store), false, values, host_v, device, ceiling, iso3_timing(arm, false));
    if (is_rotor_v(arm.v)) return rotor_side(v_store, values, host_v, on_cpu, RingMode::BlocksOnly, ceiling);
    return append_and_decode(v_store, values, host_v, v_device, ceiling);
  };
  Result<Array> v = v_side();
  if (!v.ok()) {
    // A step is taken whole or not at all: the keys it appended go too.
    k_store.truncate_to(k_before);
    return common::fail(std::move(v).error());
  }
  return KvPair{std::move(k), std::move(v).value()};
}

}  // namespace tessel::kv_quant
