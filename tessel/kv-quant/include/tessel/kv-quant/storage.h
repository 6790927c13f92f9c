#pragma once
// KvStorage: the holder of a cache's codec stores, one variant per storage layout, chosen from
// the cache type, carrying the cache's capacity in tokens (max_seq).

#include <cstdint>
#include <memory>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/kv-quant/codec_store.h"
#include "tessel/kv-quant/mixed_quant.h"
#include "tessel/kv-quant/paged.h"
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
  KvStorage() = default;
  KvStorage(KvStorage&&) noexcept = default;
  KvStorage& operator=(KvStorage&&) noexcept = default;

  StorageKind kind = StorageKind::None;
  uint32_t max_seq = 0;       // capacity in tokens; grown by the capacity rules
  uint8_t planar_bits = 0;    // Planar: V bit width, 4 or 3
  uint8_t v_bits = 0;         // RotorKAsym3/4
  uint16_t v_group_size = 0;  // RotorKAsym3/4 (a layout tag only)
  KvQuant paged_quant;        // Paged: the cache type it pages
  MixedParams mixed;          // Mixed, RotKTq4V
  // Mixed, RotKTq4V: the affine keys (and Mixed's values) with the layout of `mixed`.
  std::optional<MixedKvState> mixed_state;
  // The codec stores of the K and V sides (QuantK, QuantV, QuantKTurbo3/4 by layout), absent
  // until the end of prefill builds them.
  std::unique_ptr<CodecStore> k_store;
  std::unique_ptr<CodecStore> v_store;
  // Paged: the q8 key pages and the value pages of the paged type's codec, absent until the
  // first paged decode step.
  std::unique_ptr<PagedStore> paged_k;
  std::unique_ptr<PagedStore> paged_v;

  // The storage layout a cache type maps to, with every store absent. With the paged switch on,
  // K8V4, K8V8, Planar and Planar3 page.
  static KvStorage layout_for(const KvQuant& quant, uint32_t max_seq);
  // layout_for, refused for the layouts whose codec stores this build does not hold; the error
  // names the cache types that work.
  static Result<KvStorage> create(const KvQuant& quant, uint32_t max_seq);

  const char* name() const { return storage_variant_name(kind); }
  // Whether a store holds encoded tokens (a raw prefill buffer may then no longer grow).
  bool holds_quantized_data() const;
  // The same layout and settings with each present store copied by its own deep copy; a paged
  // layout's copy starts without pages.
  Result<KvStorage> try_deep_clone() const;
  // Bytes of the present stores (pages in full).
  uint64_t store_bytes() const;
};

}  // namespace tessel::kv_quant
