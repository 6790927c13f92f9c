#pragma once
// The codec cache types, one row each: which store holds each side, where each side encodes,
// the end-of-prefill debug message and how a decode path of the layout answers a cache of
// another layout. The end of prefill (kvcache_codec.cpp) and the decode steps without a mirror
// (kvcache_decode.cpp) read the same rows. A new codec family is a store implementing
// CodecStore (codec_store.h) and a row here.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tessel/core/error.h"
#include "tessel/kv-quant/codec_store.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/kv-quant/storage.h"

namespace tessel::kv_quant {

enum class KStore : uint8_t { Q8, Turbo3, Turbo4, Planar4, IsoK3, IsoK4, RotorK3, RotorK4 };
// Mirror: V is never encoded; it lives in the bf16 decode mirror. TurboStorageBits: the turbo
// store at the storage's V width.
enum class VStore : uint8_t { Q8, Turbo, Planar, Mirror, IsoV3, IsoV4, RotorV3, RotorV4, TurboStorageBits };
// How a decode path refuses a cache of another layout: an Error::Mlx "storage mismatch:
// expected X, got Y", or Error::KvStorageMismatch.
enum class MismatchError : uint8_t { MlxText, KvStorageMismatch };

struct CodecArm {
  KvQuant::Kind kind;
  StorageKind storage;
  const char* message;  // the end-of-prefill debug message, or nullptr
  KStore k;
  VStore v;
  uint8_t v_bits = 0;       // Turbo (Planar takes the storage's bits)
  bool v_tcq = false;
  bool v_on_host = false;   // V encodes on the host whatever the layer's device (iso and rotor rows: at the end of prefill)
  const char* decode_trace = nullptr;  // the decode step's trace message (tsym3, tsym4)
  MismatchError mismatch = MismatchError::MlxText;
  bool k_on_host = false;   // K encodes on the host whatever the layer's device
};

// What a new store takes from its cache besides the rows' shape.
struct StoreSettings {
  uint8_t planar_bits = 0;  // Planar V width
  uint8_t v_bits = 0;       // the storage's V width (TurboStorageBits)
  uint32_t layer_seed = 0;  // rotor tables: the cache's layer index
  int32_t max_seq = 0;      // the stores' token ceiling
};

const CodecArm* arm_for_kind(KvQuant::Kind kind);
// The decode path of a layout (Planar serves planar and planar3 alike).
const CodecArm* arm_for_storage(StorageKind storage);

// Whether the codec's groups tile a layer's rows: q8 groups of 128 (or 64) along a token's row,
// turbo and planar groups of 32 within a head.
bool arm_fits(const CodecArm& arm, const Shape4& k_shape, const Shape4& v_shape);

// New empty stores of the row for rows of these shapes; none for a mirrored V.
std::unique_ptr<CodecStore> make_k_store(const CodecArm& arm, const Shape4& shape, const StoreSettings& settings);
std::unique_ptr<CodecStore> make_v_store(const CodecArm& arm, const Shape4& shape, const StoreSettings& settings);

// The iso and rotor rows (codec_arms_iso_rotor.cpp), their stores and their tiling rule.
std::span<const CodecArm> iso_rotor_arms();
// Whether the row is one of those (their decode steps take KvCache::update_iso_rotor_path).
bool is_iso_rotor_arm(const CodecArm& arm);
std::unique_ptr<CodecStore> make_iso_rotor_store(const CodecArm& arm, bool keys, const Shape4& shape,
                                                 const StoreSettings& settings);
// Whether a side of the row is an iso or rotor store, and if so whether its groups tile the
// head (iso: groups of 4; rotor: any head).
std::optional<bool> iso_rotor_side_fits(const CodecArm& arm, bool keys, const Shape4& shape);

// A decode path's refusal of a cache whose storage is `got`.
Error decode_path_mismatch(const CodecArm& arm, const char* got);

}  // namespace tessel::kv_quant
