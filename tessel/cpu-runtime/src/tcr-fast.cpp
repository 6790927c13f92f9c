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
  if (weight) {
    if (weight->ndim() != 1)
      fail("[rms_norm] weight must have 1 dimension but has " + std::to_string(weight->ndim()) + " dimensions.");
    if (weight->shape[0] != D)
      fail("[rms_norm] weight must have the same size as the last dimension of x but has " +
           std::to_string(weight->shape[0]) + " elements.");
    out_type = promote(x_in.dtype, weight->dtype);
  }
  if (!dt_is_float(out_type)) fail("[rms_norm] Received unsupported type " + std::string(dt_name(out_type)) + ".");
  // Buffers reused across calls: a decode step norms a few short rows over a hundred times.
  thread_local std::vector<float> w_buf;
  float* w = nullptr;
  if (weight) {
    w_buf.resize(size_t(D));
    w = w_buf.data();
    Tensor wc = make_contiguous(*weight);
    convert(wc.dtype, wc.bytes(), 1, DT::F32, w, D);
  }
  Tensor x = make_contiguous(x_in);
  Tensor out = new_tensor(out_type, x.shape);
  int64_t rows = D == 0 ? 0 : x.size() / D;
  parallel_for(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, D)), [&](int64_t r0, int64_t r1) {
    thread_local std::vector<float> row_buf, sq_buf;
    row_buf.resize(size_t(D));
    sq_buf.resize(size_t(D));
    float* row = row_buf.data();
    float* sq = sq_buf.data();
    for (int64_t r = r0; r < r1; ++r) {
      convert(x.dtype, x.bytes() + r * D * int64_t(x.itemsize()), 1, DT::F32, row, D);
      for (int64_t i = 0; i < D; ++i) sq[i] = row[i] * row[i];
      float inv = 1.0f / std::sqrt(sum_f32(sq, D) / float(D) + eps);
      if (weight)
        for (int64_t i = 0; i < D; ++i) row[i] = row[i] * inv * w[i];
      else
        for (int64_t i = 0; i < D; ++i) row[i] *= inv;
      convert(DT::F32, row, 1, out_type, out.bytes() + r * D * int64_t(out.itemsize()), D);
    }
  });
  return out;
}

namespace {

// The rotation angles' cosines and sines of the last rope call on this thread: the queries and
// keys of every layer of a decode step rotate at the same positions with the same frequencies.
struct RopeTables {
  bool from_freqs = false;
  float base = 0.0f, scale = 0.0f;
  int64_t dims = 0, offset = 0, length = 0;
  std::vector<float> freqs;     // the freqs input, when the frequencies came from one
  std::vector<float> inv_freq;  // per rotated pair
  std::vector<float> cos_t, sin_t;  // length x half
};

}  // namespace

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
  thread_local RopeTables t;
  std::vector<float> given;
  if (freqs) {
    if (freqs->ndim() != 1 || freqs->shape[0] != half)
      fail("[rope] freqs must be one dimensional with size " + std::to_string(half) + " but got shape " +
           shape_text(freqs->shape) + ".");
    Tensor fc = make_contiguous(*freqs);
    given.resize(size_t(half));
    convert(fc.dtype, fc.bytes(), 1, DT::F32, given.data(), half);
  } else if (!base) {
    fail("[rope] either base or freqs must be given.");
  }
  const bool same_freqs = freqs ? t.from_freqs && t.freqs == given
                                : !t.from_freqs && t.base == *base && t.dims == dims && !t.inv_freq.empty();
  if (!same_freqs) {
    t.inv_freq.resize(size_t(half));
    if (freqs) {
      for (int64_t i = 0; i < half; ++i) t.inv_freq[i] = 1.0f / given[i];
      t.freqs = std::move(given);
    } else {
      for (int64_t i = 0; i < half; ++i) t.inv_freq[i] = std::pow(*base, -float(2 * i) / float(dims));
      t.base = *base;
      t.dims = dims;
    }
    t.from_freqs = freqs != nullptr;
    t.length = 0;  // the angles follow the frequencies
  }
  if (t.length != L || t.offset != offset || t.scale != scale || int64_t(t.inv_freq.size()) != half) {
    t.cos_t.resize(size_t(L * half));
    t.sin_t.resize(size_t(L * half));
    for (int64_t l = 0; l < L; ++l)
      for (int64_t i = 0; i < half; ++i) {
        float theta = scale * float(offset + l) * t.inv_freq[i];
        t.cos_t[l * half + i] = std::cos(theta);
        t.sin_t[l * half + i] = std::sin(theta);
      }
    t.length = L;
    t.offset = offset;
    t.scale = scale;
  }
  const std::vector<float>& cos_t = t.cos_t;
  const std::vector<float>& sin_t = t.sin_t;
  Tensor x = make_contiguous(x_in);
  Tensor out = new_tensor(x.dtype, x.shape);
  int64_t rows = D == 0 ? 0 : x.size() / D;
  parallel_for(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, D)), [&](int64_t r0, int64_t r1) {
    thread_local std::vector<float> in, res;
    in.resize(size_t(D));
    res.resize(size_t(D));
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
