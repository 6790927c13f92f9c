#include "kind_rows.h"

#include "common/enum_rows.h"

namespace tessel::kv_quant {
namespace {

using Kind = KvQuant::Kind;
using SK = StorageKind;
using S = SideSize;
using P = StoragePayload;

constexpr KindRow kRows[] = {
    {Kind::K8V4, "K8V4", "k8v4", SK::K8V4, S::Coded8, S::Coded4, true},
    {Kind::K8V8, "K8V8", "k8v8", SK::K8V8, S::Coded8, S::Coded8, true},
    {Kind::Planar, "Planar", "planar", SK::Planar, S::Coded8, S::Coded4, true, 4},
    {Kind::None, "None", "none", SK::None, S::Plain, S::Plain},
    {Kind::Mixed, "Mixed", "", SK::Mixed, S::AffineKBits, S::AffineVBits, false, 0, P::MixedFromQuant},
    {Kind::RotK, "RotK", "", SK::Mixed, S::Coded8, S::AffineVBits, false, 0, P::RotK},
    {Kind::RotKTq4V, "RotKTq4V", "rot_k_tq4v", SK::RotKTq4V, S::Coded8, S::Coded4, false, 0, P::RotKTq4V},
    {Kind::K8VTurbo3, "K8VTurbo3", "k8vturbo3", SK::K8VTurbo3, S::Coded8, S::Coded3},
    {Kind::TurboSym3, "TurboSym3", "tsym3", SK::TurboSym3, S::Coded3, S::Coded3},
    {Kind::TurboSym4, "TurboSym4", "tsym4", SK::TurboSym4, S::Coded4, S::Coded4},
    {Kind::Planar3, "Planar3", "planar3", SK::Planar, S::Coded8, S::Coded3, true, 3},
    {Kind::PlanarK, "PlanarK", "planar_k", SK::PlanarK, S::Coded4, S::Plain},
    {Kind::K8VTurbo2, "K8VTurbo2", "k8vturbo2", SK::K8VTurbo2, S::Coded8, S::Coded2},
    {Kind::Iso3, "Iso3", "iso3", SK::IsoV3, S::Coded8, S::CodedIso},
    {Kind::Iso4, "Iso4", "iso4", SK::IsoV4, S::Coded8, S::CodedIso},
    {Kind::Iso3Sym, "Iso3Sym", "iso3_sym", SK::IsoSym3, S::Iso, S::Iso},
    {Kind::Iso4Sym, "Iso4Sym", "iso4_sym", SK::IsoSym4, S::Iso, S::Iso},
    {Kind::IsoKOnly3, "IsoKOnly3", "k_iso3", SK::IsoKOnly3, S::Iso, S::Plain},
    {Kind::IsoKOnly4, "IsoKOnly4", "k_iso4", SK::IsoKOnly4, S::Iso, S::Plain},
    {Kind::Rotor3, "Rotor3", "rotor3", SK::RotorV3, S::Coded8, S::CodedRotor},
    {Kind::Rotor4, "Rotor4", "rotor4", SK::RotorV4, S::Coded8, S::CodedRotor},
    {Kind::K8VTurbo3Tcq, "K8VTurbo3Tcq", "k8vturbo3tcq", SK::K8VTurbo3Tcq, S::Coded8, S::Coded3},
    {Kind::Rotor3Sym, "Rotor3Sym", "rotor3_sym", SK::RotorSym3, S::Rotor, S::Rotor},
    {Kind::Rotor4Sym, "Rotor4Sym", "rotor4_sym", SK::RotorSym4, S::Rotor, S::Rotor},
    {Kind::RotorKOnly3, "RotorKOnly3", "k_rotor3", SK::RotorKOnly3, S::Rotor, S::Plain},
    {Kind::RotorKOnly4, "RotorKOnly4", "k_rotor4", SK::RotorKOnly4, S::Rotor, S::Plain},
    {Kind::RotorK3Asym, "RotorK3Asym", "", SK::RotorKAsym3, S::CodedRotor, S::AffineVBits, false, 0, P::VFromQuant},
    {Kind::RotorK4Asym, "RotorK4Asym", "", SK::RotorKAsym4, S::CodedRotor, S::AffineVBits, false, 0, P::VFromQuant},
    {Kind::K8VTurbo2Tcq, "K8VTurbo2Tcq", "k8vturbo2tcq", SK::K8VTurbo2Tcq, S::Coded8, S::Coded2},
};

static_assert(common::rows_follow_enum(kRows, &KindRow::kind, KvQuant::Kind::K8VTurbo2Tcq),
              "kRows holds one row per KvQuant::Kind, in declaration order");

}  // namespace

const KindRow& kind_row(KvQuant::Kind kind) { return common::row_of(kRows, kind); }

KvQuant layer_quant_for_storage(const KvQuant& run, StorageKind stored) {
  if (kind_row(run.kind()).storage == stored) return run;
  for (const KindRow& row : kRows) {
    if (row.storage == stored && row.payload == StoragePayload::None) return KvQuant(row.kind);
  }
  return run;
}

}  // namespace tessel::kv_quant
