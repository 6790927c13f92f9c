// Convolutions over channels-last inputs: im2col into f32 and one sgemm per group; depthwise
// 1-D convolutions (one channel per group) run a direct loop. The 1-D convolutions take f32
// operands and write f32 results in place, and build their im2col (and the transposed
// convolution its per-input products) a block of rows at a time, so a long waveform never
// needs a buffer kernel times its own size.

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tcr-blas.h"
#include "tcr-conv-blocked.h"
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

// An operand as contiguous f32: the tensor's own memory when it is f32 already, else a copy.
struct F32In {
  Tensor kept;
  std::vector<float> owned;
  const float* data = nullptr;
};

F32In f32_in(const Tensor& t) {
  F32In in;
  in.kept = make_contiguous(t);
  if (in.kept.dtype == DT::F32) {
    in.data = in.kept.ptr<float>();
  } else {
    in.owned = as_f32(in.kept);
    in.data = in.owned.data();
  }
  return in;
}

// The result as f32 rows: written straight into the output tensor when its type is f32, else
// into a buffer converted at the end.
struct F32Out {
  DT type;
  Shape shape;
  Tensor tensor;
  std::vector<float> staged;
  float* data = nullptr;

  F32Out(DT t, Shape s) : type(t), shape(std::move(s)) {
    if (type == DT::F32) {
      tensor = new_tensor(DT::F32, shape);
      data = tensor.ptr<float>();
    } else {
      staged.resize(static_cast<size_t>(shape_size(shape)));
      data = staged.data();
    }
  }
  Tensor done() { return type == DT::F32 ? std::move(tensor) : finish(staged, type, shape); }
};

// Rows of im2col a block holds: about 8 MiB, so the buffer stays small and is reused.
int64_t block_rows(int64_t row_width, int64_t rows) {
  const int64_t block = std::max<int64_t>(256, (int64_t(8) << 20) / std::max<int64_t>(1, row_width * 4));
  return std::max<int64_t>(1, std::min(block, rows));
}

