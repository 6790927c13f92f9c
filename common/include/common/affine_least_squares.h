#pragma once
// The affine grid of a group chosen for the least squared error of the values it decodes to,
// as a file keeps it: a scale and a bias rounded to the file's float type (bf16 keeps 8
// significant bits, so at 255 levels the scale's rounding alone can move the top code by half
// a step). fit_group's min/max grid spends its range on a group's outliers; here windows
// narrower than the range are tried too, each refined by alternating nearest codes with the
// least-squares scale and bias of those codes, and every candidate is judged after rounding.

#include <cstddef>

#include "common/affine_fit.h"

namespace common::affine {

// What a file keeps of a scale or bias (bf16_stored for bf16; the identity for f32).
using StoredRounding = float (*)(float);

// What a bf16 keeps of value (rounded to nearest even).
float bf16_stored(float value);

// The grid of values[0..count) for codes 0..levels whose scale and bias are already what
// `stored` keeps of them, decoding the values (each to its nearest code) with no more squared
// error than fit_group's grid once rounded the same way. NaN values are passed over; a group
// that fit_group's grid decodes exactly (equal values among them) keeps that grid, and so does
// one holding an infinity or nothing but NaN.
GroupGrid fit_group_least_squares(const float* values, size_t count, float levels, StoredRounding stored);

// The squared error of the non-NaN values[0..count) decoded from their nearest codes on grid.
double stored_error(const GroupGrid& grid, const float* values, size_t count, float levels);

}  // namespace common::affine
