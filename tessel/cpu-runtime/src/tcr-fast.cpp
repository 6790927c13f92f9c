// Fused row operations: RMS norm and rotary position embedding. Both compute in f32 and
// round once to the output type.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tcr-norm-rows.h"
#include "tcr-kernels.h"
#include "tcr-simd.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {

namespace {

// The output type of a norm of x by weight (null: none), after the checks every norm requires.
DT norm_type(const char* op, const Tensor& x, const Tensor* weight) {
  int64_t D = x.shape.back();
  DT out_type = x.dtype;
  if (weight) {
    if (weight->ndim() != 1)
      fail(std::string("[") + op + "] weight must have 1 dimension but has " + std::to_string(weight->ndim()) +
           " dimensions.");
    if (weight->shape[0] != D)
      fail(std::string("[") + op + "] weight must have the same size as the last dimension of x but has " +
           std::to_string(weight->shape[0]) + " elements.");
    out_type = promote(x.dtype, weight->dtype);
  }
  if (!dt_is_float(out_type))
    fail(std::string("[") + op + "] Received unsupported type " + std::string(dt_name(out_type)) + ".");
  return out_type;
}

// norm_type, with the weight widened into w_buf.
DT norm_setup(const char* op, const Tensor& x, const Tensor* weight, std::vector<float>& w_buf) {
  const DT out_type = norm_type(op, x, weight);
  if (weight) {
    const int64_t D = x.shape.back();
    w_buf.resize(size_t(D));
    Tensor wc = make_contiguous(*weight);
    convert(wc.dtype, wc.bytes(), 1, DT::F32, w_buf.data(), D);
  }
  return out_type;
}

// One row of D entries of type t at src, normed (and scaled by w unless null) into row in f32.
// sq is scratch of D entries.
void norm_row(DT t, const void* src, const float* w, float eps, int64_t D, float* row, float* sq) {
  if (norm_rows_supported({t})) return norm_row_f32(t, src, w, eps, D, row);
  convert(t, src, 1, DT::F32, row, D);
  for (int64_t i = 0; i < D; ++i) sq[i] = row[i] * row[i];
  float inv = 1.0f / std::sqrt(sum_f32(sq, D) / float(D) + eps);
  if (w)
    for (int64_t i = 0; i < D; ++i) row[i] = row[i] * inv * w[i];
  else
    for (int64_t i = 0; i < D; ++i) row[i] *= inv;
}

}  // namespace

Tensor rms_norm(const Tensor& x_in, const Tensor* weight, float eps) {
  if (x_in.ndim() == 0) fail("[rms_norm] Input must have at least 1 dimension but got input with 0 dimensions.");
  int64_t D = x_in.shape.back();
  const DT out_type = norm_type("rms_norm", x_in, weight);
  Tensor x = make_contiguous(x_in);
  Tensor out = new_tensor(out_type, x.shape);
  int64_t rows = D == 0 ? 0 : x.size() / D;
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, D));
  if (norm_rows_supported({x.dtype, weight ? weight->dtype : out_type, out_type})) {
    const Tensor wc = weight ? make_contiguous(*weight) : Tensor{};
    const void* w = weight ? static_cast<const void*>(wc.bytes()) : nullptr;
    parallel_for(rows, grain, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r)
        norm_row_to(x.dtype, x.bytes() + r * D * int64_t(x.itemsize()), wc.dtype, w, eps, D, out_type,
                    out.bytes() + r * D * int64_t(out.itemsize()));
    });
    return out;
  }
  // Buffers reused across calls: a decode step norms a few short rows over a hundred times.
  thread_local std::vector<float> w_buf;
  norm_setup("rms_norm", x_in, weight, w_buf);
  const float* w = weight ? w_buf.data() : nullptr;
  parallel_for(rows, grain, [&](int64_t r0, int64_t r1) {
    thread_local std::vector<float> row_buf, sq_buf;
    row_buf.resize(size_t(D));
    sq_buf.resize(size_t(D));
    for (int64_t r = r0; r < r1; ++r) {
      norm_row(x.dtype, x.bytes() + r * D * int64_t(x.itemsize()), w, eps, D, row_buf.data(), sq_buf.data());
      convert(DT::F32, row_buf.data(), 1, out_type, out.bytes() + r * D * int64_t(out.itemsize()), D);
    }
  });
  return out;
}

