#pragma once
// Batches of few-row products over many shared depths: one decode step's probabilities times
// the values of its KV heads, where each head's values serve several query heads (their batch
// entries broadcast one B). Every B is read once for all the rows that use it, and all the
// batch's work runs in one job on the pool, split over bands of the depth.

#include "tcr-tensor.h"

namespace tessel::tcr::detail {

// out (row-contiguous [batch..., M, N], f32, bf16 or f16) = av x bv over the broadcast batch
// views av [batch..., M, K] and bv [batch..., K, N] (f32, bf16 or f16). Every result's sum runs
// over fixed bands of the depth in order, whatever the thread count, so it depends only on its
// inputs. False, with nothing written, when the shapes do not suit it (many rows, short depth,
// wide rows of B, or B's rows not contiguous); the general product then runs.
bool shared_b_products(const Tensor& av, const Tensor& bv, int64_t M, int64_t K, int64_t N, Tensor& out);

}  // namespace tessel::tcr::detail
