#pragma once
// Size arithmetic for lengths computed from caller-given dimensions: a product that overflows
// saturates, so it can never equal the length of a real buffer and the length check fails.

#include <cstddef>
#include <limits>

namespace tessel::quant {

inline size_t mul_sat(size_t a, size_t b) {
  size_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<size_t>::max() : r;
}

inline size_t mul_sat(size_t a, size_t b, size_t c) { return mul_sat(mul_sat(a, b), c); }

}  // namespace tessel::quant