std::pair<Tensor, Tensor> add_rms_norm(const Tensor& a_in, const Tensor& b_in, const Tensor* weight, float eps) {
  if (!dt_is_half_or_single(a_in.dtype) || !dt_is_half_or_single(b_in.dtype))
    fail(std::string("[add_rms_norm] a and b must be float16, bfloat16 or float32, got ") + dt_name(a_in.dtype) +
         " and " + dt_name(b_in.dtype) + ".");
  if (a_in.shape != b_in.shape)
    fail("[add_rms_norm] a " + shape_text(a_in.shape) + " and b " + shape_text(b_in.shape) + " must have one shape.");
  if (a_in.ndim() == 0) fail("[add_rms_norm] Inputs must have at least 1 dimension but got 0 dimensions.");
  const int64_t D = a_in.shape.back();
  Tensor sum = new_tensor(promote(a_in.dtype, b_in.dtype), a_in.shape);
  const DT out_type = norm_type("add_rms_norm", sum, weight);
  Tensor a = make_contiguous(a_in), b = make_contiguous(b_in);
  Tensor out = new_tensor(out_type, sum.shape);
  const int64_t rows = D == 0 ? 0 : sum.size() / D;
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, D));
  const AddNormRowTypes types{a.dtype, b.dtype, sum.dtype, weight ? weight->dtype : out_type, out_type};
  if (norm_rows_supported({types.a, types.b, types.sum, types.weight, types.out})) {
    const Tensor wc = weight ? make_contiguous(*weight) : Tensor{};
    const void* w = weight ? static_cast<const void*>(wc.bytes()) : nullptr;
    parallel_for(rows, grain, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r)
        add_rms_norm_row(types, a.bytes() + r * D * int64_t(a.itemsize()), b.bytes() + r * D * int64_t(b.itemsize()),
                         w, eps, D, sum.bytes() + r * D * int64_t(sum.itemsize()),
                         out.bytes() + r * D * int64_t(out.itemsize()));
    });
    return {std::move(sum), std::move(out)};
  }
  thread_local std::vector<float> w_buf;
  norm_setup("add_rms_norm", sum, weight, w_buf);
  const float* w = weight ? w_buf.data() : nullptr;
  parallel_for(rows, grain, [&](int64_t r0, int64_t r1) {
    thread_local std::vector<float> ra, rb, row, sq;
    ra.resize(size_t(D));
    rb.resize(size_t(D));
    row.resize(size_t(D));
    sq.resize(size_t(D));
    for (int64_t r = r0; r < r1; ++r) {
      convert(a.dtype, a.bytes() + r * D * int64_t(a.itemsize()), 1, DT::F32, ra.data(), D);
      convert(b.dtype, b.bytes() + r * D * int64_t(b.itemsize()), 1, DT::F32, rb.data(), D);
      for (int64_t i = 0; i < D; ++i) ra[i] = ra[i] + rb[i];
      char* sum_row = sum.bytes() + r * D * int64_t(sum.itemsize());
      convert(DT::F32, ra.data(), 1, sum.dtype, sum_row, D);
      // The norm reads the sum as stored, like a norm of the added array would.
      norm_row(sum.dtype, sum_row, w, eps, D, row.data(), sq.data());
      convert(DT::F32, row.data(), 1, out_type, out.bytes() + r * D * int64_t(out.itemsize()), D);
    }
  });
  return {std::move(sum), std::move(out)};
}

// The rotation angles' cosines and sines of a rope call on this thread: the queries and keys of
// every layer of a decode step rotate at the same positions with the same frequencies.
struct RopeTables {
  bool from_freqs = false;
  float base = 0.0f, scale = 0.0f;
  int64_t dims = 0, offset = 0, length = 0;
  std::vector<float> freqs;     // the freqs input, when the frequencies came from one
  std::vector<float> inv_freq;  // per rotated pair
  std::vector<float> cos_t, sin_t;  // length x half
  uint64_t used = 0;                // when a call last took these tables
};

