#pragma once
// The rotor stores: QuantRotorK3 / QuantRotorK4 hold keys (with the QJL residual when the switch
// was on at their first append), QuantRotorV3 / QuantRotorV4 values, in RotorQuant form
// (rotorquant.h), one block per CPU append plus the ring (ring_store.h). A store makes its rotor
// table on its first append from its seeds: the owning cache's layer index and 0, so the store
// and the attention kernels of that layer turn groups by the same rotors.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessel/kv-quant/ring_store.h"

namespace tessel::kv_quant {

struct RotorBlocks {
  std::vector<uint32_t> codes_packed;  // one word per row and group
  std::vector<float> scales;           // one per row and group
  std::vector<float> norms;            // one per row
  size_t n_rows = 0;                   // B·H·S of the chunk
  friend bool operator==(const RotorBlocks&, const RotorBlocks&) = default;
};

struct RotorKBlocks {
  std::vector<uint32_t> codes_packed;
  std::vector<float> scales;
  std::vector<float> norms;
  std::vector<uint8_t> qjl_codes;  // ceil(m / 8) sign bytes per row; empty without a projection
  std::vector<float> qjl_norms;    // one per row; empty without a projection
  size_t n_rows = 0;
  friend bool operator==(const RotorKBlocks&, const RotorKBlocks&) = default;
};

// The blocks completed to B·H·S rows: the blocks themselves, or one block rebuilt from a live
// ring (rebuilt K rows carry no residual).
Result<SyncedBlocks<RotorKBlocks>> synced_rotor_k_blocks(const std::vector<RotorKBlocks>& blocks,
                                                         std::span<const int32_t> shape, const QuantKGpuRing& ring);
Result<SyncedBlocks<RotorBlocks>> synced_rotor_v_blocks(const std::vector<RotorBlocks>& blocks,
                                                        std::span<const int32_t> shape, const QuantKGpuRing& ring);

template <class Block>
class RotorStore : public RingStore<Block> {
  friend struct StoreRestore;  // fills a store from encoded data read back from disk

 public:
  using RingStore<Block>::append;
  Result<void> append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) override;
  Result<Decoded> dequantize_choice(bool use_gpu, mlx::Dtype out_dtype) const override;

  // Encodes data ([B, H, S_new, D] f32) on the CPU into one block.
  Result<void> append(std::span<const float> data, std::span<const int32_t> new_shape);
  // Every row decoded on the CPU (K: with the residual correction), [B, H, S, D].
  Result<std::vector<float>> dequant() const;

  const std::vector<float>& rotors() const { return rotors_; }
  const std::optional<std::vector<float>>& qjl_s() const { return qjl_s_; }
  uint32_t seed_a() const { return seed_a_; }
  uint32_t seed_b() const { return seed_b_; }
  // The table (and, for keys with the switch on, the projection) on the first append.
  void ensure_tables(int32_t head_dim);

 protected:
  RotorStore(const char* name, const char* codec, const Shape4& shape, uint8_t bits, uint32_t layer_seed,
             int32_t max_seq);
  Result<void> copy_rotor_state(RotorStore& copy) const;
  template <class Store>
  Result<std::unique_ptr<CodecStore>> clone_as() const {
    auto copy = std::make_unique<Store>(this->shape_, seed_a_, this->max_seq_);
    TRY_VOID(copy_rotor_state(*copy));
    return std::unique_ptr<CodecStore>(std::move(copy));
  }
  uint64_t extra_bytes() const override;

  const char* codec_;  // "rotor3_k": "rotor3_k encode: ..."
  std::vector<float> rotors_;
  std::optional<std::vector<float>> qjl_s_;  // keys only
  uint32_t seed_a_ = 0, seed_b_ = 0;
};

extern template class RotorStore<RotorKBlocks>;
extern template class RotorStore<RotorBlocks>;

class QuantRotorK3 final : public RotorStore<RotorKBlocks> {
 public:
  QuantRotorK3(const Shape4& shape, uint32_t layer_seed, int32_t max_seq = 0);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

class QuantRotorK4 final : public RotorStore<RotorKBlocks> {
 public:
  QuantRotorK4(const Shape4& shape, uint32_t layer_seed, int32_t max_seq = 0);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

class QuantRotorV3 final : public RotorStore<RotorBlocks> {
 public:
  QuantRotorV3(const Shape4& shape, uint32_t layer_seed, int32_t max_seq);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

class QuantRotorV4 final : public RotorStore<RotorBlocks> {
 public:
  QuantRotorV4(const Shape4& shape, uint32_t layer_seed, int32_t max_seq);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

}  // namespace tessel::kv_quant
