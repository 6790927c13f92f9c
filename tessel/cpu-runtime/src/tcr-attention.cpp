// Fused scaled-dot-product attention with grouped-query heads. One task covers one KV head,
// the query heads that share it, a block of query rows and (for long decode) one split of the
// keys, so each K and V row is read once for the whole group. Softmax is computed online
// (running max and sum, f32), and splits are merged at the end.

#include <algorithm>
#include <cmath>
#include <vector>

#include "tcr-kernels.h"
#include "tcr-simd.h"
#include "tcr-thread-pool.h"
#include "tcr-vec.h"

namespace tessel::tcr::detail {
namespace {

constexpr int64_t kKeyBlock = 64;

struct Problem {
  int64_t B, Hq, Hkv, G, Lq, S, D, Dv;
  const float* q;  // [B, Hq, Lq, D] contiguous, already scaled
  Tensor k, v;     // last axis contiguous
  MaskMode mode;
  const Tensor* mask;  // broadcast to [B, Hq, Lq, S]
};

// Partial result of one task: per row the running max, the sum of weights and the weighted
// sum of values.
struct Partial {
  std::vector<float> m, l, acc;
};

// acc[r] += sum_j w[r][j] * V[j0 + j] for R rows: each V chunk is loaded once for all rows and
// the accumulators stay in registers across the keys.
template <int R, class VT>
void pv_rows(const float* const* w, const char* vbase, int64_t vstride, int64_t j0, int64_t nj, int64_t Dv,
             float* const* acc) {
  int64_t d = 0;
  for (; d + vec::kLanes <= Dv; d += vec::kLanes) {
    vec::V a[R];
    for (int r = 0; r < R; ++r) a[r] = vec::load(acc[r] + d);
    for (int64_t j = 0; j < nj; ++j) {
      vec::V v = vec::load(reinterpret_cast<const VT*>(vbase + (j0 + j) * vstride) + d);
      for (int r = 0; r < R; ++r) a[r] = vec::fma(vec::set1(w[r][j]), v, a[r]);
    }
    for (int r = 0; r < R; ++r) vec::store(acc[r] + d, a[r]);
  }
  for (; d < Dv; ++d)
    for (int64_t j = 0; j < nj; ++j) {
      float v = vec::scalar(reinterpret_cast<const VT*>(vbase + (j0 + j) * vstride) + d);
      for (int r = 0; r < R; ++r) acc[r][d] += w[r][j] * v;
    }
}

constexpr int kRowGroup = 8;

template <class VT>
void pv_any(int rows, const float* const* w, const char* vb, int64_t vs, int64_t j0, int64_t nj, int64_t Dv,
            float* const* acc) {
  switch (rows) {
    case 1: return pv_rows<1, VT>(w, vb, vs, j0, nj, Dv, acc);
    case 2: return pv_rows<2, VT>(w, vb, vs, j0, nj, Dv, acc);
    case 3: return pv_rows<3, VT>(w, vb, vs, j0, nj, Dv, acc);
    case 4: return pv_rows<4, VT>(w, vb, vs, j0, nj, Dv, acc);
    case 5: return pv_rows<5, VT>(w, vb, vs, j0, nj, Dv, acc);
    case 6: return pv_rows<6, VT>(w, vb, vs, j0, nj, Dv, acc);
    case 7: return pv_rows<7, VT>(w, vb, vs, j0, nj, Dv, acc);
    default: return pv_rows<8, VT>(w, vb, vs, j0, nj, Dv, acc);
  }
}

template <class KT, class VT>
void run_task(const Problem& p, int64_t b, int64_t hk, int64_t q0, int64_t q1, int64_t s0, int64_t s1, Partial& out) {
  int64_t nq = q1 - q0, rows = p.G * nq;
  out.m.assign(rows, -INFINITY);
  out.l.assign(rows, 0.0f);
  out.acc.assign(rows * p.Dv, 0.0f);
  const char* kbase = p.k.bytes() + (b * p.k.strides[0] + hk * p.k.strides[1]) * int64_t(p.k.itemsize());
  const char* vbase = p.v.bytes() + (b * p.v.strides[0] + hk * p.v.strides[1]) * int64_t(p.v.itemsize());
  int64_t ks = p.k.strides[2] * int64_t(p.k.itemsize()), vs = p.v.strides[2] * int64_t(p.v.itemsize());
  std::vector<float> scores(rows * kKeyBlock);
  std::vector<float> mask_row(kKeyBlock);
  // Row r is query head hk * G + r / nq at query position q0 + r % nq.
  std::vector<const float*> qrow(rows);
  std::vector<float*> srow(rows), arow(rows);
  for (int64_t r = 0; r < rows; ++r) {
    int64_t g = r / nq, qi = r % nq;
    qrow[r] = p.q + (((b * p.Hq) + hk * p.G + g) * p.Lq + q0 + qi) * p.D;
    srow[r] = scores.data() + r * kKeyBlock;
    arow[r] = out.acc.data() + r * p.Dv;
  }
  // Causal: query i (of Lq) sees keys up to i + S - Lq.
  int64_t causal_shift = p.S - p.Lq;
  int64_t s_limit = s1;
  if (p.mode == MaskMode::Causal) s_limit = std::min(s1, q1 - 1 + causal_shift + 1);
  for (int64_t j0 = s0; j0 < s_limit; j0 += kKeyBlock) {
    int64_t nj = std::min(kKeyBlock, s_limit - j0);
    for (int64_t r0 = 0; r0 < rows; r0 += kRowGroup) {
      int n = int(std::min<int64_t>(kRowGroup, rows - r0));
      vec::multi_dot<KT>(n, qrow.data() + r0, kbase, ks, j0, nj, p.D, srow.data() + r0);
    }
    for (int64_t r = 0; r < rows; ++r) {
      int64_t g = r / nq, qi = r % nq;
      float* sc = srow[r];
      if (p.mode == MaskMode::Causal) {
        int64_t last = q0 + qi + causal_shift;
        for (int64_t j = 0; j < nj; ++j)
          if (j0 + j > last) sc[j] = -INFINITY;
      } else if (p.mode == MaskMode::Array) {
        const Tensor& mk = *p.mask;
        int64_t off = mk.offset + b * mk.strides[0] + (hk * p.G + g) * mk.strides[1] + (q0 + qi) * mk.strides[2] +
                      j0 * mk.strides[3];
        const char* mp = static_cast<const char*>(mk.buf->data()) + off * int64_t(mk.itemsize());
        convert(mk.dtype, mp, mk.strides[3], DT::F32, mask_row.data(), nj);
        if (mk.dtype == DT::Bool)
          for (int64_t j = 0; j < nj; ++j) sc[j] = mask_row[j] != 0.0f ? sc[j] : -INFINITY;
        else
          for (int64_t j = 0; j < nj; ++j) sc[j] += mask_row[j];
      }
      float bm = max_f32(sc, nj);
      float m_new = std::max(out.m[r], bm);
      if (m_new == -INFINITY) {
        for (int64_t j = 0; j < nj; ++j) sc[j] = 0.0f;
        continue;
      }
      float corr = fast_exp(out.m[r] - m_new);
      out.l[r] = out.l[r] * corr + vec::exp_shifted_sum(sc, nj, m_new);
      out.m[r] = m_new;
      if (corr != 1.0f) vec::scale(arow[r], corr, p.Dv);
    }
    for (int64_t r0 = 0; r0 < rows; r0 += kRowGroup) {
      int n = int(std::min<int64_t>(kRowGroup, rows - r0));
      pv_any<VT>(n, const_cast<const float* const*>(srow.data() + r0), vbase, vs, j0, nj, p.Dv, arow.data() + r0);
    }
  }
}

template <class F>
void with_kv_storage(DT t, F&& f) {
  switch (t) {
    case DT::F32: f(float{}); return;
    case DT::BF16: f(bf16_t{}); return;
    case DT::F16: f(f16_t{}); return;
    default: fail(std::string("[scaled_dot_product_attention] unsupported key/value type ") + dt_name(t));
  }
}

Tensor last_axis_contiguous(const Tensor& t) { return t.strides.back() == 1 || t.shape.back() <= 1 ? t : contiguous_copy(t); }

}  // namespace

Tensor scaled_dot_product_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, MaskMode mode,
                                    const Tensor* mask) {
  const char* op = "scaled_dot_product_attention";
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    fail(std::string("[") + op + "] queries, keys and values must be 4 dimensional [batch, heads, length, dim].");
  Problem p;
  p.B = q.shape[0];
  p.Hq = q.shape[1];
  p.Lq = q.shape[2];
  p.D = q.shape[3];
  p.Hkv = k.shape[1];
  p.S = k.shape[2];
  p.Dv = v.shape[3];
  if (k.shape[0] != p.B || v.shape[0] != p.B || v.shape[1] != p.Hkv || v.shape[2] != p.S || k.shape[3] != p.D)
    fail(std::string("[") + op + "] Shapes of queries " + shape_text(q.shape) + ", keys " + shape_text(k.shape) +
         " and values " + shape_text(v.shape) + " do not agree.");
  if (p.Hkv == 0 || p.Hq % p.Hkv != 0)
    fail(std::string("[") + op + "] The number of query heads must be a multiple of the number of key/value heads, "
         "got " + std::to_string(p.Hq) + " and " + std::to_string(p.Hkv) + ".");
  p.G = p.Hq / p.Hkv;
  DT out_type = promote(promote(q.dtype, k.dtype), v.dtype);
  if (!dt_is_float(out_type) || out_type == DT::F64)
    fail(std::string("[") + op + "] Received unsupported type " + dt_name(out_type) + ".");
  if (mode == MaskMode::Causal && p.Lq > p.S)
    fail(std::string("[") + op + "] causal mask needs at least as many keys as queries.");
  Tensor mask_view;
  if (mode == MaskMode::Array) {
    if (!mask) fail(std::string("[") + op + "] mask mode \"array\" needs a mask array.");
    mask_view = broadcast_view(*mask, {p.B, p.Hq, p.Lq, p.S}, op);
    p.mask = &mask_view;
  } else {
    p.mask = nullptr;
  }
  p.mode = mode;
  Tensor out = new_tensor(out_type, {p.B, p.Hq, p.Lq, p.Dv});
  if (out.size() == 0) return out;
  p.k = last_axis_contiguous(k.dtype == DT::F32 || k.dtype == DT::BF16 || k.dtype == DT::F16 ? k : astype(k, out_type));
  p.v = last_axis_contiguous(v.dtype == DT::F32 || v.dtype == DT::BF16 || v.dtype == DT::F16 ? v : astype(v, out_type));

  // Scaled f32 copy of the queries.
  std::vector<float> qf(static_cast<size_t>(q.size()));
  {
    Tensor qc = astype(make_contiguous(q), DT::F32);
    const float* src = qc.ptr<float>();
    for (size_t i = 0; i < qf.size(); ++i) qf[i] = src[i] * scale;
  }
  p.q = qf.data();

  int threads = current_thread_budget();
  int64_t q_block = p.Lq == 1 ? 1 : std::max<int64_t>(1, 32 / p.G);
  int64_t q_blocks = (p.Lq + q_block - 1) / q_block;
  int64_t base_tasks = p.B * p.Hkv * q_blocks;
  // Split long key ranges when there are too few tasks to feed the pool (decode).
  int64_t splits = 1;
  if (base_tasks < 2 * threads && p.S >= 2 * kKeyBlock * 4) {
    splits = std::min<int64_t>((2 * threads + base_tasks - 1) / base_tasks, p.S / (kKeyBlock * 4));
    splits = std::max<int64_t>(1, splits);
  }
  int64_t split_len = ((p.S + splits - 1) / splits + kKeyBlock - 1) / kKeyBlock * kKeyBlock;
  std::vector<Partial> parts(static_cast<size_t>(base_tasks * splits));
  with_kv_storage(p.k.dtype, [&](auto kt) {
    with_kv_storage(p.v.dtype, [&](auto vt) {
      using KT = decltype(kt);
      using VT = decltype(vt);
      parallel_for(base_tasks * splits, 1, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
          int64_t split = t % splits, task = t / splits;
          int64_t qb = task % q_blocks, bh = task / q_blocks;
          int64_t b = bh / p.Hkv, hk = bh % p.Hkv;
          int64_t q0 = qb * q_block, q1 = std::min(p.Lq, q0 + q_block);
          int64_t s0 = std::min(p.S, split * split_len), s1 = std::min(p.S, s0 + split_len);
          run_task<KT, VT>(p, b, hk, q0, q1, s0, s1, parts[t]);
        }
      });
    });
  });

  // Merge the splits and write the output rows.
  parallel_for(base_tasks, 1, [&](int64_t t0, int64_t t1) {
    std::vector<float> row(p.Dv);
    for (int64_t task = t0; task < t1; ++task) {
      int64_t qb = task % q_blocks, bh = task / q_blocks;
      int64_t b = bh / p.Hkv, hk = bh % p.Hkv;
      int64_t q0 = qb * q_block, q1 = std::min(p.Lq, q0 + q_block), nq = q1 - q0;
      for (int64_t r = 0; r < p.G * nq; ++r) {
        float m = -INFINITY;
        for (int64_t s = 0; s < splits; ++s) m = std::max(m, parts[task * splits + s].m[r]);
        std::fill(row.begin(), row.end(), 0.0f);
        float l = 0.0f;
        if (m != -INFINITY) {
          for (int64_t s = 0; s < splits; ++s) {
            const Partial& pt = parts[task * splits + s];
            if (pt.m[r] == -INFINITY) continue;
            float c = fast_exp(pt.m[r] - m);
            l += pt.l[r] * c;
            vec::axpy(row.data(), c, pt.acc.data() + r * p.Dv, p.Dv);
          }
        }
        float inv = l > 0.0f ? 1.0f / l : 0.0f;
        for (auto& x : row) x *= inv;
        int64_t g = r / nq, qi = q0 + r % nq;
        int64_t h = hk * p.G + g;
        convert(DT::F32, row.data(), 1, out_type,
                out.bytes() + (((b * p.Hq + h) * p.Lq + qi) * p.Dv) * int64_t(out.itemsize()), p.Dv);
      }
    }
  });
  return out;
}

}  // namespace tessel::tcr::detail