namespace {

// Tables per set of frequencies kept on a thread: a model whose layers rotate with two sets (the
// sliding and the global layers of Gemma) alternates between them within every step, and one
// set of tables recomputed its angles, and its frequencies' powers, at nearly every call.
constexpr int kRopeTableSets = 4;

// The tables of a rope call over L positions from offset, after the checks rope needs: the
// thread's tables of the call's frequencies (taking over the least recently used when none
// match), recomputed only when something they depend on changed.
const RopeTables& rope_tables(const char* op, int64_t D, int64_t L, int dims, std::optional<float> base,
                              float scale, int offset, const Tensor* freqs) {
  if (dims <= 0 || dims > D || dims % 2 != 0)
    fail(std::string("[") + op + "] dims must be a positive even number no larger than the last dimension, got " +
         std::to_string(dims) + " for last dimension " + std::to_string(D) + ".");
  int64_t half = dims / 2;
  thread_local RopeTables sets[kRopeTableSets];
  thread_local uint64_t calls = 0;
  std::vector<float> given;
  if (freqs) {
    if (freqs->ndim() != 1 || freqs->shape[0] != half)
      fail(std::string("[") + op + "] freqs must be one dimensional with size " + std::to_string(half) +
           " but got shape " + shape_text(freqs->shape) + ".");
    Tensor fc = make_contiguous(*freqs);
    given.resize(size_t(half));
    convert(fc.dtype, fc.bytes(), 1, DT::F32, given.data(), half);
  } else if (!base) {
    fail(std::string("[") + op + "] either base or freqs must be given.");
  }
  auto same_freqs = [&](const RopeTables& t) {
    return freqs ? t.from_freqs && t.freqs == given
                 : !t.from_freqs && t.base == *base && t.dims == dims && !t.inv_freq.empty();
  };
  RopeTables* found = nullptr;
  for (RopeTables& c : sets)
    if (same_freqs(c)) found = &c;
  RopeTables& t = found ? *found : *std::min_element(std::begin(sets), std::end(sets), [](const auto& a, const auto& b) {
    return a.used < b.used;
  });
  t.used = ++calls;
  if (!found) {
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
  return t;
}

// in (D entries, f32) rotated at position l of the tables into res; entries past the rotated
// dims are copied.
void rope_row(const RopeTables& t, int64_t l, bool traditional, const float* in, float* res, int64_t D) {
  const int64_t half = int64_t(t.inv_freq.size());
  const float* c = t.cos_t.data() + l * half;
  const float* s = t.sin_t.data() + l * half;
  std::copy(in, in + D, res);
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
}

// Per-thread rows of one norm and rotation.
struct NormRopeScratch {
  std::vector<float> row, sq, res;
  std::vector<uint64_t> narrow;  // one row in the output type

  void fit(int64_t D) {
    row.resize(size_t(D));
    sq.resize(size_t(D));
    res.resize(size_t(D));
    narrow.resize(size_t(D));
  }
};

// One row of D entries of type in_type at src normed (by w unless null), rounded to out_type as
// rope reads it, rotated at position l of the tables and stored in out_type at dst.
void norm_rope_row(DT in_type, const void* src, const float* w, float eps, int64_t D, const RopeTables& t, int64_t l,
                   bool traditional, DT out_type, void* dst, NormRopeScratch& s) {
  norm_row(in_type, src, w, eps, D, s.row.data(), s.sq.data());
  convert(DT::F32, s.row.data(), 1, out_type, s.narrow.data(), D);
  convert(out_type, s.narrow.data(), 1, DT::F32, s.row.data(), D);
  rope_row(t, l, traditional, s.row.data(), s.res.data(), D);
  convert(DT::F32, s.res.data(), 1, out_type, dst, D);
}

}  // namespace

Tensor rope(const Tensor& x_in, int dims, bool traditional, std::optional<float> base, float scale, int offset,
            const Tensor* freqs) {
  if (x_in.ndim() < 2)
    fail("[rope] Input must have at least 2 dimensions but got input with " + std::to_string(x_in.ndim()) +
         " dimensions.");
  int64_t D = x_in.shape.back(), L = x_in.shape[x_in.ndim() - 2];
  if (!dt_is_float(x_in.dtype)) fail("[rope] Input must be a floating type but got " + std::string(dt_name(x_in.dtype)) + ".");
  const RopeTables& t = rope_tables("rope", D, L, dims, base, scale, offset, freqs);
  Tensor x = make_contiguous(x_in);
  Tensor out = new_tensor(x.dtype, x.shape);
  int64_t rows = D == 0 ? 0 : x.size() / D;
  parallel_for(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, D)), [&](int64_t r0, int64_t r1) {
    thread_local std::vector<float> in, res;
    in.resize(size_t(D));
    res.resize(size_t(D));
    for (int64_t r = r0; r < r1; ++r) {
      convert(x.dtype, x.bytes() + r * D * int64_t(x.itemsize()), 1, DT::F32, in.data(), D);
      rope_row(t, r % L, traditional, in.data(), res.data(), D);
      convert(DT::F32, res.data(), 1, out.dtype, out.bytes() + r * D * int64_t(out.itemsize()), D);
    }
  });
  return out;
}

