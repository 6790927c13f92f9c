#pragma once
// Decode products of a batch whose entries share quantized matrices: one step's query heads
// against the packed keys of their KV head. The rows of every entry that reads one matrix are
// taken together, so each matrix is read once for all of them, and the whole batch runs as one
// job on the pool.

#include <cstdint>
#include <vector>

#include "tcr-quant.h"

namespace tessel::tcr::detail {

// y[i] (M x mats[of[i]].rows, N apart) = x[i] (M x K f32, contiguous) times mats[of[i]]
// transposed, for the nb entries i, with the integer decode kernels. Short rows (keys: affine
// groups of 64, at most 256 columns) take the short-key kernel of tcr-qmm-keys.h, which sums in
// another order than the one-matrix product (equal up to rounding); other rows have the bits of
// the one-matrix decode product. False, with nothing written, when the format or the shape
// does not suit them (the build lacks the integer kernels for the bits, too many rows share a
// matrix, or too few weight rows to be worth one job).
bool qmm_shared_matrices(const std::vector<QMatrix>& mats, const std::vector<int64_t>& of, const float* x, int64_t M,
                         int64_t K, float* y, int64_t N);

}  // namespace tessel::tcr::detail
