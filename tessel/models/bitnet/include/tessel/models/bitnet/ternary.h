#pragma once
// Ternary projections of a BitNet checkpoint. The checkpoint stores a projection with base name
// B as "B.weight", U8 [packed_rows, cols] holding four 2-bit codes per byte (bits 0-1 first),
// and "B.weight_scale", one scale s. The codes of byte (r, c) are the weights of rows r,
// r + packed_rows, r + 2 * packed_rows and r + 3 * packed_rows of column c, so the matrix has
// n_rows = 4 * packed_rows output rows; code v stands for (v - 1) * s (0: -s, 1: 0, 2: +s, 3: +2s),
// each value rounded to bf16.
//
// A projection is decoded once, at load, into the runtime's 2-bit affine form (packed U32 codes
// [n_rows, cols / 16], a bf16 scale s and bias -s per group of columns), whose product reads the
// weight row by row along the input and never widens it: the same values as the bf16 matrix at
// an eighth of its size. A width that no group size divides falls back to bf16 rows
// [n_rows, cols]. Either form is multiplied as x times its transpose with no copy per call.

#include <cstdint>
#include <span>
#include <string>

#include "tessel/core/error.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/load_util/load_util.h"

namespace tessel::models::bitnet {

// The scale of "name" read in its stored element type (BF16, F16 or F32, little-endian first
// element); other types and too few bytes are refused (Error::Loader).
Result<float> read_weight_scale(const RawTensor& scale, const std::string& name);

// The decoded projection of a packed weight ("name" for messages): the type, shape and size
// checks of the packed form, then the 2-bit affine form, or bf16 rows when cols is not a
// multiple of 32.
Result<layers::Linear> decode_ternary(const RawTensor& packed, float scale, const std::string& name);

}  // namespace tessel::models::bitnet
