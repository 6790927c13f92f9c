#include "tessel/kv-quant/storage.h"

#include <array>

#include "tessel/kv-quant/switches.h"

namespace tessel::kv_quant {
namespace {

constexpr std::array<const char*, 28> kNames = {
    "K8V4",      "K8V8",        "Planar",      "None",        "Mixed",        "Paged",       "RotKTq4V",
    "K8VTurbo3", "TurboSym3",   "TurboSym4",   "PlanarK",     "K8VTurbo2",    "IsoV3",       "IsoV4",
    "IsoSym3",   "IsoSym4",     "IsoKOnly3",   "IsoKOnly4",   "RotorSym3",    "RotorSym4",   "RotorKOnly3",
    "RotorKOnly4", "RotorKAsym3", "RotorKAsym4", "RotorV3",   "RotorV4",      "K8VTurbo3Tcq", "K8VTurbo2Tcq",
};

using QK = KvQuant::Kind;
using SK = StorageKind;

SK plain_kind(QK kind) {
  switch (kind) {
    case QK::K8V4: return SK::K8V4;
    case QK::K8V8: return SK::K8V8;
    case QK::Planar:
    case QK::Planar3: return SK::Planar;
    case QK::None: return SK::None;
    case QK::Mixed:
    case QK::RotK: return SK::Mixed;
    case QK::RotKTq4V: return SK::RotKTq4V;
    case QK::K8VTurbo3: return SK::K8VTurbo3;
    case QK::TurboSym3: return SK::TurboSym3;
    case QK::TurboSym4: return SK::TurboSym4;
    case QK::PlanarK: return SK::PlanarK;
    case QK::K8VTurbo2: return SK::K8VTurbo2;
    case QK::Iso3: return SK::IsoV3;
    case QK::Iso4: return SK::IsoV4;
    case QK::Iso3Sym: return SK::IsoSym3;
    case QK::Iso4Sym: return SK::IsoSym4;
    case QK::IsoKOnly3: return SK::IsoKOnly3;
    case QK::IsoKOnly4: return SK::IsoKOnly4;
    case QK::Rotor3: return SK::RotorV3;
    case QK::Rotor4: return SK::RotorV4;
    case QK::K8VTurbo3Tcq: return SK::K8VTurbo3Tcq;
    case QK::Rotor3Sym: return SK::RotorSym3;
    case QK::Rotor4Sym: return SK::RotorSym4;
    case QK::RotorKOnly3: return SK::RotorKOnly3;
    case QK::RotorKOnly4: return SK::RotorKOnly4;
    case QK::RotorK3Asym: return SK::RotorKAsym3;
    case QK::RotorK4Asym: return SK::RotorKAsym4;
    case QK::K8VTurbo2Tcq: return SK::K8VTurbo2Tcq;
  }
  return SK::None;
}

}  // namespace

const char* storage_variant_name(StorageKind kind) { return kNames[static_cast<size_t>(kind)]; }

KvStorage KvStorage::layout_for(const KvQuant& quant, uint32_t max_seq) {
  KvStorage storage;
  storage.max_seq = max_seq;
  const QK kind = quant.kind();
  const bool pageable = kind == QK::K8V4 || kind == QK::K8V8 || kind == QK::Planar || kind == QK::Planar3;
  if (pageable && paged_kv_enabled()) {
    storage.kind = SK::Paged;
    storage.paged_quant = quant;
    return storage;
  }
  storage.kind = plain_kind(kind);
  switch (kind) {
    case QK::Planar: storage.planar_bits = 4; break;
    case QK::Planar3: storage.planar_bits = 3; break;
    case QK::Mixed:
      storage.mixed = {quant.k_bits(), quant.v_bits(), quant.k_group_size(), quant.v_group_size(), false};
      break;
    case QK::RotK: storage.mixed = {8, quant.v_bits(), 64, quant.v_group_size(), true}; break;
    case QK::RotKTq4V: storage.mixed = {8, 0, 64, 0, true}; break;
    case QK::RotorK3Asym:
    case QK::RotorK4Asym:
      storage.v_bits = quant.v_bits();
      storage.v_group_size = quant.v_group_size();
      break;
    default: break;
  }
  return storage;
}

Result<KvStorage> KvStorage::create(const KvQuant& quant, uint32_t max_seq) {
  KvStorage storage = layout_for(quant, max_seq);
  if (storage.kind == SK::None) return storage;
  return common::fail(Error::config("KV cache type '" + quant.fmt() + "' needs the " + storage.name() +
                                    " storage, whose codec stores this build does not provide; the cache types "
                                    "that work are: none (also written bf16 or f16)"));
}

}  // namespace tessel::kv_quant
