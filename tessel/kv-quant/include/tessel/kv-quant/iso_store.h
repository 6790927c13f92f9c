#pragma once
// The iso stores: QuantIsoK3 / QuantIsoK4 hold keys, QuantIsoV3 / QuantIsoV4 values, in IsoQuant
// form (isoquant.h), one IsoBlocks per CPU append plus the ring (ring_store.h). The 3-bit stores
// also decode with the iso3 kernel, and every store can encode an append with its width's kernel
// (read back into a block).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tessel/kv-quant/ring_store.h"

namespace tessel::kv_quant {

struct IsoBlocks {
  std::vector<uint32_t> codes_packed;  // one word per vector and group
  std::vector<float> scales;           // one per vector and group
  std::vector<float> quaternions;      // four per vector and group (the fixed rotation)
  std::vector<float> norms;            // one per vector
  size_t n_tokens = 0;                 // vectors: B·H·S of the chunk
  friend bool operator==(const IsoBlocks&, const IsoBlocks&) = default;
};

// The blocks completed to B·H·S vectors of the shape: the blocks themselves, or one block
// rebuilt from a live ring (B = 1). Used by the K stores too.
Result<SyncedBlocks<IsoBlocks>> synced_iso_v_blocks(const std::vector<IsoBlocks>& blocks,
                                                    std::span<const int32_t> shape, const QuantKGpuRing& ring);

class IsoStore : public RingStore<IsoBlocks> {
 public:
  using RingStore::append;
  Result<void> append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) override;
  Result<Decoded> dequantize_choice(bool use_gpu, mlx::Dtype out_dtype) const override;

  // Encodes data ([B, H, S_new, D] f32) on the CPU into one block.
  Result<void> append(std::span<const float> data, std::span<const int32_t> new_shape);
  // Encodes x ([B, H, S_new, D], any type) with the width's kernel and keeps the result as one
  // block; the ring is left alone.
  Result<void> append_gpu(const mlx::Array& x, std::span<const int32_t> new_shape);
  // Every vector decoded on the CPU, [B, H, S, D].
  Result<std::vector<float>> dequant() const;
  // Every vector decoded by the iso3 kernel, an F32 array [B, H, S, D] (3-bit stores).
  Result<mlx::Array> dequant_gpu() const;

 protected:
  struct Texts {
    const char* name;            // "QuantIsoK3"
    const char* codec;           // "iso_k3": "iso_k3 encode: ..."
    const char* gpu_group_name;  // "ISO_K3_GROUP_SIZE"
  };
  IsoStore(const Texts& texts, const Shape4& shape, uint8_t bits, int32_t max_seq);
  template <class Store>
  Result<std::unique_ptr<CodecStore>> clone_as() const {
    auto copy = std::make_unique<Store>(shape_, max_seq_);
    TRY_VOID(copy_into(*copy));
    return std::unique_ptr<CodecStore>(std::move(copy));
  }
  Texts texts_;
};

class QuantIsoK3 final : public IsoStore {
 public:
  QuantIsoK3(const Shape4& shape, int32_t max_seq);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

class QuantIsoK4 final : public IsoStore {
 public:
  QuantIsoK4(const Shape4& shape, int32_t max_seq);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

class QuantIsoV3 final : public IsoStore {
 public:
  explicit QuantIsoV3(const Shape4& shape, int32_t max_seq = 0);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

class QuantIsoV4 final : public IsoStore {
 public:
  QuantIsoV4(const Shape4& shape, int32_t max_seq);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

}  // namespace tessel::kv_quant
