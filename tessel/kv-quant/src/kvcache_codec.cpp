// The codec stores of a cache: built from the whole prompt at the end of prefill, one row per
// cache type saying which stores hold each side and where each side encodes. A new codec family
// is a store implementing CodecStore (codec_store.h) and a row here.

#include <algorithm>
#include <limits>
#include <string>

#include "common/log.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/turbo_store.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::update";

using Kind = KvQuant::Kind;
using SK = StorageKind;

enum class KStore : uint8_t { Q8, Turbo3, Turbo4 };
enum class VStore : uint8_t { Q8, Turbo };

struct ExitArm {
  Kind kind;
  StorageKind storage;
  const char* message;  // the arm's debug message, or nullptr
  KStore k;
  VStore v;
  uint8_t v_bits = 0;
  bool v_tcq = false;
  bool v_on_host = false;  // V encodes on the host whatever the layer's device
};

constexpr ExitArm kArms[] = {
    {Kind::K8V4, SK::K8V4, nullptr, KStore::Q8, VStore::Turbo, 4},
    {Kind::K8V8, SK::K8V8, nullptr, KStore::Q8, VStore::Q8},
    {Kind::K8VTurbo3, SK::K8VTurbo3, "exit_prefill K8VTurbo3: bulk-quantizing K (q8_0) + V (turbo3)", KStore::Q8,
     VStore::Turbo, 3, false, true},
    {Kind::K8VTurbo2, SK::K8VTurbo2, "exit_prefill K8VTurbo2: bulk-quantizing K (q8_0) + V (turbo2)", KStore::Q8,
     VStore::Turbo, 2, false, true},
    {Kind::K8VTurbo3Tcq, SK::K8VTurbo3Tcq, "exit_prefill K8VTurbo3Tcq: bulk-quantizing K (q8_0) + V (turbo3 + Viterbi)",
     KStore::Q8, VStore::Turbo, 3, true, true},
    {Kind::K8VTurbo2Tcq, SK::K8VTurbo2Tcq, "exit_prefill K8VTurbo2Tcq: bulk-quantizing K (q8_0) + V (turbo2 + Viterbi)",
     KStore::Q8, VStore::Turbo, 2, true, true},
    {Kind::TurboSym3, SK::TurboSym3, "exit_prefill TurboSym3: bulk-quantizing K (turbo3/GPU) + V (turbo3/CPU)",
     KStore::Turbo3, VStore::Turbo, 3, false, true},
    {Kind::TurboSym4, SK::TurboSym4, "exit_prefill TurboSym4: bulk-quantizing K (tq4) + V (tq4)", KStore::Turbo4,
     VStore::Turbo, 4},
};

const ExitArm* arm_for(Kind kind) {
  for (const ExitArm& arm : kArms)
    if (arm.kind == kind) return &arm;
  return nullptr;
}

Shape4 shape_of(const Array& a) {
  const auto s = a.shape();
  return {s[0], s[1], s[2], s[3]};
}

// Whether the codec's groups tile this layer's rows: q8 groups of 128 along a token's row,
// turbo groups of 32 within a head.
bool k_fits(const ExitArm& arm, const Shape4& s) {
  return arm.k == KStore::Q8 ? row_width(s) % kQ8GroupSize == 0 : s[3] % kTurboGroupSize == 0;
}
bool v_fits(const ExitArm& arm, const Shape4& s) {
  return arm.v == VStore::Q8 ? row_width(s) % kQ8GroupSize == 0 : s[3] % kTurboGroupSize == 0;
}

std::unique_ptr<CodecStore> make_k(const ExitArm& arm, const Shape4& shape) {
  switch (arm.k) {
    case KStore::Q8: return std::make_unique<QuantK>(shape);
    case KStore::Turbo3: return std::make_unique<QuantKTurbo3>(shape);
    case KStore::Turbo4: return std::make_unique<QuantKTurbo4>(shape);
  }
  return nullptr;
}

std::unique_ptr<CodecStore> make_v(const ExitArm& arm, const Shape4& shape) {
  switch (arm.v) {
    case VStore::Q8: return std::make_unique<QuantK>(shape);
    case VStore::Turbo: return std::make_unique<QuantV>(shape, arm.v_bits, arm.v_tcq);
  }
  return nullptr;
}

// One append of the whole cut prompt; the host path gets the rows as f32, converted on the
// layer's device.
Result<void> append_prompt(CodecStore& store, const Array& rows, bool use_gpu, Device device, int32_t max_tokens) {
  std::vector<float> host;
  if (!use_gpu) host = TRY(array_to_f32_vec(rows, device));
  return store.append(StoreChunk{host, &rows, shape_of(rows)}, use_gpu, max_tokens);
}

}  // namespace

bool decodes_through_mirror(StorageKind kind) { return kind == SK::None || storage_has_codec_arm(kind); }

bool storage_has_codec_arm(StorageKind kind) {
  for (const ExitArm& arm : kArms)
    if (arm.storage == kind) return true;
  return false;
}

Result<void> KvCache::build_codec_stores(const Array& raw_k, const Array& raw_v, Device device) {
  const ExitArm* arm = arm_for(quant_.kind());
  if (arm == nullptr) return common::fail(Error::kv_storage_mismatch("None", storage_.name()));
  if (arm->message != nullptr && common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, kTarget, arm->message, {common::LogField::number("total_seq", offset_)});
  if (storage_.kind != arm->storage)
    return common::fail(Error::kv_storage_mismatch(storage_variant_name(arm->storage), storage_.name()));

  const auto k_shape = raw_k.shape();
  const auto v_shape = raw_v.shape();
  const Array keys = TRY(raw_k.slice({0, 0, 0, 0}, {k_shape[0], k_shape[1], offset_, k_shape[3]}, {1, 1, 1, 1}, device));
  const Array values =
      TRY(raw_v.slice({0, 0, 0, 0}, {v_shape[0], v_shape[1], offset_, v_shape[3]}, {1, 1, 1, 1}, device));
  if (!k_fits(*arm, shape_of(keys)) || !v_fits(*arm, shape_of(values))) {
    // A layer whose rows the codec's groups do not tile (small test models, odd head sizes)
    // keeps its keys and values in bf16 rather than failing the generation.
    common::log(common::LogLevel::Warn, kTarget,
                "KV cache type's codec groups do not tile this layer's rows; the layer keeps plain bf16 K and V",
                {{"kv_quant", quant_.fmt()},
                 common::LogField::number("layer", layer_index_),
                 common::LogField::number("k_row", row_width(shape_of(keys))),
                 common::LogField::number("v_row", row_width(shape_of(values)))});
    storage_.kind = SK::None;
    storage_.k_store.reset();
    storage_.v_store.reset();
    return {};
  }
  const bool on_gpu = device == Device::Gpu;
  const auto max_tokens = static_cast<int32_t>(std::min<uint32_t>(storage_.max_seq, std::numeric_limits<int32_t>::max()));
  std::unique_ptr<CodecStore> k = make_k(*arm, shape_of(keys));
  std::unique_ptr<CodecStore> v = make_v(*arm, shape_of(values));
  TRY_VOID(append_prompt(*k, keys, on_gpu, device, max_tokens));
  TRY_VOID(append_prompt(*v, values, on_gpu && !arm->v_on_host, device, max_tokens));
  storage_.k_store = std::move(k);
  storage_.v_store = std::move(v);
  return {};
}

}  // namespace tessel::kv_quant
