#pragma once
// Decoding a paged store straight from its pages. The decode kernels take the store's pages in
// page-table order, slab after slab, and walk them page by page, so a step reads each encoded
// byte once, as an unpaged store's decode does, instead of first copying the pages into one
// array per slab.

#include "tessel/core/error.h"
#include "tessel/kv-quant/paged.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// Every stored position of the store decoded, sequence-major [B, T, H, D] with T its
// total_tokens, in `dtype`. Each value equals what the store's codec decodes from the gathered
// slabs (the same per-group arithmetic); f32, bf16 and f16 are written by the kernel itself.
Result<mlx::Array> paged_dequantize_gpu(const PagedStore& store, mlx::Dtype dtype);

}  // namespace tessel::kv_quant
