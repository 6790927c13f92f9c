// Convolutions over channels-last inputs: im2col into f32 and one sgemm per group; depthwise
// 1-D convolutions (one channel per group) run a direct loop.

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tcr-blas.h"
#include "tcr-kernels.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {
namespace {

std::vector<float> as_f32(const Tensor& t) {
  std::vector<float> out(static_cast<size_t>(t.size()));
  if (!out.empty()) {
    Tensor c = make_contiguous(t);
    convert(c.dtype, c.bytes(), 1, DT::F32, out.data(), c.size());
  }
  return out;
}

DT conv_type(const Tensor& a, const Tensor& b, const char* op) {
  DT t = promote(a.dtype, b.dtype);
  if (!dt_is_float(t) || t == DT::F64)
    fail(std::string("[") + op + "] Only real floating point types are supported, got " + dt_name(t) + ".");
  return t;
}

Tensor finish(const std::vector<float>& y, DT type, Shape shape) {
  Tensor out = new_tensor(type, std::move(shape));
  if (out.size()) convert(DT::F32, y.data(), 1, type, out.bytes(), out.size());
  return out;
}

}  // namespace

Tensor conv1d(const Tensor& input, const Tensor& weight, int stride, int padding, int dilation, int groups) {
  const char* op = "conv1d";
  if (input.ndim() != 3 || weight.ndim() != 3)
    fail("[conv1d] input must be [N, L, C_in] and weight [C_out, K, C_in / groups]; got " + shape_text(input.shape) +
         " and " + shape_text(weight.shape) + ".");
  int64_t N = input.shape[0], L = input.shape[1], Cin = input.shape[2];
  int64_t Cout = weight.shape[0], K = weight.shape[1], Cig = weight.shape[2];
  if (groups <= 0 || Cin % groups != 0 || Cout % groups != 0 || Cig * groups != Cin)
    fail("[conv1d] Expected weight with " + std::to_string(groups > 0 ? Cin / groups : 0) +
         " input channels per group but got shape " + shape_text(weight.shape) + " for input " + shape_text(input.shape) + ".");
  if (stride <= 0 || dilation <= 0 || padding < 0) fail("[conv1d] stride and dilation must be positive, padding non-negative.");
  int64_t span = int64_t(dilation) * (K - 1) + 1;
  int64_t Lout = (L + 2 * int64_t(padding) - span) / stride + 1;
  if (L + 2 * int64_t(padding) < span) Lout = 0;
  DT type = conv_type(input, weight, op);
  std::vector<float> x = as_f32(input), w = as_f32(weight), y(static_cast<size_t>(N * Lout * Cout), 0.0f);
  int64_t Cog = Cout / groups;
  if (Cig == 1 && Cog == 1) {
    parallel_for(N * Lout, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, Cout * K)), [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        int64_t n = u / Lout, t = u % Lout;
        float* yo = y.data() + u * Cout;
        for (int64_t k = 0; k < K; ++k) {
          int64_t l = t * stride + k * dilation - padding;
          if (l < 0 || l >= L) continue;
          const float* xi = x.data() + (n * L + l) * Cin;
          for (int64_t c = 0; c < Cout; ++c) yo[c] += xi[c] * w[c * K + k];
        }
      }
    });
    return finish(y, type, {N, Lout, Cout});
  }
  int64_t cols_w = K * Cig;
  std::vector<float> cols(static_cast<size_t>(N * Lout * cols_w));
  for (int64_t g = 0; g < groups; ++g) {
    parallel_for(N * Lout, 64, [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        int64_t n = u / Lout, t = u % Lout;
        float* dst = cols.data() + u * cols_w;
        for (int64_t k = 0; k < K; ++k) {
          int64_t l = t * stride + k * dilation - padding;
          if (l < 0 || l >= L) std::memset(dst + k * Cig, 0, Cig * sizeof(float));
          else std::memcpy(dst + k * Cig, x.data() + (n * L + l) * Cin + g * Cig, Cig * sizeof(float));
        }
      }
    });
    if (N * Lout > 0 && Cog > 0)
      sgemm(CblasNoTrans, CblasTrans, N * Lout, Cog, cols_w, cols.data(), cols_w, w.data() + g * Cog * cols_w, cols_w,
            0.0f, y.data() + g * Cog, Cout);
  }
  return finish(y, type, {N, Lout, Cout});
}

