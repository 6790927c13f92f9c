// The decode step of a cache without a bf16 mirror whose keys and values the store flash kernel
// reads: q8 keys (k8v8, k8v4, the 3- and 2-bit turbo value types, planar, planar3, rotor3 and
// rotor4) or turbo keys (tsym3 and tsym4, whose values are turbo codes of the same width). The
// step's rows are appended to the key store and the value store on the kernel path (rotor values
// into their store's ring, which then holds every position), and each query row is attended
// straight over the stores' token-major device rows by the store flash kernel. Row i of
// a several-row step sees the positions a one-row step at its place would see, through the same
// kernel, so a verify pass over several rows keeps the one-row steps' bits.

#include <string>

#include "attention/store_flash.h"
#include "codec_arms.h"
#include "common/log.h"
#include "kind_rows.h"
#include "storage/store_chunk.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/gpu_ring_append.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/rotorquant_gpu.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

// Several rows up to this many (a verify pass) go through the kernel row by row; a longer step
// (a prompt continued in decode) attends over the decoded stores.
constexpr int32_t kMaxRowsPerStep = 16;

Result<Array> rows_at(const Array& a, int32_t start, int32_t stop, Device device) {
  const auto s = a.shape();
  return a.slice({0, 0, start, 0}, {s[0], s[1], stop, s[3]}, {1, 1, 1, 1}, device);
}

// The value store's layout for the kernels: q8 or turbo bits, or a planar or rotor width (v_bits 0).
struct ValueLayout {
  int32_t v_bits = 0, planar_bits = 0, rotor_bits = 0;
};

// The layout, or nothing for a store the kernels cannot read (another width, 4-bit trellis codes
// or a calibrated codebook). The trellis-coded 3- and 2-bit rows decode with the plain lookup of
// the built-in codebook, as the host decoder reads them.
std::optional<ValueLayout> value_layout(const CodecStore& store) {
  if (dynamic_cast<const QuantK*>(&store) != nullptr) return ValueLayout{8, 0};
  if (const auto* turbo = dynamic_cast<const QuantV*>(&store)) {
    if (turbo->value_codebook()) return std::nullopt;
    if (turbo->bits() == 4 && !turbo->tcq()) return ValueLayout{4, 0};
    if (turbo->bits() == 3 || turbo->bits() == 2) return ValueLayout{turbo->bits(), 0};
    return std::nullopt;
  }
  const auto* planar = dynamic_cast<const QuantPlanarV*>(&store);
  if (planar != nullptr && (planar->bits() == 3 || planar->bits() == 4)) return ValueLayout{0, planar->bits()};
  const auto* rotor = dynamic_cast<const RotorStore<RotorBlocks>*>(&store);
  if (rotor != nullptr && (rotor->bits() == 3 || rotor->bits() == 4)) return ValueLayout{0, 0, rotor->bits()};
  return std::nullopt;
}

// The key store's layout for the kernels: q8 codes of its group, or turbo codes of 3 or 4 bits
// (k_bits; a scale per 32). Nothing for a store the kernels cannot read.
struct KeyLayout {
  int32_t k_bits = 8, q8_group = 128;
};

std::optional<KeyLayout> key_layout(const CodecStore& store) {
  if (const auto* q8 = dynamic_cast<const QuantK*>(&store)) return KeyLayout{8, q8->group()};
  const auto* turbo = dynamic_cast<const TurboStore*>(&store);
  if (turbo != nullptr && !turbo->value_codebook() && !turbo->tcq() && (turbo->bits() == 3 || turbo->bits() == 4))
    return KeyLayout{turbo->bits(), 128};
  return std::nullopt;
}

// The step's keys or values appended on the kernel path: 3- and 2-bit turbo rows are encoded on
// the host straight into the store's device rows (the same bytes as the 3-bit kernel gives, with
// no widened copy of the step), rotor values by their kernel into the store's ring, the others by
// the store's own kernel-path append.
Result<void> append_rows(CodecStore& store, const Array& rows, int32_t bits, int32_t ceiling) {
  if (auto* rotor = dynamic_cast<RotorStore<RotorBlocks>*>(&store))
    return rotor_v_gpu_append_ring_only(*rotor, rows, shape_of(rows), ceiling);
  const StoreChunk chunk{{}, &rows, shape_of(rows)};
  if (bits == 3 || bits == 2) return static_cast<TurboStore&>(store).append_encoded_rows(chunk, ceiling);
  return store.append(chunk, true, ceiling);
}

const GpuRows& rows_of(const CodecStore& store) {
  if (const auto* q8 = dynamic_cast<const QuantK*>(&store)) return q8->gpu();
  if (const auto* planar = dynamic_cast<const PlanarStore*>(&store)) return planar->gpu();
  return static_cast<const TurboStore&>(store).gpu();
}

// The value store's arrays the kernel reads: its device rows' fields (codes and scales, and a
// planar store's rotation words), or a rotor store's ring (codes, scales, norms) and its rotor
// table. None when the rows are not there.
Result<std::vector<Array>> value_arrays(const CodecStore& store, const ValueLayout& layout) {
  std::vector<Array> out;
  if (layout.rotor_bits != 0) {
    const auto& rotor = static_cast<const RotorStore<RotorBlocks>&>(store);
    const QuantKGpuRing& ring = rotor.ring();
    if (!ring.live()) return out;
    for (const std::optional<Array>* field : {&ring.codes, &ring.scales, &ring.norms}) out.push_back(TRY((*field)->try_clone()));
    out.push_back(TRY(rotor_table_to_array(rotor.rotors())));
    return out;
  }
  const GpuRows& rows = rows_of(store);
  const size_t fields = layout.planar_bits != 0 ? 3 : 2;
  if (!rows.present() || rows.arrays().size() < fields) return out;
  for (const Array& a : rows.arrays()) out.push_back(TRY(a.try_clone()));
  return out;
}

}  // namespace

