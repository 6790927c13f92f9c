#pragma once
// Ungrouped 1-D convolutions over f32 channels-last rows as blocked products, without an
// im2col: every output row t and tap j read input row t + j x step - offset (zero outside the
// input), so the rows of a tile are gathered straight from the input into the micro-kernel's
// layout, a depth block at a time. A transposed convolution whose kernel is a multiple of its
// stride is the same product over stride x C_out columns (one set per output phase), so no
// zero-stuffed input is ever multiplied.
//
// Each output element is one sum over (tap, input channel) in that order with one fused
// multiply-add per term, whatever the tiling or the thread count. Only builds with AVX-512 have
// the kernel; elsewhere the callers keep their im2col products.

#include <cstdint>

namespace tessel::tcr::detail {

// Whether this build has the blocked kernel.
bool conv_blocked_built();

// y [N, Lout, Cout] = conv1d(x [N, L, Cin], w [Cout, K, Cin]) with stride 1, zero padding
// `padding` on both ends and the given dilation; Lout = L + 2 padding - dilation (K - 1) >= 1.
// Only where conv_blocked_built().
void conv1d_blocked(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout, int64_t K,
                    int64_t padding, int64_t dilation, float* y);

// y [N, (L - 1) stride + K, Cout] = conv_transpose1d(x [N, L, Cin], w [Cout, K, Cin]) with no
// padding, dilation 1, for K a positive multiple of stride. Only where conv_blocked_built().
void conv_transpose1d_blocked(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout,
                              int64_t K, int64_t stride, float* y);

}  // namespace tessel::tcr::detail
