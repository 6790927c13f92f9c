/*
 * Decides how a cache type is laid out in memory and answers questions about the stores that
 * result. The cache type's row in the kind table gives the layout and its parameters, and a second
 * table here gives each layout's name and whether it can be stored. Creation builds the layout
 * first and then checks it against that second table, so an unsupported type fails before any rows
 * are appended. The remaining methods look at whichever stores are present and treat an absent one
 * as empty.
 */
#include "tessel/kv-quant/storage.h"

#include "common/enum_rows.h"
#include "kind_rows.h"
#include "tessel/core/kernel_switches.h"

namespace tessel::kv_quant {
namespace {

using SK = StorageKind;

// The flag defaults to false, so a row added without it makes creation fail with a configuration
// error.
struct StorageRow {
  StorageKind kind;
  const char* name;
  bool stored = false;  // whether this build keeps the layout's stores
};

constexpr StorageRow kStorageRows[] = {
    {SK::K8V4, "K8V4", true},
    {SK::K8V8, "K8V8", true},
    {SK::Planar, "Planar", true},
    {SK::None, "None", true},
    {SK::Mixed, "Mixed", true},
    {SK::Paged, "Paged", true},
    {SK::RotKTq4V, "RotKTq4V", true},
    {SK::K8VTurbo3, "K8VTurbo3", true},
    {SK::TurboSym3, "TurboSym3", true},
    {SK::TurboSym4, "TurboSym4", true},
    {SK::PlanarK, "PlanarK", true},
    {SK::K8VTurbo2, "K8VTurbo2", true},
    {SK::IsoV3, "IsoV3", true},
    {SK::IsoV4, "IsoV4", true},
    {SK::IsoSym3, "IsoSym3", true},
    {SK::IsoSym4, "IsoSym4", true},
    {SK::IsoKOnly3, "IsoKOnly3", true},
    {SK::IsoKOnly4, "IsoKOnly4", true},
    {SK::RotorSym3, "RotorSym3", true},
    {SK::RotorSym4, "RotorSym4", true},
    {SK::RotorKOnly3, "RotorKOnly3", true},
    {SK::RotorKOnly4, "RotorKOnly4", true},
    {SK::RotorKAsym3, "RotorKAsym3", true},
    {SK::RotorKAsym4, "RotorKAsym4", true},
    {SK::RotorV3, "RotorV3", true},
    {SK::RotorV4, "RotorV4", true},
    {SK::K8VTurbo3Tcq, "K8VTurbo3Tcq", true},
    {SK::K8VTurbo2Tcq, "K8VTurbo2Tcq", true},
};

// A layout added to the enum without its row, or out of order, stops the build here and cannot
// pick up another layout's name.
static_assert(common::rows_follow_enum(kStorageRows, &StorageRow::kind, SK::K8VTurbo2Tcq),
              "kStorageRows holds one row per StorageKind, in declaration order");

const StorageRow& storage_row(StorageKind kind) { return common::row_of(kStorageRows, kind); }

}  // namespace

const char* storage_variant_name(StorageKind kind) { return storage_row(kind).name; }

// Fills in the parameters without checking that the layout can be stored; that check belongs to
// create.
KvStorage KvStorage::layout_for(const KvQuant& quant, uint32_t max_seq) {
  KvStorage storage;
  storage.max_seq = max_seq;
  const KindRow& row = kind_row(quant.kind());
  // Paging replaces the type's usual layout. The early return leaves the other parameters at their
  // defaults, and the full cache type is kept in paged_quant instead.
  if (row.paged->has_value() && kernel_switches::current().paged_kv) {
    storage.kind = SK::Paged;
    storage.paged_quant = quant;
    return storage;
  }
  storage.kind = row.storage;
  storage.planar_bits = row.planar_bits;
  switch (row.payload) {
    case StoragePayload::None: break;
    case StoragePayload::MixedFromQuant:
      // The order is both bit widths, then both group sizes, then the rotation flag. Keys at 8
      // bits in groups of 64 with values at 4 bits in groups of 32 give {8, 4, 64, 32, false}.
      storage.mixed = {quant.k_bits(), quant.v_bits(), quant.k_group_size(), quant.v_group_size(), false};
      break;
    case StoragePayload::RotK: storage.mixed = {8, quant.v_bits(), 64, quant.v_group_size(), true}; break;
    // Only the key half of these parameters is set; the value width and group size stay zero.
    case StoragePayload::RotKTq4V: storage.mixed = {8, 0, 64, 0, true}; break;
    case StoragePayload::VFromQuant:
      storage.v_bits = quant.v_bits();
      storage.v_group_size = quant.v_group_size();
      break;
  }
  // The state copies its settings from storage.mixed, so it has to be made after the switch has
  // filled them in.
  if (storage.kind == SK::Mixed || storage.kind == SK::RotKTq4V) {
    const MixedParams& m = storage.mixed;
    storage.mixed_state.emplace(m.k_bits, m.v_bits, m.k_group_size, m.v_group_size, m.rotate_k);
  }
  return storage;
}

Result<KvStorage> KvStorage::create(const KvQuant& quant, uint32_t max_seq) {
  KvStorage storage = layout_for(quant, max_seq);
  if (storage_row(storage.kind).stored) return storage;
  return common::fail(Error::config("KV cache type '" + quant.fmt() + "' needs the " + storage.name() +
                                    " storage, whose codec stores this build does not provide; the cache types "
                                    "that work are: none (also written bf16 or f16), k8v4, k8v8, k8vturbo3, "
                                    "k8vturbo2, k8vturbo3tcq, k8vturbo2tcq, tsym3, tsym4, planar, planar3, planar_k, iso3, iso4, iso3_sym, "
                                    "iso4_sym, k_iso3, k_iso4, rotor3, rotor4, rotor3_sym, rotor4_sym, k_rotor3, k_rotor4, "
                                    "rotor_k_{3,4}_asym_v{b}_g{g}, mixed_k{b}g{g}_v{b}g{g}, rot_k_v{b}g{g}, rot_k_tq4v (k8v4, "
                                    "k8v8, planar and planar3 also paged)"));
}

// Tests counts and not mere presence, because layout_for creates the mixed state before any step
// has run.
bool KvStorage::holds_quantized_data() const {
  return (k_store && k_store->tokens() > 0) || (v_store && v_store->tokens() > 0) ||
         (paged_k && paged_k->total_tokens() > 0) || (paged_v && paged_v->total_tokens() > 0) ||
         (mixed_state && mixed_state->offset > 0);
}

Result<KvStorage> KvStorage::try_deep_clone() const {
  KvStorage copy;
  copy.kind = kind;
  copy.max_seq = max_seq;
  copy.planar_bits = planar_bits;
  copy.v_bits = v_bits;
  copy.v_group_size = v_group_size;
  copy.paged_quant = paged_quant;
  copy.mixed = mixed;
  // If a clone fails, the error returns at once and the partly filled copy is discarded, with the
  // source unchanged.
  if (k_store) copy.k_store = TRY(k_store->try_deep_clone());
  if (v_store) copy.v_store = TRY(v_store->try_deep_clone());
  if (mixed_state) copy.mixed_state = TRY(mixed_state->try_deep_clone());
  return copy;
}

uint64_t KvStorage::store_bytes() const {
  return (k_store ? k_store->byte_size() : 0) + (v_store ? v_store->byte_size() : 0) +
         (paged_k ? paged_k->bytes() : 0) + (paged_v ? paged_v->bytes() : 0) +
         (mixed_state ? mixed_state->byte_size() : 0);
}

}  // namespace tessel::kv_quant