void zero_rows(float* y, int64_t rows, int64_t width) {
  parallel_for(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, width)), [&](int64_t r0, int64_t r1) {
    std::memset(y + r0 * width, 0, static_cast<size_t>((r1 - r0) * width) * sizeof(float));
  });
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
  const F32In xin = f32_in(input), win = f32_in(weight);
  const float* x = xin.data;
  const float* w = win.data;
  F32Out out(type, {N, Lout, Cout});
  float* y = out.data;
  const int64_t Cog = Cout / groups, rows = N * Lout;
  if (rows == 0 || Cout == 0) return out.done();
  if (Cig == 1 && Cog == 1) {
    // Depthwise: the taps laid out [K][C] so the channel loop runs over contiguous memory.
    std::vector<float> taps(static_cast<size_t>(K * Cout));
    for (int64_t c = 0; c < Cout; ++c)
      for (int64_t k = 0; k < K; ++k) taps[size_t(k * Cout + c)] = w[c * K + k];
    // A task of at least 256K multiply-adds: the few rows of a decode or verify step (a
    // recurrent layer's short convolution) run on the calling thread, where waking workers for
    // a few microseconds of work each cost more than the work.
    parallel_for(rows, std::max<int64_t>(1, (int64_t(1) << 18) / std::max<int64_t>(1, Cout * K)), [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        int64_t n = u / Lout, t = u % Lout;
        float* yo = y + u * Cout;
        std::memset(yo, 0, static_cast<size_t>(Cout) * sizeof(float));
        for (int64_t k = 0; k < K; ++k) {
          int64_t l = t * stride + k * dilation - padding;
          if (l < 0 || l >= L) continue;
          const float* xi = x + (n * L + l) * Cin;
          const float* tk = taps.data() + k * Cout;
          for (int64_t c = 0; c < Cout; ++c) yo[c] += xi[c] * tk[c];
        }
      }
    });
    return out.done();
  }
  if (groups == 1 && stride == 1 && conv_blocked_fits(Cout)) {
    conv1d_blocked(x, N, L, Cin, w, Cout, K, padding, dilation, Lout, y);
    return out.done();
  }
  const int64_t cols_w = K * Cig;
  if (K == 1 && stride == 1 && padding == 0) {
    // Pointwise: the input rows are the im2col rows already.
    for (int64_t g = 0; g < groups; ++g)
      sgemm(CblasNoTrans, CblasTrans, rows, Cog, Cig, x + g * Cig, Cin, w + g * Cog * cols_w, cols_w, 0.0f, y + g * Cog,
            Cout);
    return out.done();
  }
  // im2col a block of output rows at a time, each block one product.
  const int64_t block = block_rows(cols_w, rows);
  std::vector<float> cols(static_cast<size_t>(block * cols_w));
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t r0 = 0; r0 < rows; r0 += block) {
      const int64_t nr = std::min(block, rows - r0);
      parallel_for(nr, 16, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
          const int64_t u = r0 + i, n = u / Lout, t = u % Lout;
          float* dst = cols.data() + i * cols_w;
          for (int64_t k = 0; k < K; ++k) {
            int64_t l = t * stride + k * dilation - padding;
            if (l < 0 || l >= L) std::memset(dst + k * Cig, 0, Cig * sizeof(float));
            else std::memcpy(dst + k * Cig, x + (n * L + l) * Cin + g * Cig, Cig * sizeof(float));
          }
        }
      });
      if (Cog > 0)
        sgemm(CblasNoTrans, CblasTrans, nr, Cog, cols_w, cols.data(), cols_w, w + g * Cog * cols_w, cols_w, 0.0f,
              y + r0 * Cout + g * Cog, Cout);
    }
  }
  return out.done();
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
  const F32In xin = f32_in(input), win = f32_in(weight);
  const float* x = xin.data;
  const float* w = win.data;
  F32Out out(type, {N, Lout, Cout});
  float* y = out.data;
  if (N * Lout == 0 || Cout == 0) return out.done();
  if (groups == 1 && padding == 0 && dilation == 1 && output_padding == 0 && K % stride == 0 &&
      conv_blocked_fits(stride * Cout)) {
    conv_transpose1d_blocked(x, N, L, Cin, w, Cout, K, stride, L + K / stride - 1, y);
    return out.done();
  }
  zero_rows(y, N * Lout, Cout);
  const int64_t Cog = Cout / groups, ycols = K * Cog;
  const int64_t block = block_rows(ycols, L);
  std::vector<float> wg(static_cast<size_t>(Cig * ycols)), ycol(static_cast<size_t>(block * ycols));
  for (int64_t g = 0; g < groups; ++g) {
    // wg[ci][k * Cog + co] = w[g * Cog + co][k][ci], in bands of ci so each task's writes stay
    // within its own rows.
    parallel_for(Cig, 8, [&](int64_t c0, int64_t c1) {
      for (int64_t co = 0; co < Cog; ++co)
        for (int64_t k = 0; k < K; ++k) {
          const float* src = w + ((g * Cog + co) * K + k) * Cig;
          for (int64_t ci = c0; ci < c1; ++ci) wg[ci * ycols + k * Cog + co] = src[ci];
        }
    });
    for (int64_t n = 0; n < N; ++n)
      for (int64_t l0 = 0; l0 < L; l0 += block) {
        const int64_t nl = std::min(block, L - l0);
        if (ycols > 0)
          sgemm(CblasNoTrans, CblasNoTrans, nl, ycols, Cig, x + (n * L + l0) * Cin + g * Cig, Cin, wg.data(), ycols,
                0.0f, ycol.data(), ycols);
        // Scatter-add: each output position gathers what this block's inputs give it, so
        // threads over t never write the same element; blocks run one after another.
        const int64_t t0 = std::max<int64_t>(0, l0 * stride - padding);
        const int64_t t1 = std::min<int64_t>(Lout, (l0 + nl - 1) * stride - padding + int64_t(dilation) * (K - 1) + 1);
        if (t1 <= t0) continue;
        parallel_for(t1 - t0, 64, [&](int64_t a, int64_t b) {
          for (int64_t t = t0 + a; t < t0 + b; ++t) {
            float* yo = y + (n * Lout + t) * Cout + g * Cog;
            for (int64_t k = 0; k < K; ++k) {
              int64_t num = t + padding - k * dilation;
              if (num < 0 || num % stride != 0) continue;
              int64_t l = num / stride;
              if (l < l0 || l >= l0 + nl) continue;
              const float* src = ycol.data() + (l - l0) * ycols + k * Cog;
              for (int64_t co = 0; co < Cog; ++co) yo[co] += src[co];
            }
          }
        });
      }
  }
  return out.done();
}

}  // namespace tessel::tcr::detail
