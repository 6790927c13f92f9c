/*
 * Holds one constexpr table that describes the cache types and answers routing questions by
 * reading it: callers hand in a kind or a row and get back a codec, a switch, a yes or no, or a
 * text. Lookups by kind go through kind_row, and the functions share no state beyond the table, so
 * they can be called in any order. Only own_path_open and cpu_hot_path_reason depend on settings,
 * and both take them as arguments. layer_quant_for_storage runs the other way, from a storage
 * layout back to a type, and there the first fitting row wins.
 */
#include "kind_rows.h"

namespace tessel::kv_quant {
namespace {

using Kind = KvQuant::Kind;
using SK = StorageKind;
using S = SideSize;
using P = StoragePayload;
using Path = AttentionPath;
using Fq = FusedQkKeys;
using Mirror = MirrorSides;
using Cpu = CpuHotPath;
using Keys = KeyCodec;

// An empty optional spelled out by name. `paged` is a Required field, so a type without a page
// codec has to say so; a row that left the field out would not compile.
constexpr std::optional<PagedCodec> kKeepsLayout;
// The same for `gate`: own_path_open reads an empty gate as a path that is open whatever the
// switches say.
constexpr std::optional<Switch> kNoGate;

// Designated initializers must follow the field order of KindRow. The rows leave out only
// `payload` and `planar_bits`, where the defaults None and 0 apply. `storage` is not unique:
// Planar and Planar3 both use SK::Planar and differ in `planar_bits` (4 and 3), while Mixed and
// RotK both use SK::Mixed and differ in `payload`. Code that starts from a StorageKind alone
// cannot tell these types apart.
constexpr KindRow kRows[] = {
    {.kind = Kind::K8V4, .name = "K8V4", .text = "k8v4", .storage = SK::K8V4, .k_size = S::Coded8,
     .v_size = S::Coded4, .path = Path::StoreFlashThenTurboFlash, .fused_qk = Fq::Q8, .mirror = Mirror::BySetting,
     .warm = Warm::Q8KeysTurbo4, .cpu = Cpu::None, .keys = Keys::Q8OrBf16, .paged = PagedCodec::Turbo4,
     .gate = Switch::TurboFlash},
    {.kind = Kind::K8V8, .name = "K8V8", .text = "k8v8", .storage = SK::K8V8, .k_size = S::Coded8,
     .v_size = S::Coded8, .path = Path::StoreFlash, .fused_qk = Fq::Q8, .mirror = Mirror::BySetting,
     .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::Q8OrBf16, .paged = PagedCodec::Q8, .gate = kNoGate},
    {.kind = Kind::Planar, .name = "Planar", .text = "planar", .storage = SK::Planar, .k_size = S::Coded8,
     .v_size = S::Coded4, .planar_bits = 4, .path = Path::StoreFlash, .fused_qk = Fq::None,
     .mirror = Mirror::BySetting, .warm = Warm::Q8KeysPlanar4, .cpu = Cpu::None, .keys = Keys::Q8OrBf16,
     .paged = PagedCodec::Planar4, .gate = kNoGate},
    {.kind = Kind::None, .name = "None", .text = "none", .storage = SK::None, .k_size = S::Plain, .v_size = S::Plain,
     .path = Path::Standard, .fused_qk = Fq::None, .mirror = Mirror::Both, .warm = Warm::Nothing, .cpu = Cpu::None,
     .keys = Keys::Q8OrBf16, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::Mixed, .name = "Mixed", .text = "", .storage = SK::Mixed, .k_size = S::AffineKBits,
     .v_size = S::AffineVBits, .payload = P::MixedFromQuant, .path = Path::Affine, .fused_qk = Fq::None,
     .mirror = Mirror::None, .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::AffinePayload,
     .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::RotK, .name = "RotK", .text = "", .storage = SK::Mixed, .k_size = S::Coded8,
     .v_size = S::AffineVBits, .payload = P::RotK, .path = Path::Affine, .fused_qk = Fq::None,
     .mirror = Mirror::None, .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::Q8OrBf16, .paged = kKeepsLayout,
     .gate = Switch::RotKFused},
    {.kind = Kind::RotKTq4V, .name = "RotKTq4V", .text = "rot_k_tq4v", .storage = SK::RotKTq4V, .k_size = S::Coded8,
     .v_size = S::Coded4, .payload = P::RotKTq4V, .path = Path::RotKTq4V, .fused_qk = Fq::None,
     .mirror = Mirror::None, .warm = Warm::Q8KeysTurbo4, .cpu = Cpu::None, .keys = Keys::Q8OrBf16,
     .paged = kKeepsLayout, .gate = Switch::RotKFused},
    {.kind = Kind::K8VTurbo3, .name = "K8VTurbo3", .text = "k8vturbo3", .storage = SK::K8VTurbo3,
     .k_size = S::Coded8, .v_size = S::Coded3, .path = Path::StoreFlash, .fused_qk = Fq::None,
     .mirror = Mirror::BySetting, .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::Q8OrBf16,
     .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::TurboSym3, .name = "TurboSym3", .text = "tsym3", .storage = SK::TurboSym3, .k_size = S::Coded3,
     .v_size = S::Coded3, .path = Path::StoreFlash, .fused_qk = Fq::Turbo3, .mirror = Mirror::BySetting,
     .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::Turbo3, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::TurboSym4, .name = "TurboSym4", .text = "tsym4", .storage = SK::TurboSym4, .k_size = S::Coded4,
     .v_size = S::Coded4, .path = Path::StoreFlash, .fused_qk = Fq::Turbo4, .mirror = Mirror::BySetting,
     .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::Turbo4, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::Planar3, .name = "Planar3", .text = "planar3", .storage = SK::Planar, .k_size = S::Coded8,
     .v_size = S::Coded3, .planar_bits = 3, .path = Path::StoreFlash, .fused_qk = Fq::None,
     .mirror = Mirror::BySetting, .warm = Warm::Q8KeysPlanar3, .cpu = Cpu::None, .keys = Keys::Q8OrBf16,
     .paged = PagedCodec::Planar3, .gate = kNoGate},
    {.kind = Kind::PlanarK, .name = "PlanarK", .text = "planar_k", .storage = SK::PlanarK, .k_size = S::Coded4,
     .v_size = S::Plain, .path = Path::FusedStores, .fused_qk = Fq::None, .mirror = Mirror::Both,
     .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::Planar4, .paged = kKeepsLayout,
     .gate = Switch::PlanarFusedQk},
    {.kind = Kind::K8VTurbo2, .name = "K8VTurbo2", .text = "k8vturbo2", .storage = SK::K8VTurbo2,
     .k_size = S::Coded8, .v_size = S::Coded2, .path = Path::StoreFlash, .fused_qk = Fq::None,
     .mirror = Mirror::BySetting, .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::Q8OrBf16,
     .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::Iso3, .name = "Iso3", .text = "iso3", .storage = SK::IsoV3, .k_size = S::Coded8,
     .v_size = S::CodedIso, .path = Path::Standard, .fused_qk = Fq::None, .mirror = Mirror::BySetting,
     .warm = Warm::Nothing, .cpu = Cpu::IsoValues, .keys = Keys::Q8OrBf16, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::Iso4, .name = "Iso4", .text = "iso4", .storage = SK::IsoV4, .k_size = S::Coded8,
     .v_size = S::CodedIso, .path = Path::Standard, .fused_qk = Fq::None, .mirror = Mirror::BySetting,
     .warm = Warm::Nothing, .cpu = Cpu::IsoValues, .keys = Keys::Q8OrBf16, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::Iso3Sym, .name = "Iso3Sym", .text = "iso3_sym", .storage = SK::IsoSym3, .k_size = S::Iso,
     .v_size = S::Iso, .path = Path::FusedStores, .fused_qk = Fq::Iso3, .mirror = Mirror::None, .warm = Warm::Q8Keys,
     .cpu = Cpu::None, .keys = Keys::Iso, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::Iso4Sym, .name = "Iso4Sym", .text = "iso4_sym", .storage = SK::IsoSym4, .k_size = S::Iso,
     .v_size = S::Iso, .path = Path::FusedStores, .fused_qk = Fq::Iso4, .mirror = Mirror::None, .warm = Warm::Q8Keys,
     .cpu = Cpu::None, .keys = Keys::Iso, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::IsoKOnly3, .name = "IsoKOnly3", .text = "k_iso3", .storage = SK::IsoKOnly3, .k_size = S::Iso,
     .v_size = S::Plain, .path = Path::FusedStores, .fused_qk = Fq::Iso3, .mirror = Mirror::ValuesOnly,
     .warm = Warm::IsoRotorKeys, .cpu = Cpu::None, .keys = Keys::Iso, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::IsoKOnly4, .name = "IsoKOnly4", .text = "k_iso4", .storage = SK::IsoKOnly4, .k_size = S::Iso,
     .v_size = S::Plain, .path = Path::FusedStores, .fused_qk = Fq::Iso4, .mirror = Mirror::ValuesOnly,
     .warm = Warm::IsoRotorKeys, .cpu = Cpu::None, .keys = Keys::Iso, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::Rotor3, .name = "Rotor3", .text = "rotor3", .storage = SK::RotorV3, .k_size = S::Coded8,
     .v_size = S::CodedRotor, .path = Path::StoreFlash, .fused_qk = Fq::None, .mirror = Mirror::BySetting,
     .warm = Warm::Nothing, .cpu = Cpu::Rotor, .keys = Keys::Q8OrBf16, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::Rotor4, .name = "Rotor4", .text = "rotor4", .storage = SK::RotorV4, .k_size = S::Coded8,
     .v_size = S::CodedRotor, .path = Path::StoreFlash, .fused_qk = Fq::None, .mirror = Mirror::BySetting,
     .warm = Warm::Nothing, .cpu = Cpu::Rotor, .keys = Keys::Q8OrBf16, .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::K8VTurbo3Tcq, .name = "K8VTurbo3Tcq", .text = "k8vturbo3tcq", .storage = SK::K8VTurbo3Tcq,
     .k_size = S::Coded8, .v_size = S::Coded3, .path = Path::StoreFlash, .fused_qk = Fq::None,
     .mirror = Mirror::BySetting, .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::Q8OrBf16,
     .paged = kKeepsLayout, .gate = kNoGate},
    {.kind = Kind::Rotor3Sym, .name = "Rotor3Sym", .text = "rotor3_sym", .storage = SK::RotorSym3,
     .k_size = S::Rotor, .v_size = S::Rotor, .path = Path::FusedStores, .fused_qk = Fq::Rotor3,
     .mirror = Mirror::None, .warm = Warm::Q8Keys, .cpu = Cpu::RotorSymUnderQjl, .keys = Keys::Rotor,
     .paged = kKeepsLayout, .gate = Switch::RotorQjl},
    {.kind = Kind::Rotor4Sym, .name = "Rotor4Sym", .text = "rotor4_sym", .storage = SK::RotorSym4,
     .k_size = S::Rotor, .v_size = S::Rotor, .path = Path::FusedStores, .fused_qk = Fq::Rotor4,
     .mirror = Mirror::None, .warm = Warm::Q8Keys, .cpu = Cpu::RotorSymUnderQjl, .keys = Keys::Rotor,
     .paged = kKeepsLayout, .gate = Switch::RotorQjl},
    {.kind = Kind::RotorKOnly3, .name = "RotorKOnly3", .text = "k_rotor3", .storage = SK::RotorKOnly3,
     .k_size = S::Rotor, .v_size = S::Plain, .path = Path::FusedStores, .fused_qk = Fq::Rotor3,
     .mirror = Mirror::ValuesOnly, .warm = Warm::IsoRotorKeys, .cpu = Cpu::RotorKeysUnderQjl, .keys = Keys::Rotor,
     .paged = kKeepsLayout, .gate = Switch::RotorQjl},
    {.kind = Kind::RotorKOnly4, .name = "RotorKOnly4", .text = "k_rotor4", .storage = SK::RotorKOnly4,
     .k_size = S::Rotor, .v_size = S::Plain, .path = Path::FusedStores, .fused_qk = Fq::Rotor4,
     .mirror = Mirror::ValuesOnly, .warm = Warm::IsoRotorKeys, .cpu = Cpu::RotorKeysUnderQjl, .keys = Keys::Rotor,
     .paged = kKeepsLayout, .gate = Switch::RotorQjl},
    {.kind = Kind::RotorK3Asym, .name = "RotorK3Asym", .text = "", .storage = SK::RotorKAsym3,
     .k_size = S::CodedRotor, .v_size = S::AffineVBits, .payload = P::VFromQuant, .path = Path::Standard,
     .fused_qk = Fq::Rotor3, .mirror = Mirror::BySetting, .warm = Warm::Nothing, .cpu = Cpu::Rotor,
     .keys = Keys::Rotor, .paged = kKeepsLayout, .gate = Switch::RotorQjl},
    {.kind = Kind::RotorK4Asym, .name = "RotorK4Asym", .text = "", .storage = SK::RotorKAsym4,
     .k_size = S::CodedRotor, .v_size = S::AffineVBits, .payload = P::VFromQuant, .path = Path::Standard,
     .fused_qk = Fq::Rotor4, .mirror = Mirror::BySetting, .warm = Warm::Nothing, .cpu = Cpu::Rotor,
     .keys = Keys::Rotor, .paged = kKeepsLayout, .gate = Switch::RotorQjl},
    {.kind = Kind::K8VTurbo2Tcq, .name = "K8VTurbo2Tcq", .text = "k8vturbo2tcq", .storage = SK::K8VTurbo2Tcq,
     .k_size = S::Coded8, .v_size = S::Coded2, .path = Path::StoreFlash, .fused_qk = Fq::None,
     .mirror = Mirror::BySetting, .warm = Warm::Q8Keys, .cpu = Cpu::None, .keys = Keys::Q8OrBf16,
     .paged = kKeepsLayout, .gate = kNoGate},
};

// Checked at compile time, so a missing, repeated or misplaced row stops the build instead of
// giving a type the settings of another. A new enumerator and its row go in at the same position.
static_assert(common::rows_cover_enum(kRows, &KindRow::kind),
              "kRows holds one row per KvQuant::Kind, in declaration order");

}  // namespace

// The reference points into the static table, so it stays valid for the whole run and callers may
// keep it.
const KindRow& kind_row(KvQuant::Kind kind) { return common::row_of(kRows, kind); }

// Answers for the type alone. K8V4, the one row with StoreFlashThenTurboFlash, counts too,
// although it goes to TurboFlash when it has a bf16 copy; whether a copy exists is not looked at
// here.
bool decodes_over_stores(const KindRow& row) {
  return *row.path == Path::StoreFlash || *row.path == Path::StoreFlashThenTurboFlash;
}

// Unwraps the gate in two steps: `row.gate->` reaches the optional inside Required, and
// `**row.gate` the Switch inside that optional, which is valid only after the has_value test. K8V4
// gets false with turbo_flash off, and Rotor3Sym gets false with rotor_qjl on.
bool own_path_open(const KindRow& row, const kernel_switches::KernelSwitches& switches) {
  if (!row.gate->has_value()) return true;
  switch (**row.gate) {
    case Switch::TurboFlash: return switches.turbo_flash;
    case Switch::PlanarFusedQk: return switches.planar_fused_qk;
    // The one negated case: this switch moves rotor work to the host, so the type's own path is
    // open only while it is off.
    case Switch::RotorQjl: return !switches.rotor_qjl;
    // RotKFused lands here, so RotK and RotKTq4V are open with that switch on or off. A gate added
    // to the table without a case above would land here as well and never close its path.
    default: return true;
  }
}

// Reads only the packed-key family, not the row's gate. Rotor3Sym gets true even while rotor_qjl
// is on, so a caller that needs both answers must also ask own_path_open.
bool fused_qk_takes_steps(const KindRow& row) {
  switch (*row.fused_qk) {
    case Fq::None:
    // The iso families do have a packed form but are answered like None: Iso3Sym and IsoKOnly4
    // name one in their rows and still get false.
    case Fq::Iso3:
    case Fq::Iso4: return false;
    case Fq::Q8:
    case Fq::Turbo3:
    case Fq::Turbo4:
    case Fq::Rotor3:
    case Fq::Rotor4: return true;
  }
  // The enumerators all return above and the switch has no default, so a compiler that warns about
  // unhandled enumerators can point here when a family is added. This line serves only a value
  // outside the enum.
  return false;
}

// Finds the type to use for a layer whose stored layout may differ from that of the run. The run
// wins when its own layout matches; next comes the first row with that layout and no payload;
// failing that, the run is returned unchanged. A K8V4 run and a layer stored as K8V8 give
// KvQuant(Kind::K8V8).
KvQuant layer_quant_for_storage(const KvQuant& run, StorageKind stored) {
  // Must come before the search, which cannot tell types with a shared layout apart. A Planar3 run
  // over SK::Planar returns here; the loop would stop at the Planar row and take 3-bit values for
  // 4-bit ones. A Mixed run keeps its payload this way too.
  if (kind_row(run.kind()).storage == stored) return run;
  for (const KindRow& row : kRows) {
    // Rows with a payload are passed over because the table holds no bits or groups from which to
    // build their KvQuant.
    if (row.storage == stored && row.payload == StoragePayload::None) return KvQuant(row.kind);
  }
  // Reached for layouts that no payload-free row has, such as SK::Mixed, and for
  // StorageKind::Paged, which no row names.
  return run;
}

// Different types can share an answer: K8V4 and RotKTq4V both give Q8OrBf16, so the result does
// not identify the type.
KeyCodec key_codec(KvQuant::Kind kind) { return kind_row(kind).keys; }

// Holds a value for K8V4, K8V8, Planar and Planar3 alone. Empty means the type keeps its own
// layout even with paging on, so test the result before using it.
std::optional<PagedCodec> paged_value_codec(KvQuant::Kind kind) { return kind_row(kind).paged; }

// Names the switch but not which way it works: TurboFlash opens a path, RotorQjl closes one.
// own_path_open holds that rule.
std::optional<Switch> gating_switch(KvQuant::Kind kind) { return kind_row(kind).gate; }

// Returns a reason when codec work of the type falls on the host, and nothing when its kernels do
// it. The views point at string literals, so they outlive the call. `rotor_qjl` matters only to
// the two UnderQjl cases: Rotor3 gets a text with either value, Rotor3Sym only with true.
std::optional<std::string_view> cpu_hot_path_reason(KvQuant::Kind kind, bool rotor_qjl) {
  switch (*kind_row(kind).cpu) {
    case Cpu::None: return std::nullopt;
    case Cpu::IsoValues:
      return "IsoQuant (quaternion SO(4)) V-only: a GPU iso encode/dequant branch exists but is shadowed by the bf16 "
             "decode seed; prefill V-encode runs on CPU";
    case Cpu::Rotor:
      return "RotorQuant (Clifford Cl(3,0)) encode + dequant run on CPU on the default hot path (the bf16 decode seed "
             "shadows the GPU branch); the GPU fused-QK encoder is opt-in (TESSEL_FUSED_QK)";
    case Cpu::RotorSymUnderQjl:
      if (!rotor_qjl) return std::nullopt;
      return "RotorQuant (Clifford Cl(3,0)) symmetric with QJL enabled (rotor_qjl_enabled): the QJL residual forces K "
             "and V onto the CPU encode + dequant path every decode step; disable QJL (--rotor-qjl off) to route both "
             "axes through the Metal flash-decode kernel";
    case Cpu::RotorKeysUnderQjl:
      // The same test as for the symmetric types, but a case of its own because only the key
      // append moves to the host here; the values of these types are stored plain.
      if (!rotor_qjl) return std::nullopt;
      return "RotorQuant (Clifford Cl(3,0)) K-only with QJL enabled (rotor_qjl_enabled): the QJL residual forces the K "
             "append onto CPU every decode step; disable QJL (--rotor-qjl off) to route the rotor K encode through the "
             "Metal kernel";
  }
  // Serves only a value outside the enum, which is reported as no host work.
  return std::nullopt;
}

}  // namespace tessel::kv_quant
