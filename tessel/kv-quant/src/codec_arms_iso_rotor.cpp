// The iso and rotor cache types: the end of prefill encodes the prompt's values (iso3, iso4,
// rotor3, rotor4: q8 keys on the layer's device, iso or rotor values on the CPU) or keys (the
// asymmetric rotor types: rotor keys on the CPU, turbo values of the storage's width on the
// layer's device), or both.

#include "codec_arms.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/rotor_store.h"

namespace tessel::kv_quant {
namespace {

using Kind = KvQuant::Kind;
using SK = StorageKind;

constexpr auto Mlx = MismatchError::MlxText;
constexpr auto Storage = MismatchError::KvStorageMismatch;

// Decode steps of these rows go through their own paths (kvcache_iso_rotor_decode.cpp); the
// symmetric and K-only rows encode the prompt's keys on the layer's device (rotor keys on the
// host, where the residual switch may send them anyway) and their iso or rotor values on the host.
constexpr CodecArm kIsoRotorArms[] = {
    {Kind::Iso3, SK::IsoV3, "exit_prefill Iso3: bulk-quantizing K (q8_0) + V (iso3 CPU)", KStore::Q8,
     VStore::IsoV3, 0, false, true, nullptr, Mlx, false},
    {Kind::Iso4, SK::IsoV4, "exit_prefill Iso4: bulk-quantizing K (q8_0) + V (iso4 CPU)", KStore::Q8,
     VStore::IsoV4, 0, false, true, nullptr, Mlx, false},
    {Kind::Rotor3, SK::RotorV3, "exit_prefill Rotor3: bulk-quantizing K (q8_0) + V (rotor3 CPU)", KStore::Q8,
     VStore::RotorV3, 0, false, true, nullptr, Mlx, false},
    {Kind::Rotor4, SK::RotorV4, "exit_prefill Rotor4: bulk-quantizing K (q8_0) + V (rotor4 CPU)", KStore::Q8,
     VStore::RotorV4, 0, false, true, nullptr, Mlx, false},
    {Kind::RotorK3Asym, SK::RotorKAsym3,
     "exit_prefill RotorK3Asym: bulk-quantizing K (rotor3 CPU) + V (affine)", KStore::RotorK3,
     VStore::TurboStorageBits, 0, false, false, nullptr, Storage, true},
    {Kind::RotorK4Asym, SK::RotorKAsym4,
     "exit_prefill RotorK4Asym: bulk-quantizing K (rotor4 CPU) + V (affine)", KStore::RotorK4,
     VStore::TurboStorageBits, 0, false, false, nullptr, Storage, true},
    {Kind::Iso3Sym, SK::IsoSym3, "exit_prefill Iso3Sym: bulk-quantizing K + V (both iso3 CPU)", KStore::IsoK3,
     VStore::IsoV3, 0, false, true, nullptr, Mlx, false},
    {Kind::Iso4Sym, SK::IsoSym4, "exit_prefill Iso4Sym: bulk-quantizing K + V (both iso4 CPU)", KStore::IsoK4,
     VStore::IsoV4, 0, false, true, nullptr, Mlx, false},
    {Kind::IsoKOnly3, SK::IsoKOnly3, "exit_prefill IsoKOnly3: bulk-quantizing K (iso3 CPU); V stays bf16",
     KStore::IsoK3, VStore::Mirror, 0, false, false, nullptr, Storage, false},
    {Kind::IsoKOnly4, SK::IsoKOnly4, "exit_prefill IsoKOnly4: bulk-quantizing K (iso4 CPU); V stays bf16",
     KStore::IsoK4, VStore::Mirror, 0, false, false, nullptr, Storage, false},
    {Kind::Rotor3Sym, SK::RotorSym3, "exit_prefill Rotor3Sym: bulk-quantizing K + V (both rotor3 CPU)",
     KStore::RotorK3, VStore::RotorV3, 0, false, true, nullptr, Mlx, true},
    {Kind::Rotor4Sym, SK::RotorSym4, "exit_prefill Rotor4Sym: bulk-quantizing K + V (both rotor4 CPU)",
     KStore::RotorK4, VStore::RotorV4, 0, false, true, nullptr, Mlx, true},
    {Kind::RotorKOnly3, SK::RotorKOnly3,
     "exit_prefill RotorKOnly3: bulk-quantizing K (rotor3 CPU); V stays bf16", KStore::RotorK3,
     VStore::Mirror, 0, false, false, nullptr, Storage, true},
    {Kind::RotorKOnly4, SK::RotorKOnly4,
     "exit_prefill RotorKOnly4: bulk-quantizing K (rotor4 CPU); V stays bf16", KStore::RotorK4,
     VStore::Mirror, 0, false, false, nullptr, Storage, true},
};

}  // namespace

std::span<const CodecArm> iso_rotor_arms() { return kIsoRotorArms; }

bool is_iso_rotor_arm(const CodecArm& arm) {
  for (const CodecArm& a : kIsoRotorArms)
    if (&a == &arm) return true;
  return false;
}

std::unique_ptr<CodecStore> make_iso_rotor_store(const CodecArm& arm, bool keys, const Shape4& shape,
                                                 const StoreSettings& s) {
  if (keys) {
    switch (arm.k) {
      case KStore::IsoK3: return std::make_unique<QuantIsoK3>(shape, s.max_seq);
      case KStore::IsoK4: return std::make_unique<QuantIsoK4>(shape, s.max_seq);
      case KStore::RotorK3: return std::make_unique<QuantRotorK3>(shape, s.layer_seed, s.max_seq);
      case KStore::RotorK4: return std::make_unique<QuantRotorK4>(shape, s.layer_seed, s.max_seq);
      default: return nullptr;
    }
  }
  switch (arm.v) {
    case VStore::IsoV3: return std::make_unique<QuantIsoV3>(shape, s.max_seq);
    case VStore::IsoV4: return std::make_unique<QuantIsoV4>(shape, s.max_seq);
    case VStore::RotorV3: return std::make_unique<QuantRotorV3>(shape, s.layer_seed, s.max_seq);
    case VStore::RotorV4: return std::make_unique<QuantRotorV4>(shape, s.layer_seed, s.max_seq);
    default: return nullptr;
  }
}

std::optional<bool> iso_rotor_side_fits(const CodecArm& arm, bool keys, const Shape4& shape) {
  const bool iso = keys ? arm.k == KStore::IsoK3 || arm.k == KStore::IsoK4 : arm.v == VStore::IsoV3 || arm.v == VStore::IsoV4;
  const bool rotor =
      keys ? arm.k == KStore::RotorK3 || arm.k == KStore::RotorK4 : arm.v == VStore::RotorV3 || arm.v == VStore::RotorV4;
  if (iso) return shape[3] > 0 && shape[3] % kIsoGroupSize == 0;
  if (rotor) return shape[3] > 0;
  return std::nullopt;
}

}  // namespace tessel::kv_quant