Tensor rms_norm_rope(const Tensor& x_in, const Tensor* weight, float eps, int dims, bool traditional,
                     std::optional<float> base, float scale, int offset, const Tensor* freqs) {
  if (x_in.ndim() < 3)
    fail("[rms_norm_rope] Input must have at least 3 dimensions but got input with " + std::to_string(x_in.ndim()) +
         " dimensions.");
  const size_t nd = x_in.ndim();
  const int64_t D = x_in.shape[nd - 1], H = x_in.shape[nd - 2], L = x_in.shape[nd - 3];
  thread_local std::vector<float> w_buf;
  const DT out_type = norm_setup("rms_norm_rope", x_in, weight, w_buf);
  const float* w = weight ? w_buf.data() : nullptr;
  const RopeTables& t = rope_tables("rms_norm_rope", D, L, dims, base, scale, offset, freqs);
  Tensor x = make_contiguous(x_in);
  Shape out_shape = x.shape;
  std::swap(out_shape[nd - 3], out_shape[nd - 2]);
  Tensor out = new_tensor(out_type, out_shape);
  const int64_t rows = D == 0 ? 0 : x.size() / D;
  // The heads of a decode step or a verify pass stay on one thread: waking another costs more
  // than normalising and rotating them (a verify pass's forty query heads took three times as
  // long on two threads as on one).
  parallel_for(rows, std::max<int64_t>(1, 65536 / std::max<int64_t>(1, D)), [&](int64_t r0, int64_t r1) {
    thread_local NormRopeScratch scratch;
    scratch.fit(D);
    for (int64_t r = r0; r < r1; ++r) {
      // Input row r is (outer, l, h); it lands at (outer, h, l).
      const int64_t h = r % H, l = (r / H) % L, outer = r / (H * L);
      const int64_t dst = (outer * H + h) * L + l;
      norm_rope_row(x.dtype, x.bytes() + r * D * int64_t(x.itemsize()), w, eps, D, t, l, traditional, out_type,
                    out.bytes() + dst * D * int64_t(out.itemsize()), scratch);
    }
  });
  return out;
}

QkvHeadsPlan::QkvHeadsPlan(const Shape& x_shape, DT x_type, int64_t q_heads, int64_t kv_heads, int64_t head_dim,
                           const Tensor* q_weight, const Tensor* k_weight, float eps, int dims, bool traditional,
                           std::optional<float> base, float scale, int offset, const Tensor* freqs)
    : q_heads_(q_heads), kv_heads_(kv_heads), D_(head_dim), eps_(eps), traditional_(traditional), x_type_(x_type) {
  if (x_shape.size() < 2)
    fail("[qkv_heads] Input must have at least 2 dimensions but got input with " + std::to_string(x_shape.size()) +
         " dimensions.");
  if (q_heads <= 0 || kv_heads <= 0 || head_dim <= 0 || x_shape.back() != (q_heads + 2 * kv_heads) * head_dim)
    fail("[qkv_heads] the last axis of " + shape_text(x_shape) + " does not hold " + std::to_string(q_heads) +
         " query heads and " + std::to_string(kv_heads) + " key and value heads of " + std::to_string(head_dim) + ".");
  const int64_t D = head_dim;
  H_ = q_heads + 2 * kv_heads;
  L_ = x_shape[x_shape.size() - 2];
  // x as its heads, [..., L, H, D]: what the norm setup checks the weights against.
  Tensor heads;
  heads.dtype = x_type;
  heads.shape = x_shape;
  heads.shape.back() = H_;
  heads.shape.push_back(D);
  thread_local std::vector<float> wq_buf, wk_buf;
  q_type_ = norm_setup("qkv_heads", heads, q_weight, wq_buf);
  k_type_ = norm_setup("qkv_heads", heads, k_weight, wk_buf);
  wq_ = q_weight ? wq_buf.data() : nullptr;
  wk_ = k_weight ? wk_buf.data() : nullptr;
  tables_ = &rope_tables("qkv_heads", D, L_, dims, base, scale, offset, freqs);
  int64_t size = 1;
  for (int64_t d : heads.shape) size *= d;
  outer_ = L_ == 0 ? 0 : size / (L_ * H_ * D);
  auto heads_first = [&](DT type, int64_t n) {
    Shape shape(heads.shape.begin(), heads.shape.end() - 3);
    for (int64_t d : {n, L_, D}) shape.push_back(d);
    return new_tensor(type, shape);
  };
  out_ = {heads_first(q_type_, q_heads), heads_first(k_type_, kv_heads), heads_first(x_type, kv_heads)};
}

