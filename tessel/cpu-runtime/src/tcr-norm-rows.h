#pragma once
// RMS norm rows read straight from their storage type, without f32 copies of the row: a decode
// step norms single rows between products, when the caches hold the products' weights and
// every extra line a row touches is a miss. Each gives the bits of the general path (the row
// widened to f32, its squares summed in 16 lanes then the rest in index order, the scaling).

#include <cstdint>
#include <initializer_list>

#include "tcr-dtype.h"

namespace tessel::tcr::detail {

// Whether this build's vector path takes rows of these storage types (f32, bf16 and f16).
bool norm_rows_supported(std::initializer_list<DT> types);

// out (f32) = the row normed and scaled by weight (f32 entries, null: none).
void norm_row_f32(DT type, const void* row, const float* weight, float eps, int64_t D, float* out);

// out (out_type) = the row normed and scaled by weight (weight_type entries, null: none).
void norm_row_to(DT type, const void* row, DT weight_type, const void* weight, float eps, int64_t D, DT out_type,
                 void* out);

struct AddNormRowTypes {
  DT a, b;
  DT sum;     // promote(a, b)
  DT weight;  // ignored without a weight
  DT out;
};

// sum = a + b rounded to t.sum, then out = the sum as stored, normed and scaled by weight
// (unless null): add_rms_norm of one row.
void add_rms_norm_row(const AddNormRowTypes& t, const void* a, const void* b, const void* weight, float eps,
                      int64_t D, void* sum, void* out);

}  // namespace tessel::tcr::detail
