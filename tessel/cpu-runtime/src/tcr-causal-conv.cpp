// The waveform decoder's fused steps: causal convolutions that add their bias (and a residual)
// while the rows are in cache, and the periodic activation x + sin^2(alpha x) / beta in one pass.
// Each replaces a convolution, a cut and one or two full-size additions (or five elementwise
// passes) over tensors of up to hundreds of megabytes.

#include "tcr-causal-conv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "tcr-api-internal.h"
#include "tcr-conv-blocked.h"
#include "tcr-kernels.h"
#include "tcr-packed-weights.h"
#include "tcr-sin-lanes.h"
#include "tcr-thread-pool.h"
#include "tcr-vec.h"
#include "tessel/cpu-runtime/tcr-ops.h"

namespace tessel::tcr {
namespace detail {
namespace {

// Gives the form the raw pointer arithmetic below relies on: f32 values laid out densely, so an
// element's offset follows from the shape alone. The returned tensor must stay alive as long as a
// pointer taken from it is in use.
Tensor f32_of(const Tensor& t) { return make_contiguous(t.dtype == DT::F32 ? t : astype(t, DT::F32)); }

// The kernels compute in f32, so a 64-bit input is refused rather than silently narrowed.
void check_float(const Tensor& t, const char* op, const char* what) {
  if (!dt_is_float(t.dtype) || t.dtype == DT::F64)
    fail(std::string("[") + op + "] " + what + " must be a real floating point type of at most 32 bits, got " +
         dt_name(t.dtype) + ".");
}

// A per-channel vector of `channels` values as f32, or nothing.
std::optional<Tensor> channel_vector(const Tensor* v, int64_t channels, const char* op, const char* what) {
  // A null vector stays absent and later becomes a null epilogue pointer, which skips that step.
  // Only the element count is compared, so shapes [C] and [1, 1, C] both pass.
  if (!v) return std::nullopt;
  check_float(*v, op, what);
  if (v->size() != channels)
    fail(std::string("[") + op + "] " + what + " must hold " + std::to_string(channels) + " values, got shape " +
         shape_text(v->shape) + ".");
  return f32_of(*v);
}

// Applied once at the very end, so the sums over taps, the bias and the residual are all
// accumulated in f32 before a narrower type rounds them.
Tensor rounded(Tensor y, DT type) { return type == DT::F32 ? y : astype(y, type); }

// The packed forms a blocked product reads, one per kind of product.
enum PackKind : int { kDirect, kSevenTaps, kTransposedDirect, kTransposedTwice };

// The first frames of each batch of full [N, Lfull, C] (f32) through the epilogue into y [N, rows,
// C] (f32), as the blocked product would have written them.
void first_rows_into(const Tensor& full, const ConvEpilogue& e, Tensor& y) {
  // Keeping only the first frames is what makes a fully padded convolution causal: the frames past
  // `rows` depend on input beyond the end and are dropped.
  const int64_t N = full.shape[0], Lfull = full.shape[1], C = full.shape[2], rows = y.shape[1];
  const float* src = full.ptr<float>();
  float* dst = y.ptr<float>();
  // Each task gets about 16384 values: C = 512 gives 32 rows. The inner max avoids dividing by
  // zero, the outer one keeps the grain at one row or more for very wide rows.
  parallel_for(N * rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, C)), [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t n = u / rows, t = u % rows;
      // The source steps by Lfull frames per batch and the destination by `rows`, so the two
      // offsets agree only in the first batch.
      const float* s = src + (n * Lfull + t) * C;
      float* d = dst + u * C;
      for (int64_t c = 0; c < C; ++c) {
        float v = s[c];
        // Bias goes in before the residual, the same order as in the narrow path. Float addition
        // is not associative, so swapping them could change the last bits.
        if (e.bias) v += e.bias[c];
        if (e.residual) v = e.residual[u * C + c] + v;
        d[c] = v;
      }
      // With a separate snake_out, d keeps the values before activation; without one, the row is
      // activated in place. It runs after the whole row is finished, since it reads the sums with
      // bias and residual included.
      if (e.snake_alpha) snake_row(d, e.snake_out ? e.snake_out + u * C : d, e.snake_alpha, e.snake_inv_beta, C);
    }
  });
}

// Output channels up to which a causal convolution takes dot products row by row: an im2col of
// K x Cin values per frame costs far more than the few sums it feeds (the decoder's last
// convolution has one channel over hundreds of thousands of frames).
constexpr int64_t kNarrowChannels = 4;