Tensor conv2d(const Tensor& input, const Tensor& weight, int sh, int sw, int ph, int pw, int dh, int dw, int groups) {
  const char* op = "conv2d";
  if (input.ndim() != 4 || weight.ndim() != 4)
    fail("[conv2d] input must be [N, H, W, C_in] and weight [C_out, kH, kW, C_in / groups]; got " +
         shape_text(input.shape) + " and " + shape_text(weight.shape) + ".");
  int64_t N = input.shape[0], H = input.shape[1], W = input.shape[2], Cin = input.shape[3];
  int64_t Cout = weight.shape[0], KH = weight.shape[1], KW = weight.shape[2], Cig = weight.shape[3];
  if (groups <= 0 || Cig * groups != Cin || Cout % groups != 0)
    fail("[conv2d] Expected weight with " + std::to_string(groups > 0 ? Cin / groups : 0) +
         " input channels per group but got shape " + shape_text(weight.shape) + ".");
  if (sh <= 0 || sw <= 0 || dh <= 0 || dw <= 0 || ph < 0 || pw < 0)
    fail("[conv2d] strides and dilations must be positive, padding non-negative.");
  int64_t spanh = int64_t(dh) * (KH - 1) + 1, spanw = int64_t(dw) * (KW - 1) + 1;
  int64_t Ho = H + 2 * ph < spanh ? 0 : (H + 2 * ph - spanh) / sh + 1;
  int64_t Wo = W + 2 * pw < spanw ? 0 : (W + 2 * pw - spanw) / sw + 1;
  DT type = conv_type(input, weight, op);
  std::vector<float> x = as_f32(input), w = as_f32(weight), y(static_cast<size_t>(N * Ho * Wo * Cout), 0.0f);
  int64_t Cog = Cout / groups, cols_w = KH * KW * Cig, P = N * Ho * Wo;
  std::vector<float> cols(static_cast<size_t>(P * cols_w));
  for (int64_t g = 0; g < groups; ++g) {
    parallel_for(P, 16, [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        int64_t n = u / (Ho * Wo), i = (u / Wo) % Ho, j = u % Wo;
        float* dst = cols.data() + u * cols_w;
        for (int64_t a = 0; a < KH; ++a)
          for (int64_t c = 0; c < KW; ++c) {
            int64_t hi = i * sh + a * dh - ph, wi = j * sw + c * dw - pw;
            float* d = dst + (a * KW + c) * Cig;
            if (hi < 0 || hi >= H || wi < 0 || wi >= W) std::memset(d, 0, Cig * sizeof(float));
            else std::memcpy(d, x.data() + ((n * H + hi) * W + wi) * Cin + g * Cig, Cig * sizeof(float));
          }
      }
    });
    if (P > 0 && Cog > 0)
      sgemm(CblasNoTrans, CblasTrans, P, Cog, cols_w, cols.data(), cols_w, w.data() + g * Cog * cols_w, cols_w, 0.0f,
            y.data() + g * Cog, Cout);
  }
  return finish(y, type, {N, Ho, Wo, Cout});
}

Tensor conv_transpose1d(const Tensor& input, const Tensor& weight, int stride, int padding, int dilation,
                        int output_padding, int groups) {
  const char* op = "conv_transpose1d";
  if (input.ndim() != 3 || weight.ndim() != 3)
    fail("[conv_transpose1d] input must be [N, L, C_in] and weight [C_out, K, C_in / groups]; got " +
         shape_text(input.shape) + " and " + shape_text(weight.shape) + ".");
  int64_t N = input.shape[0], L = input.shape[1], Cin = input.shape[2];
  int64_t Cout = weight.shape[0], K = weight.shape[1], Cig = weight.shape[2];
  if (groups <= 0 || Cig * groups != Cin || Cout % groups != 0)
    fail("[conv_transpose1d] Expected weight with " + std::to_string(groups > 0 ? Cin / groups : 0) +
         " input channels per group but got shape " + shape_text(weight.shape) + ".");
  if (stride <= 0 || dilation <= 0 || padding < 0 || output_padding < 0)
    fail("[conv_transpose1d] stride and dilation must be positive, paddings non-negative.");
  int64_t Lout = (L - 1) * stride - 2 * int64_t(padding) + int64_t(dilation) * (K - 1) + output_padding + 1;
  if (Lout < 0) Lout = 0;
  DT type = conv_type(input, weight, op);
  std::vector<float> x = as_f32(input), w = as_f32(weight), y(static_cast<size_t>(N * Lout * Cout), 0.0f);
  int64_t Cog = Cout / groups, ycols = K * Cog;
  std::vector<float> wg(static_cast<size_t>(Cig * ycols)), ycol(static_cast<size_t>(N * L * ycols));
  for (int64_t g = 0; g < groups; ++g) {
    // wg[ci][k * Cog + co] = w[g * Cog + co][k][ci]
    for (int64_t co = 0; co < Cog; ++co)
      for (int64_t k = 0; k < K; ++k)
        for (int64_t ci = 0; ci < Cig; ++ci) wg[ci * ycols + k * Cog + co] = w[((g * Cog + co) * K + k) * Cig + ci];
    if (N * L > 0 && ycols > 0)
      sgemm(CblasNoTrans, CblasNoTrans, N * L, ycols, Cig, x.data() + g * Cig, Cin, wg.data(), ycols, 0.0f,
            ycol.data(), ycols);
    // Scatter-add: each output position gathers from the inputs that reach it, so threads
    // over (n, t) never write the same element.
    parallel_for(N * Lout, 64, [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        int64_t n = u / Lout, t = u % Lout;
        float* yo = y.data() + u * Cout + g * Cog;
        for (int64_t k = 0; k < K; ++k) {
          int64_t num = t + padding - k * dilation;
          if (num < 0 || num % stride != 0) continue;
          int64_t l = num / stride;
          if (l >= L) continue;
          const float* src = ycol.data() + (n * L + l) * ycols + k * Cog;
          for (int64_t co = 0; co < Cog; ++co) yo[co] += src[co];
        }
      }
    });
  }
  return finish(y, type, {N, Lout, Cout});
}

}  // namespace tessel::tcr::detail
