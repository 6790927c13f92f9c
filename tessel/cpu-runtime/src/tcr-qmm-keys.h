#pragma once
// Query rows against many short packed rows (a KV head's affine 4- or 8-bit keys, one scale and
// bias per 64 columns, at most 256 columns), sixteen keys at a time (eight on AVX2 without
// AVX-512). Each key's products with a query row are exact integer sums (x as the integer kernels
// prepare it: hi * 256 + lo per column and one scale per 64 columns), added across lanes for all
// the block's keys at once and scaled once per key and group, instead of one horizontal sum and
// one pass over the key's parameters per key. The sums differ from the one-matrix integer product
// only in rounding; the two widths give the same bits (exact integer sums, the same float steps
// per key).

#include <cstdint>

#include "tcr-qmv-int.h"

#if defined(TCR_QMV_INT8) || defined(TCR_QMV_INT16)
// u8 x s8 dot products (VNNI) against x's hi and lo parts, or 16-bit products against x as one
// int16 per column.
#define TCR_QMM_KEYS 1
#endif

namespace tessel::tcr::detail::qkeys {

#ifdef TCR_QMM_KEYS

// The most columns (keys' width) and query rows the kernel takes.
constexpr int64_t kMaxCols = 256;
constexpr int kMaxRows = 4;
#ifdef TCR_QMV_INT8
constexpr int64_t kBlock = 16;
#else
constexpr int64_t kBlock = 8;
#endif

// Whether m's rows suit the kernel.
bool fits(const QMatrix& m);

// x rows prepared for it: the integer kernels' hi and lo parts, in the order the codes unpack.
struct PreparedRow {
  alignas(64) int8_t hi[kMaxCols];
  alignas(64) int8_t lo[kMaxCols];
  alignas(64) int16_t x16[kMaxCols];  // hi * 256 + lo, for the 16-bit products
  const float* scale;  // per 64 columns
  const float* gsum;   // per group
};

// Arranges row view v for m's code width, in the order the codes unpack (4-bit codes: even
// columns, then odd ones).
void prepare(const QMatrix& m, const qint::XView& v, PreparedRow& out);

// ys[r][n] for keys [n0, n1) and rows rows[0..R), R at most kMaxRows.
void keys_rows(const QMatrix& m, const PreparedRow* const* rows, int R, int64_t n0, int64_t n1, float* const* ys);

#endif

}  // namespace tessel::tcr::detail::qkeys