// y [N, L, Cout] (f32) = the causal convolution of x [N, L, Cin] with w [Cout, K, Cin], each
// output a sum over the taps in order of one dot product over the input channels, then the
// epilogue.
void narrow_causal_conv1d(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout, int64_t K,
                          int64_t dilation, const ConvEpilogue& e, float* y) {
  // Frames of implied zeros before the start. With K = 3 and dilation = 2 this is 4, so frame t
  // reads frames t - 4, t - 2 and t, never a later one.
  const int64_t left = (K - 1) * dilation;
  // The grain counts multiplications per frame: 1 output channel, 7 taps and 32 input channels
  // make 224, so a task takes 73 frames.
  parallel_for(N * L, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, Cout * K * Cin)), [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t n = u / L, t = u % L;
      float* row = y + u * Cout;
      for (int64_t co = 0; co < Cout; ++co) {
        float acc = 0.0f;
        for (int64_t j = 0; j < K; ++j) {
          const int64_t l = t + j * dilation - left;
          // Taps that fall before the first frame contribute zero. Skipping them also matters for
          // memory: in a later batch a negative l would read the end of the previous batch.
          if (l >= 0) acc += vec::dot(x + (n * L + l) * Cin, w + (co * K + j) * Cin, Cin);
        }
        if (e.bias) acc += e.bias[co];
        if (e.residual) acc = e.residual[u * Cout + co] + acc;
        row[co] = acc;
      }
      if (e.snake_alpha)
        snake_row(row, e.snake_out ? e.snake_out + u * Cout : row, e.snake_alpha, e.snake_inv_beta, Cout);
    }
  });
}

}  // namespace

// Validates, then picks one of three routes by output width: a blocked product on packed weights,
// direct dot products for very few channels, or a general convolution whose extra frames are cut.
// All three share one epilogue for bias, residual and activation, so a change to its order or
// meaning must be made in each.
Tensor causal_conv1d(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor* residual, int dilation,
                     SnakeAfter snake, Tensor* activated) {
  const char* op = "causal_conv1d";
  if (x.ndim() != 3 || w.ndim() != 3 || x.shape[2] != w.shape[2] || w.shape[1] < 1)
    fail("[causal_conv1d] input must be [N, L, C_in] and weight [C_out, K, C_in]; got " + shape_text(x.shape) +
         " and " + shape_text(w.shape) + ".");
  if (dilation <= 0) fail("[causal_conv1d] dilation must be positive.");
  // The negations turn both pointers into booleans, so this fails when exactly one of them is
  // given.
  if (!snake.alpha != !snake.inv_beta) fail("[causal_conv1d] the activation takes both alpha and inverse beta.");
  check_float(x, op, "input");
  check_float(w, op, "weight");
  const int64_t N = x.shape[0], L = x.shape[1], Cin = x.shape[2], Cout = w.shape[0], K = w.shape[1];
  // The result type follows the input, the weight and, if present, the residual; bias, alpha and
  // inverse beta do not widen it.
  DT type = promote(x.dtype, w.dtype);
  std::optional<Tensor> r;
  if (residual) {
    check_float(*residual, op, "residual");
    // No broadcasting here: the epilogue indexes the residual with the same offsets as the output.
    if (residual->shape != Shape{N, L, Cout})
      fail("[causal_conv1d] residual must be " + shape_text({N, L, Cout}) + ", got " + shape_text(residual->shape) + ".");
    type = promote(type, residual->dtype);
    r = f32_of(*residual);
  }
  const std::optional<Tensor> b = channel_vector(bias, Cout, op, "bias");
  const std::optional<Tensor> alpha = channel_vector(snake.alpha, Cout, op, "alpha");
  const std::optional<Tensor> inv_beta = channel_vector(snake.inv_beta, Cout, op, "inverse beta");
  if (activated && !snake.alpha) fail("[causal_conv1d] a separate activated result needs alpha and inverse beta.");
  // The fused route would activate f32 values before rounding. The inner call passes neither
  // activation nor second output, so it cannot recurse again.
  if (activated && type != DT::F32) {
    // The activation reads the rounded rows, as it would after the convolution alone.
    Tensor y = causal_conv1d(x, w, bias, residual, dilation);
    *activated = detail::snake(y, *snake.alpha, *snake.inv_beta);
    return y;
  }
  const Tensor xf = f32_of(x);
  const int64_t left = (K - 1) * dilation;
  // Comes after the checks, so bad arguments still fail on empty input, and both results are set
  // before returning.
  if (N * L * Cout == 0) {
    if (activated) *activated = new_tensor(type, {N, L, Cout});
    return new_tensor(type, {N, L, Cout});
  }
  // Only an f32 result type reaches this line with `activated` set, so this tensor needs no
  // rounding later. It must be allocated before the epilogue takes its pointer.
  if (activated) *activated = new_tensor(DT::F32, {N, L, Cout});
  // Holds borrowed pointers only; the tensors b, r, alpha and inv_beta above own the data and must
  // outlive the product. A null last field means y itself is activated.
  const ConvEpilogue epilogue{b ? b->ptr<float>() : nullptr, r ? r->ptr<float>() : nullptr,
                              alpha ? alpha->ptr<float>() : nullptr, inv_beta ? inv_beta->ptr<float>() : nullptr,
                              activated ? activated->ptr<float>() : nullptr};
  Tensor y = new_tensor(DT::F32, {N, L, Cout});
  if (conv_blocked_fits(Cout)) {
    // Seven taps, the decoder's residual units: F(2, 7) needs 8 products per 2 frames, not 14.
    if (K == 7) {
      // The kind must match the product that reads the buffer, as the two packings come from
      // different functions. The weight is converted to f32 only inside the callback. Dilation is
      // no part of the packing, hence the 0.
      const Scratch packed =
          packed_weight(w, kSevenTaps, 0, [&] { return pack_conv1d_winograd7(f32_of(w).ptr<float>(), Cout, Cin); });
      conv1d_winograd7_packed(xf.ptr<float>(), N, L, Cin, packed.data(), Cout, left, dilation, L, y.ptr<float>(),
                              epilogue);
    } else {
      const Scratch packed =
          packed_weight(w, kDirect, 0, [&] { return pack_conv1d_blocked(f32_of(w).ptr<float>(), Cout, K, Cin); });
      conv1d_blocked_packed(xf.ptr<float>(), N, L, Cin, packed.data(), Cout, K, left, dilation, L, y.ptr<float>(),
                            epilogue);
    }
    return rounded(std::move(y), type);
  }
  const Tensor wf = f32_of(w);
  if (Cout <= kNarrowChannels) {
    narrow_causal_conv1d(xf.ptr<float>(), N, L, Cin, wf.ptr<float>(), Cout, K, dilation, epilogue, y.ptr<float>());
    return rounded(std::move(y), type);
  }
  // Padding by `left` yields L + left frames: with L = 10, K = 3 and dilation = 2 that is 14, of
  // which the first 10 are the causal ones.
  const Tensor full = conv1d(xf, wf, 1, int(left), dilation, 1);
  first_rows_into(full, epilogue, y);
  return rounded(std::move(y), type);
}

