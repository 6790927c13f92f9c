#pragma once
// What one split-K pass-1 launch reads, shared by the kernels' row-decoding tile and the fused
// tile that scores packed rows straight against a rotated query.

#include <cstdint>

#include "flash_decode_kernels.h"
#include "flash_decode_rows.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant::flash_kernels {

struct P1Dims {
  int64_t head_dim, kv_seq, n_bh, kv_h, heads_per_kv, n_tiles, has_mask, n_groups;
  int64_t n_q_heads, b, tokens;
};

struct PackedStore {
  const uint32_t* codes = nullptr;
  const float* scales = nullptr;
  const float* norms = nullptr;
  const uint32_t* rotations = nullptr;  // planar
  flash_rows::RotorLanes lanes;         // rotor families
};

struct P1Inputs {
  FamilyId family;
  uint8_t bits;
  P1Dims d;
  const float* query;
  PackedStore k, v;
  const mlx::KernelBuffer* v_flat = nullptr;  // dense families
  const float* mask;
  float scale;
  int32_t k_row, v_row;  // floats per decoded row
  bool rotor, v_grouped;
  bool planar = false;
};

}  // namespace tessel::kv_quant::flash_kernels
