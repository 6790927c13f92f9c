#pragma once
// KvStorage: the holder of a cache's codec stores, one variant per storage layout, chosen from
// the cache type, carrying the cache's capacity in tokens (max_seq).

#include <cstdint>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/kv-quant/quant.h"

namespace tessel::kv_quant {

// Declaration order is part of the contract.
enum class StorageKind : uint8_t {
  K8V4,
  K8V8,
  Planar,
  None,
  Mixed,
  Paged,
  RotKTq4V,
  K8VTurbo3,
  TurboSym3,
  TurboSym4,
  PlanarK,
  K8VTurbo2,
  IsoV3,
  IsoV4,
  IsoSym3,
  IsoSym4,
  IsoKOnly3,
  IsoKOnly4,
  RotorSym3,
  RotorSym4,
  RotorKOnly3,
  RotorKOnly4,
  RotorKAsym3,
  RotorKAsym4,
  RotorV3,
  RotorV4,
  K8VTurbo3Tcq,
  K8VTurbo2Tcq,
};

// The variant's name ("K8V4", "RotorKAsym3", ...), used in storage-mismatch errors.
const char* storage_variant_name(StorageKind kind);

// The affine layout of the Mixed and RotKTq4V states.
struct MixedParams {
  int32_t k_bits = 0;
  int32_t v_bits = 0;
  int32_t k_group_size = 0;
  int32_t v_group_size = 0;
  bool rotate_k = false;
  friend bool operator==(const MixedParams&, const MixedParams&) = default;
};

struct KvStorage {
  StorageKind kind = StorageKind::None;
  uint32_t max_seq = 0;       // capacity in tokens; grown by the capacity rules
  uint8_t planar_bits = 0;    // Planar: V bit width, 4 or 3
  uint8_t v_bits = 0;         // RotorKAsym3/4
  uint16_t v_group_size = 0;  // RotorKAsym3/4 (a layout tag only)
  KvQuant paged_quant;        // Paged: the cache type it pages
  MixedParams mixed;          // Mixed, RotKTq4V

  // The storage layout a cache type maps to, with every store absent. With the paged switch on,
  // K8V4, K8V8, Planar and Planar3 page.
  static KvStorage layout_for(const KvQuant& quant, uint32_t max_seq);
  // layout_for, refused for the layouts whose codec stores this build does not hold; the error
  // names the cache types that work.
  static Result<KvStorage> create(const KvQuant& quant, uint32_t max_seq);

  const char* name() const { return storage_variant_name(kind); }
  // Whether a store holds encoded data; the layouts that can be built here keep none, so a
  // raw prefill buffer may always grow.
  bool holds_quantized_data() const { return false; }
};

}  // namespace tessel::kv_quant