// Upsamples by `stride`, giving exactly L * stride frames. The full transposed result has (L - 1)
// * stride + K, so the last K - stride are left out: stride 4, K = 8 and L = 10 make 44 frames, of
// which 40 remain.
Tensor causal_conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor* bias, int stride) {
  const char* op = "causal_conv_transpose1d";
  if (x.ndim() != 3 || w.ndim() != 3 || x.shape[2] != w.shape[2])
    fail("[causal_conv_transpose1d] input must be [N, L, C_in] and weight [C_out, K, C_in]; got " +
         shape_text(x.shape) + " and " + shape_text(w.shape) + ".");
  if (stride <= 0 || w.shape[1] < stride || w.shape[1] % stride != 0)
    fail("[causal_conv_transpose1d] the kernel (" + std::to_string(w.shape[1]) +
         ") must be a positive multiple of the stride (" + std::to_string(stride) + ").");
  check_float(x, op, "input");
  check_float(w, op, "weight");
  const int64_t N = x.shape[0], L = x.shape[1], Cin = x.shape[2], Cout = w.shape[0], K = w.shape[1];
  const DT type = promote(x.dtype, w.dtype);
  const std::optional<Tensor> b = channel_vector(bias, Cout, op, "bias");
  const Tensor xf = f32_of(x);
  if (N * L * Cout == 0) return new_tensor(type, {N, L * stride, Cout});
  // The width tested is stride * Cout because each input frame accounts for that many output
  // values.
  if (conv_blocked_fits(stride * Cout)) {
    Tensor y = new_tensor(DT::F32, {N, L * stride, Cout});
    // Twice the stride, the decoder's upsampling: F(3, 2) needs 4 products per 3 frames, not 6.
    if (K == 2 * stride) {
      // Stride goes along with the kind because this packing depends on it, unlike the plain
      // convolution's.
      const Scratch packed = packed_weight(w, kTransposedTwice, stride, [&] {
        return pack_conv_transpose1d_winograd2(f32_of(w).ptr<float>(), Cout, Cin, stride);
      });
      conv_transpose1d_winograd2_packed(xf.ptr<float>(), N, L, Cin, packed.data(), Cout, stride, L, y.ptr<float>(),
                                        b ? b->ptr<float>() : nullptr);
    } else {
      const Scratch packed = packed_weight(w, kTransposedDirect, stride, [&] {
        return pack_conv_transpose1d_blocked(f32_of(w).ptr<float>(), Cout, K, Cin, stride);
      });
      conv_transpose1d_blocked_packed(xf.ptr<float>(), N, L, Cin, packed.data(), Cout, K, stride, L, y.ptr<float>(),
                                      b ? b->ptr<float>() : nullptr);
    }
    return rounded(std::move(y), type);
  }
  const Tensor wf = f32_of(w);
  Tensor y = new_tensor(DT::F32, {N, L * stride, Cout});
  // Only the bias is filled in, as this operation has no residual or activation.
  first_rows_into(conv_transpose1d(xf, wf, stride, 0, 1, 0, 1), {b ? b->ptr<float>() : nullptr}, y);
  return rounded(std::move(y), type);
}

