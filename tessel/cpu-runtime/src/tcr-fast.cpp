// Fused row operations: RMS norm and rotary position embedding. Both compute in f32 and
// round once to the output type.

#include <cmath>
#include <vector>

#include "tcr-kernels.h"
#include "tcr-simd.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {

Tensor rms_norm(const Tensor& x_in, const Tensor* weight, float eps) {
  if (x_in.ndim() == 0) fail("[rms_norm] Input must have at least 1 dimension but got input with 0 dimensions.");
  int64_t D = x_in.shape.back();
  DT out_type = x_in.dtype;
  std::vector<float> w;
  if (weight) {
    if (weight->ndim() != 1)
      fail("[rms_norm] weight must have 1 dimension but has " + std::to_string(weight->ndim()) + " dimensions.");
    if (weight->shape[0] != D)
      fail("[rms_norm] weight must have the same size as the last dimension of x but has " +
           std::to_string(weight->shape[0]) + " elements.");
    out_type = promote(x_in.dtype, weight->dtype);
    w.resize(D);
    Tensor wc = make_contiguous(*weight);
    convert(wc.dtype, wc.bytes(), 1, DT::F32, w.data(), D);
  }
  if (!dt_is_float(out_type)) fail("[rms_norm] Received unsupported type " + std::string(dt_name(out_type)) + ".");
  Tensor x = make_contiguous(x_in);
  Tensor out = new_tensor(out_type, x.shape);
  int64_t rows = D == 0 ? 0 : x.size() / D;
  parallel_for(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, D)), [&](int64_t r0, int64_t r1) {
    std::vector<float> row(D), sq(D);
    for (int64_t r = r0; r < r1; ++r) {
      convert(x.dtype, x.bytes() + r * D * int64_t(x.itemsize()), 1, DT::F32, row.data(), D);
      for (int64_t i = 0; i < D; ++i) sq[i] = row[i] * row[i];
      float inv = 1.0f / std::sqrt(sum_f32(sq.data(), D) / float(D) + eps);
      if (weight)
        for (int64_t i = 0; i < D; ++i) row[i] = row[i] * inv * w[i];
      else
        for (int64_t i = 0; i < D; ++i) row[i] *= inv;
      convert(DT::F32, row.data(), 1, out_type, out.bytes() + r * D * int64_t(out.itemsize()), D);
    }
  });
  return out;
}

Tensor rope(const Tensor& x_in, int dims, bool traditional, std::optional<float> base, float scale, int offset,
            const Tensor* freqs) {
  if (x_in.ndim() < 2)
    fail("[rope] Input must have at least 2 dimensions but got input with " + std::to_string(x_in.ndim()) +
         " dimensions.");
  int64_t D = x_in.shape.back(), L = x_in.shape[x_in.ndim() - 2];
  if (dims <= 0 || dims > D || dims % 2 != 0)
    fail("[rope] dims must be a positive even number no larger than the last dimension, got " + std::to_string(dims) +
         " for last dimension " + std::to_string(D) + ".");
  if (!dt_is_float(x_in.dtype)) fail("[rope] Input must be a floating type but got " + std::string(dt_name(x_in.dtype)) + ".");
  int64_t half = dims / 2;
  std::vector<float> inv_freq(half);
  if (freqs) {
    if (freqs->ndim() != 1 || freqs->shape[0] != half)
      fail("[rope] freqs must be one dimensional with size " + std::to_string(half) + " but got shape " +
           shape_text(freqs->shape) + ".");
    Tensor fc = make_contiguous(*freqs);
    convert(fc.dtype, fc.bytes(), 1, DT::F32, inv_freq.data(), half);
    for (auto& f : inv_freq) f = 1.0f / f;
  } else {
    if (!base) fail("[rope] either base or freqs must be given.");
    for (int64_t i = 0; i < half; ++i) inv_freq[i] = std::pow(*base, -float(2 * i) / float(dims));
  }
  std::vector<float> cos_t(L * half), sin_t(L * half);
  for (int64_t l = 0; l < L; ++l)
    for (int64_t i = 0; i < half; ++i) {
      float theta = scale * float(offset + l) * inv_freq[i];
      cos_t[l * half + i] = std::cos(theta);
      sin_t[l * half + i] = std::sin(theta);
    }
  Tensor x = make_contiguous(x_in);
  Tensor out = new_tensor(x.dtype, x.shape);
  int64_t rows = D == 0 ? 0 : x.size() / D;
  parallel_for(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, D)), [&](int64_t r0, int64_t r1) {
    std::vector<float> in(D), res(D);
    for (int64_t r = r0; r < r1; ++r) {
      int64_t l = r % L;
      const float* c = cos_t.data() + l * half;
      const float* s = sin_t.data() + l * half;
      convert(x.dtype, x.bytes() + r * D * int64_t(x.itemsize()), 1, DT::F32, in.data(), D);
      res = in;
      if (traditional) {
        for (int64_t i = 0; i < half; ++i) {
          float a = in[2 * i], b = in[2 * i + 1];
          res[2 * i] = a * c[i] - b * s[i];
          res[2 * i + 1] = a * s[i] + b * c[i];
        }
      } else {
        for (int64_t i = 0; i < half; ++i) {
          float a = in[i], b = in[i + half];
          res[i] = a * c[i] - b * s[i];
          res[i + half] = a * s[i] + b * c[i];
        }
      }
      convert(DT::F32, res.data(), 1, out.dtype, out.bytes() + r * D * int64_t(out.itemsize()), D);
    }
  });
  return out;
}

}  // namespace tessel::tcr::detail
