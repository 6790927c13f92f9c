/*
 * Finds the codec row for a cache kind or storage layout, checks that a layer's shapes suit the
 * row's groups, and creates the stores it names. Lookups search the table here first and then the
 * iso and rotor rows. The fit check and the store makers split the work the same way, handing iso
 * and rotor sides to their own functions. Rows live in constant tables and are passed by address
 * or reference; is_iso_rotor_arm compares addresses, so a copied row would no longer be
 * recognised.
 */
#include "codec_arms.h"

#include <string>

#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/turbo_store.h"

namespace tessel::kv_quant {
namespace {

using Kind = KvQuant::Kind;
using SK = StorageKind;
using ME = MismatchError;

// Entries follow CodecArm's field order, and omitted trailing fields keep their defaults; PlanarK
// spells out the middle ones only to reach its mismatch kind. Planar and Planar3 share a storage
// kind, so a lookup by storage finds the Planar row for both, which works because the width comes
// from StoreSettings.
constexpr CodecArm kArms[] = {
    {Kind::K8V4, SK::K8V4, nullptr, KStore::Q8, VStore::Turbo, 4},
    {Kind::K8V8, SK::K8V8, nullptr, KStore::Q8, VStore::Q8},
    {Kind::Planar, SK::Planar, nullptr, KStore::Q8, VStore::Planar},
    {Kind::Planar3, SK::Planar, nullptr, KStore::Q8, VStore::Planar},
    {Kind::K8VTurbo3, SK::K8VTurbo3, "exit_prefill K8VTurbo3: bulk-quantizing K (q8_0) + V (turbo3)", KStore::Q8,
     VStore::Turbo, 3, false, true},
    {Kind::K8VTurbo2, SK::K8VTurbo2, "exit_prefill K8VTurbo2: bulk-quantizing K (q8_0) + V (turbo2)", KStore::Q8,
     VStore::Turbo, 2, false, true},
    {Kind::K8VTurbo3Tcq, SK::K8VTurbo3Tcq, "exit_prefill K8VTurbo3Tcq: bulk-quantizing K (q8_0) + V (turbo3 + Viterbi)",
     KStore::Q8, VStore::Turbo, 3, true, true},
    {Kind::K8VTurbo2Tcq, SK::K8VTurbo2Tcq, "exit_prefill K8VTurbo2Tcq: bulk-quantizing K (q8_0) + V (turbo2 + Viterbi)",
     KStore::Q8, VStore::Turbo, 2, true, true},
    {Kind::TurboSym3, SK::TurboSym3, "exit_prefill TurboSym3: bulk-quantizing K (turbo3/GPU) + V (turbo3/CPU)",
     KStore::Turbo3, VStore::Turbo, 3, false, true, "update_tsym3: decode step"},
    {Kind::TurboSym4, SK::TurboSym4, "exit_prefill TurboSym4: bulk-quantizing K (tq4) + V (tq4)", KStore::Turbo4,
     VStore::Turbo, 4, false, false, "update_tsym4: decode step"},
    {Kind::PlanarK, SK::PlanarK, "exit_prefill PlanarK: bulk-quantizing K (planar4); V stays bf16", KStore::Planar4,
     VStore::Mirror, 0, false, false, nullptr, ME::KvStorageMismatch},
};

// q8 groups run along a token's row (q8_group_of_row); turbo and planar groups lie within a head.
bool q8_tiles(const Shape4& s) { return q8_group_of_row(row_width(s), s[3]) > 0; }
// The explicit test for a positive width is needed because 0 % 32 is 0, which would let an empty
// head pass. With groups of 32, a head of 64 fits and one of 48 doesn't.
bool head_tiles(int32_t group_of_head, const Shape4& s) { return s[3] > 0 && s[3] % group_of_head == 0; }

}  // namespace

// A template because one table is an array and the other a span. The returned pointer refers to
// the table's element, so it stays valid after the temporary span is gone.
template <class Arms>
const CodecArm* find_arm(const Arms& arms, auto matches) {
  for (const CodecArm& arm : arms)
    if (matches(arm)) return &arm;
  return nullptr;
}

// Returns null for a kind that neither table lists.
const CodecArm* arm_for_kind(Kind kind) {
  const auto matches = [kind](const CodecArm& arm) { return arm.kind == kind; };
  if (const CodecArm* arm = find_arm(kArms, matches)) return arm;
  return find_arm(iso_rotor_arms(), matches);
}

const CodecArm* arm_for_storage(StorageKind storage) {
  const auto matches = [storage](const CodecArm& arm) { return arm.storage == storage; };
  if (const CodecArm* arm = find_arm(kArms, matches)) return arm;
  return find_arm(iso_rotor_arms(), matches);
}

bool arm_fits(const CodecArm& arm, const Shape4& k_shape, const Shape4& v_shape) {
  // An empty optional means the side is not iso or rotor, which differs from a held false, meaning
  // its groups don't tile the head.
  const std::optional<bool> k_iso_rotor = iso_rotor_side_fits(arm, true, k_shape);
  const bool k = k_iso_rotor ? *k_iso_rotor
                             : (arm.k == KStore::Q8 ? q8_tiles(k_shape) : head_tiles(kTurboGroupSize, k_shape));
  // The condition tests whether there is an answer, not whether it is true, so an iso or rotor V
  // that doesn't fit is refused here and never reaches the switch.
  if (const std::optional<bool> v = iso_rotor_side_fits(arm, false, v_shape)) return k && *v;
  switch (arm.v) {
    case VStore::Q8: return k && q8_tiles(v_shape);
    case VStore::Turbo:
    case VStore::TurboStorageBits: return k && head_tiles(kTurboGroupSize, v_shape);
    case VStore::Planar: return k && head_tiles(kPlanarGroupSize, v_shape);
    // A mirrored V is never encoded, so its shape doesn't matter.
    case VStore::Mirror: return k;
    default: return false;
  }
}

std::unique_ptr<CodecStore> make_k_store(const CodecArm& arm, const Shape4& shape, const StoreSettings& settings) {
  switch (arm.k) {
    case KStore::Q8: return std::make_unique<QuantK>(shape);
    case KStore::Turbo3: return std::make_unique<QuantKTurbo3>(shape);
    case KStore::Turbo4: return std::make_unique<QuantKTurbo4>(shape);
    case KStore::Planar4: return std::make_unique<QuantPlanarK>(shape);
    default: return make_iso_rotor_store(arm, true, shape, settings);
  }
}

std::unique_ptr<CodecStore> make_v_store(const CodecArm& arm, const Shape4& shape, const StoreSettings& settings) {
  switch (arm.v) {
    case VStore::Q8: return std::make_unique<QuantK>(shape);
    case VStore::Turbo: return std::make_unique<QuantV>(shape, arm.v_bits, arm.v_tcq);
    // The rows using this store leave v_bits at 0; the width has to come from the settings, and
    // Viterbi coding is off.
    case VStore::TurboStorageBits: return std::make_unique<QuantV>(shape, settings.v_bits, false);
    case VStore::Planar: return std::make_unique<QuantPlanarV>(shape, settings.planar_bits);
    // Null is the expected result here, not a failure, so callers must allow for a missing V
    // store.
    case VStore::Mirror: return nullptr;
    default: return make_iso_rotor_store(arm, false, shape, settings);
  }
}

// The expected name comes from the row's storage kind, so a Planar3 row reports the same layout as
// a Planar one.
Error decode_path_mismatch(const CodecArm& arm, const char* got) {
  const char* expected = storage_variant_name(arm.storage);
  if (arm.mismatch == MismatchError::KvStorageMismatch) return Error::kv_storage_mismatch(expected, got);
  return Error::mlx(std::string("storage mismatch: expected ") + expected + ", got " + got);
}

}  // namespace tessel::kv_quant
