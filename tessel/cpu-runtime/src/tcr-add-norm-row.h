#pragma once
// One row of add_rms_norm straight from its inputs to its two outputs, without f32 copies of
// the row: a decode step runs it on single rows between products, when the caches hold the
// products' weights and every extra line the row touches is a miss.

#include <cstdint>

#include "tcr-dtype.h"

namespace tessel::tcr::detail {

struct AddNormRowTypes {
  DT a, b;
  DT sum;     // promote(a, b)
  DT weight;  // ignored without a weight
  DT out;
};

// Whether add_rms_norm_row handles these types in this build.
bool add_norm_row_supported(const AddNormRowTypes& t, bool weighted);

// sum = a + b rounded to t.sum, then out = the sum as stored, normed and scaled by weight
// (unless null), with the same operations in the same order as the general path (rows widened
// to f32, squares summed in 16 lanes then the rest in index order), so the bits are equal.
void add_rms_norm_row(const AddNormRowTypes& t, const void* a, const void* b, const void* weight, float eps,
                      int64_t D, void* sum, void* out);

}  // namespace tessel::tcr::detail
