#pragma once
// One row per KV cache type: its variant name, canonical text, storage layout and the size of
// each side, so adding a cache type is one row in kind_rows.cpp and one enumerator.

#include <cstdint>

#include "tessel/kv-quant/quant.h"
#include "tessel/kv-quant/storage.h"

namespace tessel::kv_quant {

// What one side (K or V) of a layer's cache holds per token, for the size estimate.
enum class SideSize : uint8_t {
  Plain,        // the bf16 rows alone
  Coded2,       // 2-, 3-, 4- or 8-bit affine codes with f32 scales, plus the bf16 mirror
  Coded3,
  Coded4,
  Coded8,
  Iso,          // quaternion codes and a per-row norm
  CodedIso,     // the same plus the bf16 mirror
  Rotor,        // Clifford rotor codes and a per-row norm
  CodedRotor,   // the same plus the bf16 mirror
  AffineKBits,  // the payload's K bits: plain at 16, else coded
  AffineVBits,  // the payload's V bits: plain at 16, else coded
};

// The storage fields a cache type's payload fills.
enum class StoragePayload : uint8_t {
  None,
  MixedFromQuant,  // K and V bits and groups of the payload
  RotK,            // rotated 8-bit K (group 64), V from the payload
  RotKTq4V,        // rotated 8-bit K (group 64), V by the fixed 4-bit codec
  VFromQuant,      // the payload's V bits and group
};

struct KindRow {
  KvQuant::Kind kind;
  const char* name;  // the variant name
  const char* text;  // canonical text; empty for the payload variants
  StorageKind storage;
  SideSize k_size;
  SideSize v_size;
  bool pageable = false;     // pages when the paged switch is on
  uint8_t planar_bits = 0;   // V bit width of the Planar layout
  StoragePayload payload = StoragePayload::None;
};

const KindRow& kind_row(KvQuant::Kind kind);

}  // namespace tessel::kv_quant
