/*
 * Ties each storage kind to its tag and to the way its key and value sides are stored, in one
 * constant table read in both directions. layer_row goes from kind to row, and match_tag goes from
 * a tag back to a row, adding the details that only the tag's ending carries. Results refer to the
 * table itself, so they remain valid for the life of the process.
 */
#include "block_layers.h"

#include <string>

#include "common/enum_rows.h"
#include "tessel/kv-ssd/block_geometry.h"

namespace tessel::kv_ssd {
namespace {

using SK = kv_quant::StorageKind;
using F = LayerForm;

// Rows are filled by position, so values must follow the order of LayerRow's fields, and those
// left off at the end take their defaults. A tag is what match_tag compares, so renaming one makes
// texts with the old tag unknown.
constexpr LayerRow kRows[] = {
    {SK::K8V4, "k8v4", F::Shaped, KSide::Q8, VSide::Turbo, 4},
    {SK::K8V8, "k8v8", F::Shaped, KSide::Q8, VSide::Q8},
    {SK::Planar, "planar", F::Shaped, KSide::Q8, VSide::Planar},
    {SK::None, "none", F::Plain},
    {SK::Mixed, "mixed", F::Mixed},
    {SK::Paged, "paged", F::Paged},
    {SK::RotKTq4V, "rot_k_tq4v", F::RotKTq4V, KSide::None, VSide::Turbo, 4},
    {SK::K8VTurbo3, "k8vturbo3", F::Shaped, KSide::Q8, VSide::Turbo, 3, false, true},
    {SK::TurboSym3, "tsym3_wht_3_3", F::Shaped, KSide::Turbo3, VSide::Turbo, 3},
    {SK::TurboSym4, "tsym4_wht_4_4", F::Shaped, KSide::Turbo4, VSide::Turbo, 4},
    {SK::PlanarK, "planar_k_4", F::Shaped, KSide::PlanarK, VSide::None},
    {SK::K8VTurbo2, "k8vturbo2", F::Shaped, KSide::Q8, VSide::Turbo, 2, false, true},
    {SK::IsoV3, "iso_v_3", F::Shaped, KSide::Q8, VSide::IsoV3},
    {SK::IsoV4, "iso_v_4", F::Shaped, KSide::Q8, VSide::IsoV4},
    {SK::IsoSym3, "iso_sym_3", F::Shaped, KSide::IsoK3, VSide::IsoV3},
    {SK::IsoSym4, "iso_sym_4", F::Shaped, KSide::IsoK4, VSide::IsoV4},
    {SK::IsoKOnly3, "iso_k_only_3", F::Shaped, KSide::IsoK3, VSide::None},
    {SK::IsoKOnly4, "iso_k_only_4", F::Shaped, KSide::IsoK4, VSide::None},
    {SK::RotorSym3, "rotor_sym_3", F::Shaped, KSide::RotorK3, VSide::RotorV3},
    {SK::RotorSym4, "rotor_sym_4", F::Shaped, KSide::RotorK4, VSide::RotorV4},
    {SK::RotorKOnly3, "rotor_k_only_3", F::Shaped, KSide::RotorK3, VSide::None},
    {SK::RotorKOnly4, "rotor_k_only_4", F::Shaped, KSide::RotorK4, VSide::None},
    {SK::RotorKAsym3, "rotor_k_asym_3", F::Shaped, KSide::RotorK3, VSide::Turbo, 0, false, false, true},
    {SK::RotorKAsym4, "rotor_k_asym_4", F::Shaped, KSide::RotorK4, VSide::Turbo, 0, false, false, true},
    {SK::RotorV3, "rotor_v_3", F::Shaped, KSide::Q8, VSide::RotorV3},
    {SK::RotorV4, "rotor_v_4", F::Shaped, KSide::Q8, VSide::RotorV4},
    {SK::K8VTurbo3Tcq, "k8vturbo3tcq", F::Shaped, KSide::Q8, VSide::Turbo, 3, true, true},
    {SK::K8VTurbo2Tcq, "k8vturbo2tcq", F::Shaped, KSide::Q8, VSide::Turbo, 2, true, true},
};

// A kind declared after the last one needs both a new row at the end and a new last argument here.
static_assert(common::rows_follow_enum(kRows, &LayerRow::kind, SK::K8VTurbo2Tcq),
              "kRows holds one row per StorageKind, in declaration order");

bool is_rotor_k(KSide k) { return k == KSide::RotorK3 || k == KSide::RotorK4; }

}  // namespace

const LayerRow& layer_row(kv_quant::StorageKind kind) { return common::row_of(kRows, kind); }

std::optional<TagMatch> match_tag(std::string_view tag) {
  // Two spellings have no row of their own: "none_bf16" shares the row of "none", and "planar3"
  // shares that of "planar" but carries 3 where the plain tag gives 4.
  if (tag == "none_bf16") return TagMatch{&layer_row(SK::None)};
  if (tag == "planar3") return TagMatch{&layer_row(SK::Planar), 3};
  for (const LayerRow& row : kRows) {
    const std::string_view base = row.tag;
    if (row.asym) {
      // The longer prefix first: "rotor_k_asym_3_qjl_v4_g32" is not "rotor_k_asym_3" + "_qjl_v4_g32".
      for (const bool qjl : {true, false}) {
        const std::string prefix = std::string(base) + (qjl ? "_qjl" : "");
        if (tag.size() < prefix.size() || tag.substr(0, prefix.size()) != prefix) continue;
        // "rotor_k_asym_3_v4_g32" fails the longer prefix, passes the shorter and yields false, 4
        // and 32.
        if (const auto suffix = parse_v_suffix(tag.substr(prefix.size())))
          return TagMatch{&row, 0, qjl, suffix->first, suffix->second};
      }
      // These rows never match on the bare tag: "rotor_k_asym_3" without a suffix ends up
      // unmatched.
      continue;
    }
    if (tag == base) return TagMatch{&row, row.kind == SK::Planar ? uint8_t{4} : uint8_t{0}};
    // Accepts "rotor_sym_3_qjl" and "rotor_k_only_4_qjl", but not "rotor_v_3_qjl", whose key side
    // is Q8. Comparing whole tags keeps a longer unknown tag from passing for a shorter known one.
    if (is_rotor_k(row.k) && row.v != VSide::Turbo && tag == std::string(base) + "_qjl") return TagMatch{&row, 0, true};
  }
  return std::nullopt;
}

}  // namespace tessel::kv_ssd
