#pragma once
// One row per KV cache type: its names, storage layout and the size of each side, and the
// kernels that serve it — the attention path its decode steps take, the packed-key family of
// the fused Q·K kernels, which sides of the bf16 copy it keeps, what the load-time warm-up
// compiles, where it runs on the host and the switch that gates its own path. Every decision
// about a type reads its row, so a new type is its codec, an enumerator and a row here; a row
// that leaves a routing field out does not compile.

#include <cstdint>
#include <optional>

#include "common/enum_rows.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/kind_traits.h"
#include "tessel/kv-quant/paged.h"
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

// The step a cache of the type tries before the standard attention over the keys and values
// its update returns (sdpa_routes.cpp).
enum class AttentionPath : uint8_t {
  Standard,     // nothing of its own: the bf16 copy, or its stores decoded whole
  Affine,       // every step, both phases, attends over the affine state
  RotKTq4V,     // decode steps over the rotated keys and the turbo4 values
  FusedStores,  // single-position decode steps by the fused kernel of its iso, rotor or planar-K stores
  StoreFlash,   // without a bf16 copy, decode steps by the store flash kernel over its stores
  StoreFlashThenTurboFlash,  // the same; with a copy, TurboFlash over the k8v4 flash buffers
};

// The packed form of the keys the fused Q·K kernels score (fused_qk.h); None: no such kernel.
enum class FusedQkKeys : uint8_t { None, Q8, Turbo3, Turbo4, Iso3, Iso4, Rotor3, Rotor4 };

// The sides of the bf16 copy the end of prefill keeps (kvcache_phase.cpp).
enum class MirrorSides : uint8_t {
  Both,        // its steps write both sides of the copy
  None,        // both sides live in its stores or its affine state
  ValuesOnly,  // K-only types: the values are never encoded
  BySetting,   // as the decode-mirror switch says; by default only the types without a store
               // flash path, and any type whose head size that kernel does not take
};

// What the load-time warm-up (precompile.cpp) compiles for the type.
enum class Warm : uint8_t {
  Nothing,         // no codec kernel to warm
  Q8Keys,          // the q8 key kernels
  Q8KeysTurbo4,    // and the 4-bit turbo value encoder
  Q8KeysPlanar4,   // and the 4-bit planar value encoder
  Q8KeysPlanar3,   // and the 3-bit planar value encoder
  IsoRotorKeys,    // K-only iso and rotor: their own key kernels, compiled on first use
};

// Where the type's encode and decode run on the host on the default hot path.
enum class CpuHotPath : uint8_t {
  None,              // its kernels take them
  IsoValues,         // iso V encode and decode
  Rotor,             // rotor encode and decode
  RotorSymUnderQjl,  // symmetric rotor, with the QJL residual on
  RotorKeysUnderQjl, // K-only rotor, with the QJL residual on
};

using kernel_switches::Switch;

struct KindRow {
  KvQuant::Kind kind;
  const char* name;  // the variant name
  const char* text;  // canonical text; empty for the payload variants
  StorageKind storage;
  SideSize k_size;
  SideSize v_size;
  StoragePayload payload = StoragePayload::None;
  uint8_t planar_bits = 0;  // V bit width of the Planar layout
  // Routing: every type states each of these.
  common::Required<AttentionPath> path;
  common::Required<FusedQkKeys> fused_qk;
  common::Required<MirrorSides> mirror;
  common::Required<Warm> warm;
  common::Required<CpuHotPath> cpu;
  common::Required<KeyCodec> keys;
  // The value pages' codec when the type pages under the paged switch; nothing: it keeps its
  // own layout.
  common::Required<std::optional<PagedCodec>> paged;
  // The switch that turns the type's own path on (TurboFlash, the planar fused Q·K kernel), moves
  // it to the host (the rotor keys' QJL residual) or picks its kernels (rotated keys).
  common::Required<std::optional<Switch>> gate;
};

const KindRow& kind_row(KvQuant::Kind kind);

// Whether the type's decode steps attend over its stores by the store flash kernel.
bool decodes_over_stores(const KindRow& row);

// Whether the switch of the type's own path lets that path run: TurboFlash and the planar fused
// Q·K kernel turn theirs on, the rotor keys' QJL residual turns theirs off, and a switch that only
// picks among a path's kernels (the rotated keys') leaves it open.
bool own_path_open(const KindRow& row, const kernel_switches::KernelSwitches& switches);

// Whether the fused Q·K step takes decode steps of the type: it has a packed-key kernel, and its
// keys are not iso (their own flash-decode path scores those).
bool fused_qk_takes_steps(const KindRow& row);

}  // namespace tessel::kv_quant