// Works on any rank of at least 1 by treating the last axis as channels and everything before it
// as rows. The result keeps the type of x, whatever the types of alpha and inverse beta.
Tensor snake(const Tensor& x, const Tensor& alpha, const Tensor& inv_beta) {
  const char* op = "snake";
  check_float(x, op, "input");
  if (x.ndim() < 1) fail("[snake] input must have a channel axis.");
  const int64_t C = x.shape.back();
  // Dereferencing is fine without a test: the address passed is never null, so the helper either
  // returns a value or fails on a wrong count.
  const Tensor a = *channel_vector(&alpha, C, op, "alpha");
  const Tensor ib = *channel_vector(&inv_beta, C, op, "inverse beta");
  const Tensor xf = f32_of(x);
  Tensor y = new_tensor(DT::F32, x.shape);
  // An empty channel axis would divide by zero; zero rows makes the loop do nothing.
  const int64_t rows = C ? x.size() / C : 0;
  const float* src = xf.ptr<float>();
  float* dst = y.ptr<float>();
  const float* av = a.ptr<float>();
  const float* bv = ib.ptr<float>();
  parallel_for(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, C)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) snake_row(src + r * C, dst + r * C, av, bv, C);
  });
  return rounded(std::move(y), x.dtype);
}

}  // namespace detail

using namespace detail;

int fast_causal_conv1d(array* res, array x, array weight, array bias, array residual, array snake_alpha,
                       array snake_inv_beta, int dilation, stream s) {
  const char* op = "causal_conv1d";
  return guarded(op, s, [&] {
    // These optionals own the tensors whose addresses are passed on, so they have to live until
    // the call returns.
    const std::optional<Tensor> b = optional_input(bias, op), r = optional_input(residual, op);
    const std::optional<Tensor> a = optional_input(snake_alpha, op), ib = optional_input(snake_inv_beta, op);
    set_result(res, causal_conv1d(input(x, op), input(weight, op), b ? &*b : nullptr, r ? &*r : nullptr, dilation,
                                  {a ? &*a : nullptr, ib ? &*ib : nullptr}));
  });
}

// Writes two results, so `res` must have room for two arrays: first the convolution with bias and
// residual, then its activated form. Alpha and inverse beta are read as required inputs here,
// while bias and residual stay optional.
int fast_causal_conv1d_and_snake(array* res, array x, array weight, array bias, array residual, array snake_alpha,
                                 array snake_inv_beta, int dilation, stream s) {
  const char* op = "causal_conv1d";
  return guarded(op, s, [&] {
    const std::optional<Tensor> b = optional_input(bias, op), r = optional_input(residual, op);
    const Tensor alpha = input(snake_alpha, op), inv_beta = input(snake_inv_beta, op);
    Tensor activated;
    Tensor y = causal_conv1d(input(x, op), input(weight, op), b ? &*b : nullptr, r ? &*r : nullptr, dilation,
                             {&alpha, &inv_beta}, &activated);
    // Both results are stored only after the whole computation has returned, so a failed check
    // leaves neither half set.
    set_result(&res[0], std::move(y));
    set_result(&res[1], std::move(activated));
  });
}

int fast_causal_conv_transpose1d(array* res, array x, array weight, array bias, int stride, stream s) {
  return guarded("causal_conv_transpose1d", s, [&] {
    const std::optional<Tensor> b = optional_input(bias, "causal_conv_transpose1d");
    set_result(res, causal_conv_transpose1d(input(x, "causal_conv_transpose1d"), input(weight, "causal_conv_transpose1d"),
                                            b ? &*b : nullptr, stride));
  });
}

int fast_snake(array* res, array x, array alpha, array inv_beta, stream s) {
  return guarded("snake", s, [&] {
    set_result(res, snake(input(x, "snake"), input(alpha, "snake"), input(inv_beta, "snake")));
  });
}

}  // namespace tessel::tcr
