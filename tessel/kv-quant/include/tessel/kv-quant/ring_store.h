#pragma once
// The shared shape of the iso and rotor stores: CPU blocks, one per CPU append (the reference
// copy), and a QuantKGpuRing of the same encoded rows that decode steps extend on the device.
// The blocks may fall behind the ring (rows encoded on the device, or blocks freed while the ring
// holds every position); every reader and extender of the blocks first completes them from a
// live ring, and a store whose blocks cover fewer rows than its shape and whose ring is not live
// refuses to decode rather than pad. Blocks are sequence-major (batch, token, head).

#include <cstdint>
#include <span>
#include <vector>

#include "tessel/kv-quant/codec_store.h"
#include "tessel/kv-quant/quant_k_gpu_ring.h"

namespace tessel::kv_quant {

// Where a device append of an iso or rotor store puts its rows: a new CPU block and (batch 1)
// the ring; the ring alone (batch 1; other batches as BlocksAndRing); or a new CPU block with
// the ring dropped.
enum class RingMode : uint8_t { BlocksAndRing = 0, RingOnly = 1, BlocksOnly = 2 };

// A step's rows encoded on the device as the ring holds them: code words and scales per row and
// group, one norm per row, sequence-major.
struct RingRows {
  mlx::Array codes, scales, norms;
};

// Advances a store's shape by a step: shape[2] grows by the step's positions, or, on a store
// that holds no layout yet (first entry 0), the shape becomes the step's.
void bump_rotor_k_shape(Shape4& shape, std::span<const int32_t> new_shape);

// The store's own blocks, or one block rebuilt from the ring.
template <class Block>
struct SyncedBlocks {
  const std::vector<Block>* borrowed = nullptr;
  std::vector<Block> owned;
  const std::vector<Block>& get() const { return borrowed != nullptr ? *borrowed : owned; }
  std::vector<Block> take() && { return borrowed != nullptr ? *borrowed : std::move(owned); }
};

template <class Block>
class RingStore : public CodecStore {
  friend struct StoreRestore;  // fills a store from encoded data read back from disk

 public:
  uint64_t byte_size() const override;
  void truncate_to(int32_t n) override;
  Result<void> eval_gpu_state() const override;

  uint8_t bits() const { return bits_; }
  int32_t max_seq() const { return max_seq_; }
  const std::vector<Block>& blocks() const { return blocks_; }
  const QuantKGpuRing& ring() const { return ring_; }
  // Code words per row: D / 4 (iso) or ceil(D / 3) (rotor).
  int32_t groups_per_row() const;

  // The blocks completed to the shape's rows (synced_iso_v_blocks / synced_rotor_*_blocks).
  Result<SyncedBlocks<Block>> synced_blocks() const;
  // Uploads the blocks to a ring that is not live (the prefix a device append must follow).
  Result<void> seed_ring();
  // A decode step of new_seq tokens encoded on the device: per row and group a code word and a
  // scale, per row a norm, sequence-major; written to the ring (seeded first when it is not
  // live) and counted, with no CPU block.
  Result<void> append_encoded_rows(const mlx::Array& codes, const mlx::Array& scales, const mlx::Array& row_norms,
                                   int32_t new_seq);
  // Frees the CPU blocks, leaving the ring to hold the rows.
  void drop_blocks() { blocks_.clear(); }
  // Frees the CPU blocks only while a live ring holds every position.
  void drop_blocks_when_ring_live() {
    if (ring_.live()) std::vector<Block>().swap(blocks_);
  }
  // Replaces the blocks by their completion from a live ring.
  Result<void> complete_blocks();

  // The steps of a device append (gpu_ring_append.h). sync_ring writes a step's rows after the
  // positions held, first seeding a ring that is not live from the CPU blocks as they are (their
  // count must match); with BlocksOnly or a batch other than 1 it drops the ring instead. It does
  // not advance the shape.
  Result<void> sync_ring(const RingRows& rows, RingMode mode, std::span<const int32_t> new_shape, int32_t max_seq);
  // Appends a device append's block; unlike a CPU append the ring keeps its rows.
  void add_block(Block block, std::span<const int32_t> new_shape);
  void bump_shape(std::span<const int32_t> new_shape) { bump_rotor_k_shape(shape_, new_shape); }

 protected:
  RingStore(const char* name, const Shape4& shape, uint8_t bits, int32_t max_seq);
  // Appends a block of new_tokens tokens: the ring no longer mirrors the blocks, so it goes.
  void push_block(Block block, int32_t new_tokens);
  // The copy's blocks, shape and ceiling; its ring starts empty.
  Result<void> copy_into(RingStore& copy) const;
  virtual uint64_t extra_bytes() const { return 0; }

  const char* name_;
  uint8_t bits_;
  int32_t max_seq_;
  QuantKGpuRing ring_;
  std::vector<Block> blocks_;
};

// The rows (vectors) of the shape: max(B, 0) · max(H, 0) · max(S, 0).
int64_t shape_rows(std::span<const int32_t> shape);
// A CPU decode ([B, H, S, D] values) as the store contract hands it out: the host values, or an
// array of the shape in `dtype` when the caller asked for the device path.
Result<Decoded> decoded_values(std::vector<float> values, const Shape4& shape, bool as_array, mlx::Dtype dtype);

}  // namespace tessel::kv_quant