Result<std::optional<Array>> KvCache::update_and_sdpa_over_stores(const Array& queries, const Array& keys,
                                                                   const Array& values, std::string_view mask_mode,
                                                                   const Array* mask, Device device, float scale) {
  using Answer = std::optional<Array>;
  // The kernel reads the stores of the types whose row routes them here, in their own layout.
  const KindRow& row = kind_row(quant_.kind());
  if (!decodes_over_stores(row)) return Answer();
  if (phase_ != KvPhase::Decode || rotating_ || decode_fp16_k_ || decode_fp16_v_ || device != Device::Gpu) return Answer();
  if (storage_.kind != row.storage) return Answer();
  if (!storage_.k_store || !storage_.v_store || mask != nullptr) return Answer();
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4) return Answer();
  const auto qs = queries.shape(), ks = keys.shape(), vs = values.shape();
  const int32_t B = ks[0], kv_heads = ks[1], step = ks[2], D = ks[3];
  // Batch 1 (the stores' token-major rows then interleave the heads), one query row per new
  // position, a head size the kernels take, causal order among several rows.
  if (B != 1 || qs[0] != 1 || qs[2] != step || qs[3] != D || vs[3] != D || (D != 64 && D != 128 && D != 256)) return Answer();
  if (qs[1] % kv_heads != 0 || step > kMaxRowsPerStep || (step > 1 && mask_mode != "causal")) return Answer();
  const std::optional<ValueLayout> layout = value_layout(*storage_.v_store);
  const std::optional<KeyLayout> key = key_layout(*storage_.k_store);
  // Turbo keys come with q8 or turbo values only.
  if (!layout || !key || (key->k_bits != 8 && (layout->planar_bits != 0 || layout->rotor_bits != 0))) return Answer();

  // The decode step's trace of the types that have one (tsym3, tsym4), as their steps without
  // a mirror give it on every path.
  if (common::log_enabled(common::LogLevel::Trace))
    if (const CodecArm* arm = arm_for_kind(quant_.kind()); arm != nullptr && arm->decode_trace != nullptr)
      common::log(common::LogLevel::Trace, "tessel_kv_quant::kvcache::update", arm->decode_trace,
                  {{"quant", quant_.fmt()}});
  TRY_VOID(ensure_decode_capacity(static_cast<int64_t>(offset_) + step));
  const int32_t before = offset_;
  CodecStore& k_store = *storage_.k_store;
  CodecStore& v_store = *storage_.v_store;
  TRY_VOID(append_rows(k_store, keys, key->k_bits, store_ceiling()));
  auto v_appended = append_rows(v_store, values, layout->v_bits, store_ceiling());
  if (!v_appended.ok()) {
    k_store.truncate_to(before);
    return common::fail(std::move(v_appended).error());
  }
  offset_ = before + step;
  auto attend = [&]() -> Result<Array> {
    const GpuRows& k_rows = rows_of(k_store);
    const std::vector<Array> v = TRY(value_arrays(v_store, *layout));
    if (!k_rows.present() || k_rows.arrays().size() < 2 || v.empty())
      return common::fail(Error::mlx("store flash: the stores hold no device rows after a kernel-path append"));
    std::vector<Array> outs;
    for (int32_t i = 0; i < step; ++i) {
      const Array row = step == 1 ? TRY(queries.try_clone()) : TRY(TRY(rows_at(queries, i, i + 1, device)).contiguous());
      const auto& k = k_rows.arrays();
      const int32_t positions = before + i + 1;
      if (layout->rotor_bits != 0)
        outs.push_back(TRY(store_flash_rotor_sdpa(row, k[0], k[1], v[0], v[1], v[2], v[3], qs[1], kv_heads, positions,
                                                  layout->rotor_bits, D, scale, key->q8_group)));
      else if (key->k_bits != 8)
        outs.push_back(TRY(store_flash_turbo_keys_sdpa(row, k[0], k[1], v[0], v[1], qs[1], kv_heads, positions,
                                                       key->k_bits, layout->v_bits, D, scale)));
      else if (layout->planar_bits != 0)
        outs.push_back(TRY(store_flash_planar_sdpa(row, k[0], k[1], v[0], v[1], v[2], qs[1], kv_heads, positions,
                                                   layout->planar_bits, D, scale, key->q8_group)));
      else
        outs.push_back(TRY(store_flash_sdpa(row, k[0], k[1], v[0], v[1], qs[1], kv_heads, positions, layout->v_bits,
                                            D, scale, key->q8_group)));
    }
    std::vector<const Array*> parts;
    for (const Array& o : outs) parts.push_back(&o);
    Array out = step == 1 ? std::move(outs[0]) : TRY(mlx::ops::arith::concatenate(parts, 2, device));
    if (out.dtype() != queries.dtype()) out = TRY(out.astype(queries.dtype(), device));
    return out;
  };
  auto out = attend();
  if (!out.ok()) {
    forget_failed_step(before);
    return common::fail(std::move(out).error());
  }
  return Answer(std::move(out).value());
}

}  // namespace tessel::kv_quant