char* QkvHeadsPlan::row_at(int part, int64_t o, int64_t h, int64_t l) const {
  const Tensor& t = out_[size_t(part)];
  const size_t nd = t.shape.size();
  // Leading axes of a fresh output are contiguous, so o counts whole [heads, L, D] blocks.
  const int64_t outer_stride = nd >= 4 ? t.strides[nd - 4] : 0;
  return t.bytes() + (o * outer_stride + h * t.strides[nd - 3] + l * t.strides[nd - 2]) * int64_t(t.itemsize());
}

bool QkvHeadsPlan::write_kv_into(const Tensor& k_rows, const Tensor& v_rows) {
  const Tensor& k = out_[1];
  auto fits = [&](const Tensor& rows, DT type) {
    return rows.dtype == type && rows.shape == k.shape && rows.ndim() == 4 && rows.strides[3] == 1;
  };
  if (!fits(k_rows, k_type_) || !fits(v_rows, x_type_)) return false;
  out_[1] = k_rows;
  out_[2] = v_rows;
  return true;
}

void QkvHeadsPlan::write_row(int64_t r, const void* src) const {
  thread_local NormRopeScratch scratch;
  const int64_t D = D_;
  scratch.fit(D);
  // Input row r is head h of position l; it lands at (o, head within its part, l).
  const int64_t h = r % H_, l = (r / H_) % L_, o = r / (H_ * L_);
  if (h < q_heads_) {
    norm_rope_row(x_type_, src, wq_, eps_, D, *tables_, l, traditional_, q_type_, row_at(0, o, h, l), scratch);
  } else if (h < q_heads_ + kv_heads_) {
    norm_rope_row(x_type_, src, wk_, eps_, D, *tables_, l, traditional_, k_type_, row_at(1, o, h - q_heads_, l),
                  scratch);
  } else {
    std::memcpy(row_at(2, o, h - q_heads_ - kv_heads_, l), src, size_t(D) * dt_size(x_type_));
  }
}

std::array<Tensor, 3> qkv_heads(const Tensor& x_in, int64_t q_heads, int64_t kv_heads, int64_t head_dim,
                                const Tensor* q_weight, const Tensor* k_weight, float eps, int dims, bool traditional,
                                std::optional<float> base, float scale, int offset, const Tensor* freqs,
                                const KvRows* into) {
  QkvHeadsPlan plan(x_in.shape, x_in.dtype, q_heads, kv_heads, head_dim, q_weight, k_weight, eps, dims, traditional,
                    base, scale, offset, freqs);
  const bool direct = into && plan.write_kv_into(into->k, into->v);
  Tensor x = make_contiguous(x_in);
  const size_t x_row_bytes = size_t(head_dim) * x.itemsize();
  parallel_for(plan.rows(), std::max<int64_t>(1, 8192 / head_dim), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) plan.write_row(r, x.bytes() + r * int64_t(x_row_bytes));
  });
  return into && !direct ? kv_written_into(plan.take(), *into) : plan.take();
}

std::array<Tensor, 3> kv_written_into(std::array<Tensor, 3> heads, const KvRows& into) {
  copy_into(heads[1], into.k);
  copy_into(heads[2], into.v);
  return {std::move(heads[0]), into.k, into.v};
}

}  // namespace tessel::tcr::detail
