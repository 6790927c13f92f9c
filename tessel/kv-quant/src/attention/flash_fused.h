#pragma once
// Split-K pass 1 without decoded rows. Every packed block decodes through a fixed linear map of
// its scaled codebook values (iso: the quaternion product; rotor: the sandwich, whose vector part
// reads only the vector codes; planar: a Givens turn per pair), so q · k is the block values
// against the query turned once through that map's transpose, and the tile's weighted sum of
// values is kept in block coordinates and turned back once at the tile's end. The scores differ
// from the row-decoding tile's only in the order of their roundings.

#include <cstdint>

#include "flash_decode_p1.h"
#include "simd_width.h"

namespace tessel::kv_quant::flash_kernels {
inline namespace TESSEL_KV_WIDTH {

// Runs every (sequence, tile) of the launch into the pass-1 outputs, sixteen lanes wide with
// AVX-512 (flash_fused.cpp), eight with AVX2 and FMA (flash_fused_avx2.cpp). False, with nothing
// written, where this build has neither: the caller decodes rows instead.
bool fused_p1(const P1Inputs& in, const mlx::KernelLaunch& launch, float* partial_o, float* tile_max,
              float* tile_sum);

// The planar keys' fused-Q·K scores, out[bh · kv_seq + t] = scale · q_bh · k_t for every query
// row of the launch, scored tile by tile over the worker pool by the tile's own planar row
// kernel (the query turned and split once). False, with nothing written, where this build has
// neither width: the caller decodes rows instead.
bool fused_planar_scores(const P1Inputs& in, const mlx::KernelLaunch& launch, float* out);

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::flash_kernels
