#pragma once
// Ungrouped 1-D convolutions over f32 channels-last rows as blocked products, without an
// im2col: every output row t and tap j read input row t + j x step - offset (zero outside the
// input), so the rows of a tile are gathered straight from the input into the micro-kernel's
// layout, a depth block at a time. A transposed convolution whose kernel is a multiple of its
// stride is the same product over stride x C_out columns (one set per output phase), so no
// zero-stuffed input is ever multiplied.
//
// Each output element is one sum over (tap, input channel) in that order with one fused
// multiply-add per term, whatever the tiling, the thread count or the vector width. Builds with
// AVX-512 or AVX2 (with FMA) have the kernel; scalar builds keep the callers' im2col products.

#include <cstdint>

#include "tcr-tensor.h"

namespace tessel::tcr::detail {

// Whether this build has the blocked kernel, the output columns of its tile (32 with AVX-512, 24
// with AVX2), and whether a product of that many output columns should take it: with fewer than
// three quarters of a tile, most of the kernel's columns would be empty, and im2col with sgemm
// (a matrix-vector product for one column) does less work.
bool conv_blocked_built();
int64_t conv_blocked_tile_columns();
inline bool conv_blocked_fits(int64_t columns) {
  return conv_blocked_built() && columns * 4 >= conv_blocked_tile_columns() * 3;
}

// What a product does to its result while the rows are still in cache: adds bias [columns] and
// residual rows laid out as the output, then takes x + inv_beta sin^2(alpha x) per column when
// snake_alpha and snake_inv_beta [columns] are given; each step may be absent. With snake_out
// (rows laid out as the output), the activation goes there and the output keeps the rows before it.
struct ConvEpilogue {
  const float* bias = nullptr;
  const float* residual = nullptr;
  const float* snake_alpha = nullptr;
  const float* snake_inv_beta = nullptr;
  float* snake_out = nullptr;

  bool any() const { return bias || residual || snake_alpha; }
};

// y [N, rows, Cout] = conv1d(x [N, L, Cin], w [Cout, K, Cin]) with stride 1 and the given
// dilation over x with `left` zero frames before it (and zeros after it): output row t sums
// input frames t + j x dilation - left. Only where conv_blocked_built().
void conv1d_blocked(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout, int64_t K,
                    int64_t left, int64_t dilation, int64_t rows, float* y, ConvEpilogue epilogue = {});

// conv1d_blocked for a 7-tap weight w [Cout, 7, Cin], through Winograd's minimal filtering
// F(2, 7) (tcr-conv-winograd.cpp): every two outputs one dilation apart take 8 products of
// transformed rows and taps instead of 14. Each output is the same function of the inputs
// whatever the tiling, the thread count or the vector width (eight transformed points, each an
// in-order sum over the input channels, combined in order of the points); it differs from the
// direct sum by rounding, within about twice that sum's own error. Only where
// conv_blocked_built().
void conv1d_winograd7(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout, int64_t left,
                      int64_t dilation, int64_t rows, float* y, ConvEpilogue epilogue = {});

// y [N, rows x stride, Cout]: the first rows x stride frames of conv_transpose1d(x [N, L, Cin],
// w [Cout, K, Cin]) with no padding, dilation 1, for K a positive multiple of stride and
// rows <= L + K / stride - 1 (that bound gives the whole result). The bias is per output channel.
// Only where conv_blocked_built().
void conv_transpose1d_blocked(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout,
                              int64_t K, int64_t stride, int64_t rows, float* y, const float* bias = nullptr);

// conv_transpose1d_blocked for a kernel of twice the stride, through F(3, 2): every three
// frames of a phase take 4 products instead of 6, with the same rules as conv1d_winograd7 and an
// error below the direct sum's. Only where conv_blocked_built().
void conv_transpose1d_winograd2(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout,
                                int64_t stride, int64_t rows, float* y, const float* bias = nullptr);

// Each product above packs its weight on every call; a caller that keeps the packed form (made
// by the matching pack_ function, its layout fixed by this build's tile) runs the _packed form
// with it instead, for the same bits. Without the blocked kernel the packs are empty.
Scratch pack_conv1d_blocked(const float* w, int64_t Cout, int64_t K, int64_t Cin);
void conv1d_blocked_packed(const float* x, int64_t N, int64_t L, int64_t Cin, const float* packed, int64_t Cout,
                           int64_t K, int64_t left, int64_t dilation, int64_t rows, float* y,
                           ConvEpilogue epilogue = {});
Scratch pack_conv1d_winograd7(const float* w, int64_t Cout, int64_t Cin);
void conv1d_winograd7_packed(const float* x, int64_t N, int64_t L, int64_t Cin, const float* packed, int64_t Cout,
                             int64_t left, int64_t dilation, int64_t rows, float* y, ConvEpilogue epilogue = {});
Scratch pack_conv_transpose1d_blocked(const float* w, int64_t Cout, int64_t K, int64_t Cin, int64_t stride);
void conv_transpose1d_blocked_packed(const float* x, int64_t N, int64_t L, int64_t Cin, const float* packed,
                                     int64_t Cout, int64_t K, int64_t stride, int64_t rows, float* y,
                                     const float* bias = nullptr);
Scratch pack_conv_transpose1d_winograd2(const float* w, int64_t Cout, int64_t Cin, int64_t stride);
void conv_transpose1d_winograd2_packed(const float* x, int64_t N, int64_t L, int64_t Cin, const float* packed,
                                       int64_t Cout, int64_t stride, int64_t rows, float* y,
                                       const float* bias = nullptr);

}  // namespace tessel::tcr::detail
