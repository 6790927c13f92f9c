#pragma once
// Device appends of the iso and rotor stores: a decode step's rows [B, H, S, D] encoded by the
// codec's kernel and written, as the caller's RingMode asks, into the store's ring, a new CPU
// block, or both, keeping the two consistent (ring_store.h). The ring-only path (batch 1) reads
// nothing back to the host; the block path reads the step back, and first rebuilds CPU blocks
// that fell behind a live ring. Every write is sequence-major (batch, position, head), so a
// step is one contiguous range of the ring. A failed append leaves blocks, ring and shape as
// they were (a rebuilt block list and a newly made rotor table stay).

#include <cstdint>
#include <span>

#include "tessel/core/error.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/ring_store.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// The rows in sequence-major order: the same array (a second handle) for a single position,
// else the transposed copy.
Result<mlx::Array> packed_k_chunk_seq_major(const mlx::Array& rows, std::span<const int32_t> new_shape);

// One norm per row out of the kernels' per-group norms; counts of 2^31 or more are refused.
Result<mlx::Array> collapse_group_norms_to_token(const mlx::Array& norms, uint64_t n_tokens, uint64_t n_groups);

struct RotorGpuArrays {
  mlx::Array codes, scales, norms;  // norms per row and group
  int64_t n_rows = 0, n_groups = 0;
};
// The rotor kernel over packed rows with the table (bits 3, else 4).
Result<RotorGpuArrays> rotor_gpu_encode_arrays(const mlx::Array& packed, std::span<const int32_t> new_shape,
                                               std::span<const float> table, uint8_t bits);
Result<RingRows> rotor_gpu_encode_ring_only(const mlx::Array& packed, std::span<const int32_t> new_shape,
                                            std::span<const float> table, uint8_t bits);
struct RotorRetained {
  RotorEncoded host;  // one norm per row
  size_t n_rows = 0;
  RingRows ring;
};
Result<RotorRetained> rotor_gpu_encode_block_retaining(const mlx::Array& packed, std::span<const int32_t> new_shape,
                                                       std::span<const float> table, uint8_t bits);

Result<RingRows> iso_gpu_encode_ring_only(const mlx::Array& packed, std::span<const int32_t> new_shape, uint8_t bits);
struct IsoRetained {
  IsoEncoded host;
  size_t n_rows = 0;
  RingRows ring;
};
Result<IsoRetained> iso_gpu_encode_block_retaining(const mlx::Array& packed, std::span<const int32_t> new_shape,
                                                   uint8_t bits);

// The appends. max_seq is the cache's capacity in tokens (the ring's ceiling).
Result<void> rotor3_gpu_append_into_k_blocks(QuantRotorK3& store, const mlx::Array& rows,
                                             std::span<const int32_t> new_shape, RingMode mode, int32_t max_seq);
Result<void> rotor4_gpu_append_into_k_blocks(QuantRotorK4& store, const mlx::Array& rows,
                                             std::span<const int32_t> new_shape, RingMode mode, int32_t max_seq);
Result<void> rotor3_gpu_append_into_blocks(QuantRotorV3& store, const mlx::Array& rows,
                                           std::span<const int32_t> new_shape, RingMode mode, int32_t max_seq);
Result<void> rotor4_gpu_append_into_blocks(QuantRotorV4& store, const mlx::Array& rows,
                                           std::span<const int32_t> new_shape, RingMode mode, int32_t max_seq);
// A value step of either rotor width into the store's ring alone (seeded from its CPU blocks
// when not live), the CPU blocks then freed: the ring holds every position, as the attention
// kernels over the ring read them.
Result<void> rotor_v_gpu_append_ring_only(RotorStore<RotorBlocks>& store, const mlx::Array& rows,
                                          std::span<const int32_t> new_shape, int32_t max_seq);
Result<void> iso3_gpu_append_into_k_blocks(QuantIsoK3& store, const mlx::Array& rows,
                                           std::span<const int32_t> new_shape, RingMode mode, int32_t max_seq);
Result<void> iso4_gpu_append_into_k_blocks(QuantIsoK4& store, const mlx::Array& rows,
                                           std::span<const int32_t> new_shape, RingMode mode, int32_t max_seq);
// The iso V stores take the same procedure (the fused attention path appends them ring-only).
Result<void> iso_v_gpu_append(IsoStore& store, const mlx::Array& rows, std::span<const int32_t> new_shape,
                              RingMode mode, int32_t max_seq);
// One CPU block, no ring kept (a live ring is folded into the blocks first, then dropped, since
// it would no longer hold every position).
Result<void> iso4_gpu_append_into_blocks(QuantIsoV4& store, const mlx::Array& rows, std::span<const int32_t> new_shape);

// Free the CPU blocks of a value store whose live ring holds every position.
void drop_blocks_when_ring_live_v3(RotorStore<RotorBlocks>& store);
void drop_blocks_when_ring_live_iso_v3(QuantIsoV3& store);
void drop_blocks_when_ring_live_iso_v4(QuantIsoV4& store);

}  // namespace tessel::kv_quant
