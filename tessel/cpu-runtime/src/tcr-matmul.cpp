// Matrix products. Few rows (decode: one token times a weight) run a fused kernel that reads
// f32/bf16/f16 weights directly with SIMD, threaded over output columns. More rows against a
// transposed weight run the packed GEMM; the rest go to OpenBLAS sgemm, half-precision operands
// converted to f32 in K panels so the temporary stays bounded. Accumulation is f32 throughout.

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "tcr-blas.h"
#include "tcr-dot-rows.h"
#include "tcr-gemm.h"
#include "tcr-kernels.h"
#include "tcr-shared-b-product.h"
#include "tcr-thread-pool.h"
#include "tcr-vec.h"

namespace tessel::tcr::detail {
namespace {

// Up to this many rows the fused kernel beats converting a half-precision B for sgemm. f32 B
// needs no conversion and sgemm would be quicker from five rows on, but a verify pass of up to
// sixteen rows must give each row the bits of the one-row product (sgemm sums in another order),
// so the fused kernel keeps them too.
constexpr int64_t kSmallM = 32;
constexpr int64_t kSmallMF32 = 16;
constexpr int64_t kPanelK = 512;

// Multiply-adds of one product of a batch below which the batch is shared out a product per
// task rather than each product over the pool.
constexpr int64_t kSmallBatchedWork = int64_t(1) << 20;

// A strided matrix inside a tensor's buffer.
struct Mat {
  DT dtype;
  const char* base;  // element (0, 0)
  int64_t rows, cols;
  int64_t rs, cs;  // element strides
  size_t es;
  const char* at(int64_t r, int64_t c) const { return base + (r * rs + c * cs) * int64_t(es); }
};

template <class F>
void with_storage(DT t, F&& f) {
  switch (t) {
    case DT::F32: f(float{}); return;
    case DT::BF16: f(bf16_t{}); return;
    case DT::F16: f(f16_t{}); return;
    default: fail(std::string("[matmul] unsupported operand type ") + dt_name(t));
  }
}

// Copies rows [r0, r0+nr) x cols [c0, c0+nc) of m into dst (row-major nr x nc f32).
void to_f32(const Mat& m, int64_t r0, int64_t nr, int64_t c0, int64_t nc, float* dst) {
  parallel_for(nr, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, nc)), [&](int64_t a, int64_t b) {
    for (int64_t r = r0 + a; r < r0 + b; ++r) convert(m.dtype, m.at(r, c0), m.cs, DT::F32, dst + (r - r0) * nc, nc);
  });
}

// The product's destination: M x N row-major in its element type.
struct Out {
  char* base;
  DT dtype;
};

// C (M x N) = A (M x K) * B (K x N) for small M.
void gemm_small(const Mat& A, const Mat& B, const Out& out) {
  int64_t M = A.rows, K = A.cols, N = B.cols;
  Scratch a_buf(M * K);
  float* a = a_buf.data();
  for (int64_t m = 0; m < M; ++m) convert(A.dtype, A.at(m, 0), A.cs, DT::F32, a + m * K, K);
  with_storage(B.dtype, [&](auto tag) {
    using W = decltype(tag);
    if (B.rs == 1) {
      // Column n of B is contiguous along K (a transposed weight): one dot product per output,
      // stored in the output's type by the task that formed it.
      const float* rows[kSmallM];
      for (int64_t m = 0; m < M; ++m) rows[m] = a + m * K;
      const size_t osize = dt_size(out.dtype);
      ReadPlan reads;
      reads.add(B.at(0, 0), B.cs * int64_t(B.es));
      parallel_for_independent(N, 16, [&](int64_t n0, int64_t n1) {
        thread_local std::vector<float> part;
        const bool direct = out.dtype == DT::F32;
        // Grown only: chunks of every size come by, and regrowing would clear it each time.
        if (!direct && part.size() < size_t(M * (n1 - n0))) part.resize(size_t(M * (n1 - n0)));
        float* outs[kSmallM];
        for (int64_t m = 0; m < M; ++m)
          outs[m] = direct ? reinterpret_cast<float*>(out.base) + m * N + n0 : part.data() + m * (n1 - n0);
        vec::multi_dot_in_order<W>(int(M), rows, B.at(0, n0), B.cs * int64_t(B.es), 0, n1 - n0, K, outs);
        if (!direct)
          for (int64_t m = 0; m < M; ++m)
            convert(DT::F32, outs[m], 1, out.dtype, out.base + (m * N + n0) * int64_t(osize), n1 - n0);
      }, &reads);
      return;
    }
    // The remaining layouts form C in f32 first.
    Scratch c_buf(out.dtype == DT::F32 ? 0 : M * N);
    float* C = out.dtype == DT::F32 ? reinterpret_cast<float*>(out.base) : c_buf.data();
    if (B.cs == 1) {
      // Rows of B are contiguous: each task streams a band of K rows through its own partial
      // C (contiguous reads at full memory bandwidth); the partials are summed afterwards.
      int threads = current_thread_budget();
      int64_t bands = std::clamp<int64_t>(K / 64, 1, int64_t(threads) * 2);
      if (bands > 1 && int64_t(bands) * M * N > (int64_t(1) << 26)) bands = 1;  // keep partials bounded
      int64_t band_rows = (K + bands - 1) / bands;
      bands = (K + band_rows - 1) / band_rows;
      Scratch partial_buf(bands * M * N);
      float* partial = partial_buf.data();
      parallel_for(bands, 1, [&](int64_t b0, int64_t b1) {
        for (int64_t band = b0; band < b1; ++band) {
          float* acc = partial + band * M * N;
          std::fill(acc, acc + M * N, 0.0f);
          int64_t k0 = band * band_rows, k1 = std::min(K, k0 + band_rows);
          for (int64_t k = k0; k < k1; ++k) {
            const W* w = reinterpret_cast<const W*>(B.at(k, 0));
            for (int64_t m = 0; m < M; ++m) vec::axpy(acc + m * N, a[m * K + k], w, N);
          }
        }
      });
      parallel_for(M * N, 4096, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
          float sum = 0.0f;
          for (int64_t band = 0; band < bands; ++band) sum += partial[band * M * N + i];
          C[i] = sum;
        }
      });
    } else {
      Scratch bt(K * N);
      to_f32(B, 0, K, 0, N, bt.data());
      Mat Bf{DT::F32, reinterpret_cast<const char*>(bt.data()), K, N, N, 1, 4};
      gemm_small(A, Bf, Out{reinterpret_cast<char*>(C), DT::F32});
    }
    if (out.dtype != DT::F32) convert(DT::F32, C, 1, out.dtype, out.base, M * N);
  });
}

// Operand ready for sgemm: a pointer with a transpose flag and leading dimension.
struct BlasOperand {
  const float* ptr = nullptr;
  CBLAS_TRANSPOSE trans = CblasNoTrans;
  int64_t ld = 0;
  std::optional<Scratch> owned;
};

// Rows [0, rows) x cols [c0, c0+nc) of m as an sgemm operand (no copy for suitable f32 views).
BlasOperand blas_operand(const Mat& m, int64_t r0, int64_t nr, int64_t c0, int64_t nc) {
  BlasOperand op;
  if (m.dtype == DT::F32 && m.cs == 1 && m.rs >= std::max<int64_t>(1, nc)) {
    op.ptr = reinterpret_cast<const float*>(m.at(r0, c0));
    op.ld = m.rs;
    return op;
  }
  if (m.dtype == DT::F32 && m.rs == 1 && m.cs >= std::max<int64_t>(1, nr)) {
    op.ptr = reinterpret_cast<const float*>(m.at(r0, c0));
    op.trans = CblasTrans;
    op.ld = m.cs;
    return op;
  }
  if (m.rs == 1 && m.cs != 1) {
    // Column-contiguous source: convert in its own layout and let sgemm transpose.
    op.owned.emplace(nr * nc);
    Mat t{m.dtype, m.at(r0, c0), nc, nr, m.cs, m.rs, m.es};
    to_f32(t, 0, nc, 0, nr, op.owned->data());
    op.ptr = op.owned->data();
    op.trans = CblasTrans;
    op.ld = nr;
    return op;
  }
  op.owned.emplace(nr * nc);
  to_f32(m, r0, nr, c0, nc, op.owned->data());
  op.ptr = op.owned->data();
  op.ld = nc;
  return op;
}

void gemm_blas(const Mat& A, const Mat& B, float* C) {
  int64_t M = A.rows, K = A.cols, N = B.cols;
  if (B.rs == 1 && B.cs >= K) {
    // A transposed weight (rows of W along K): the packed GEMM reads it as stored.
    BlasOperand a = blas_operand(A, 0, M, 0, K);
    const auto w = gemm_weight(B.dtype, B.base, B.cs);
    if (a.trans == CblasNoTrans && w && gemm_packed_fits(M, N, K)) {
      gemm_packed(M, N, K, a.ptr, a.ld, *w, C, N);
      return;
    }
  }
  if (B.dtype != DT::F32 && B.rs == 1) {
    // A transposed 16-bit weight: each task converts its own tiles of it for sgemm.
    BlasOperand a = blas_operand(A, 0, M, 0, K);
    if (a.trans == CblasNoTrans) {
      sgemm_weight_tiles(M, N, K, a.ptr, a.ld, C, N, 1,
                         [&](int64_t n0, int64_t nn, int64_t k0, int64_t kk, float* buf, int64_t ld) {
                           for (int64_t n = n0; n < n0 + nn; ++n)
                             convert(B.dtype, B.at(k0, n), 1, DT::F32, buf + (n - n0) * ld, kk);
                         });
      return;
    }
  }
  bool direct = A.dtype == DT::F32 && B.dtype == DT::F32;
  // Converted panels of B stay within about 64 MB of f32.
  int64_t panel = direct ? K : std::max<int64_t>(kPanelK, (int64_t(16) << 20) / std::max<int64_t>(1, N));
  for (int64_t k0 = 0; k0 < K; k0 += panel) {
    int64_t kc = std::min(panel, K - k0);
    BlasOperand a = blas_operand(A, 0, M, k0, kc);
    BlasOperand b = blas_operand(B, k0, kc, 0, N);
    sgemm(a.trans, b.trans, M, N, kc, a.ptr, a.ld, b.ptr, b.ld, k0 == 0 ? 0.0f : 1.0f, C, N);
  }
}

// The packed product's view of B when `gemm` hands A x B to it: more rows than the small-row
// kernel takes, rows of A contiguous along K and B a transposed weight; nothing otherwise.
std::optional<GemmWeight> packed_weight(const Mat& A, const Mat& B) {
  const int64_t M = A.rows, N = B.cols, K = A.cols;
  if (M <= (B.dtype == DT::F32 ? kSmallMF32 : kSmallM)) return std::nullopt;
  if (K <= 0 || A.cs != 1 || B.rs != 1 || B.cs < K || !gemm_packed_fits(M, N, K)) return std::nullopt;
  return gemm_weight(B.dtype, B.base, B.cs);
}

// A transposed weight B and rows of A contiguous along K: the packed product reads A and writes
// the output in their own types, the bits of the f32 product of the widened rows converted
// afterwards. False when it does not apply.
bool packed_in_own_types(const Mat& A, const Mat& B, const Out& out) {
  const auto w = packed_weight(A, B);
  if (!w) return false;
  gemm_packed(A.rows, B.cols, A.cols, A.dtype, A.base, A.rs, *w, out.dtype, out.base, B.cols);
  return true;
}

void gemm(const Mat& A, const Mat& B, const Out& out) {
  int64_t M = A.rows, N = B.cols, K = A.cols;
  if (M == 0 || N == 0) return;
  if (M <= (B.dtype == DT::F32 ? kSmallMF32 : kSmallM)) {
    if (K > 0) return gemm_small(A, B, out);
  }
  if (packed_in_own_types(A, B, out)) return;
  Scratch c_buf(out.dtype == DT::F32 ? 0 : M * N);
  float* C = out.dtype == DT::F32 ? reinterpret_cast<float*>(out.base) : c_buf.data();
  if (K == 0) std::fill(C, C + M * N, 0.0f);
  else gemm_blas(A, B, C);
  if (out.dtype != DT::F32) convert(DT::F32, C, 1, out.dtype, out.base, M * N);
}

}  // namespace

Tensor matmul(const Tensor& a_in, const Tensor& b_in) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0)
    fail("[matmul] Got 0 dimension input. Inputs must have at least one dimension.");
  DT out_type = promote(a_in.dtype, b_in.dtype);
  if (!dt_is_float(out_type) || out_type == DT::F64)
    fail(std::string("[matmul] Only real floating point types are supported but ") + dt_name(a_in.dtype) + " and " +
         dt_name(b_in.dtype) + " were provided which results in " + dt_name(out_type) +
         ", which is not a real floating point type.");
  auto kernel_type = [&](const Tensor& t) {
    return dt_is_half_or_single(t.dtype) ? t : astype(t, out_type);
  };
  Tensor a = a_in.ndim() == 1 ? expand_dims(kernel_type(a_in), 0) : kernel_type(a_in);
  Tensor b = b_in.ndim() == 1 ? expand_dims(kernel_type(b_in), 1) : kernel_type(b_in);
  int64_t M = a.shape[a.ndim() - 2], K = a.shape.back(), N = b.shape.back();
  if (b.shape[b.ndim() - 2] != K)
    fail("[matmul] Last dimension of first input with shape " + shape_text(a_in.shape) +
         " must match second to last dimension of second input with shape " + shape_text(b_in.shape) + ".");
  // Fold the batch of A into its rows when B is one matrix and A's rows are evenly strided.
  if (b.ndim() == 2 && a.ndim() > 2 && a.row_contiguous()) {
    Tensor a2 = reshape(a, {a.size() / std::max<int64_t>(1, K), K});
    Tensor out2 = matmul(a2, b);
    Shape shape(a.shape.begin(), a.shape.end() - 1);
    shape.push_back(N);
    Tensor out = reshape(out2, shape);
    if (b_in.ndim() == 1) out = reshape(out, Shape(shape.begin(), shape.end() - 1));
    return out;
  }
  Shape batch_a(a.shape.begin(), a.shape.end() - 2), batch_b(b.shape.begin(), b.shape.end() - 2);
  Shape batch = broadcast_shapes(batch_a, batch_b, "matmul");
  Shape sa = batch, sb = batch, so = batch;
  sa.insert(sa.end(), {M, K});
  sb.insert(sb.end(), {K, N});
  so.insert(so.end(), {M, N});
  Tensor av = broadcast_view(a, sa, "matmul"), bv = broadcast_view(b, sb, "matmul");
  Tensor out = new_tensor(out_type, so);
  int64_t nb = shape_size(batch);
  int nd = static_cast<int>(batch.size());
  auto product = [&](int64_t i) {
    int64_t oa = av.offset, ob = bv.offset, rem = i;
    for (int d = nd - 1; d >= 0; --d) {
      int64_t idx = rem % batch[d];
      rem /= batch[d];
      oa += idx * av.strides[d];
      ob += idx * bv.strides[d];
    }
    Mat A{a.dtype, static_cast<const char*>(av.buf->data()) + oa * int64_t(av.itemsize()), M, K,
          av.strides[nd], av.strides[nd + 1], av.itemsize()};
    Mat B{b.dtype, static_cast<const char*>(bv.buf->data()) + ob * int64_t(bv.itemsize()), K, N,
          bv.strides[nd], bv.strides[nd + 1], bv.itemsize()};
    gemm(A, B, Out{out.bytes() + i * M * N * int64_t(out.itemsize()), out_type});
  };
  if (nb > 1 && M <= kSmallM && shared_b_products(av, bv, M, K, N, out)) {
    // Few rows over a long depth: one job over the whole batch, each shared B read once.
  } else if (nb > 1 && M * N * K <= kSmallBatchedWork) {
    // Small products of many heads (one decode step's attention over its cache) are shared out a
    // head per task: each on its own is too little work to be worth waking the pool for. A
    // product's bits do not depend on which thread forms it.
    parallel_for(nb, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t i = b0; i < b1; ++i) product(i);
    });
  } else {
    for (int64_t i = 0; i < nb; ++i) product(i);
  }
  if (a_in.ndim() == 1 && b_in.ndim() == 1) return reshape(out, Shape(so.begin(), so.end() - 2));
  if (a_in.ndim() == 1) {
    Shape s = so;
    s.erase(s.end() - 2);
    return reshape(out, s);
  }
  if (b_in.ndim() == 1) return reshape(out, Shape(so.begin(), so.end() - 1));
  return out;
}

namespace {

// The packed views of the weights when every product x W^T would take the packed product
// alone (then one job runs them all); nothing otherwise.
std::optional<std::vector<GemmOutput>> grouped_outputs(const Tensor& x, const std::vector<Tensor>& weights) {
  const int64_t K = x.ndim() > 0 ? x.shape.back() : 0;
  if (x.ndim() < 2 || K <= 0 || !x.row_contiguous() || !dt_is_half_or_single(x.dtype) ||
      !dt_is_half_or_single(weights[0].dtype))
    return std::nullopt;
  const Mat A{x.dtype, x.bytes(), x.size() / K, K, K, 1, x.itemsize()};
  std::vector<GemmOutput> outputs;
  for (const Tensor& w : weights) {
    if (w.ndim() != 2 || w.dtype != weights[0].dtype || w.shape[1] != K) return std::nullopt;
    const Mat B{w.dtype, w.bytes(), K, w.shape[0], w.strides[1], w.strides[0], w.itemsize()};
    const auto view = packed_weight(A, B);
    if (!view) return std::nullopt;
    outputs.push_back({*view, w.shape[0], nullptr, 0});
  }
  return outputs;
}

}  // namespace

Tensor stacked_linear(const Tensor& x, const std::vector<Tensor>& weights) {
  if (weights.empty()) fail("[stacked_linear] Needs at least one weight.");
  if (std::optional<std::vector<GemmOutput>> outputs = grouped_outputs(x, weights)) {
    int64_t total = 0;
    for (const GemmOutput& o : *outputs) total += o.N;
    Shape shape = x.shape;
    shape.back() = total;
    Tensor out = new_tensor(promote(x.dtype, weights[0].dtype), shape);
    int64_t column = 0;
    for (GemmOutput& o : *outputs) {
      o.C = out.bytes() + column * int64_t(out.itemsize());
      o.ldc = total;
      column += o.N;
    }
    const int64_t K = x.shape.back();
    gemm_packed_products(x.size() / K, K, x.dtype, x.bytes(), K, outputs->data(), int64_t(outputs->size()), out.dtype);
    return out;
  }
  std::vector<Tensor> parts;
  for (const Tensor& w : weights) {
    if (w.ndim() != 2) fail("[stacked_linear] Each weight must be one matrix, got shape " + shape_text(w.shape) + ".");
    parts.push_back(matmul(x, transpose(w, {1, 0})));
  }
  return parts.size() == 1 ? parts[0] : concatenate(parts, parts[0].ndim() - 1);
}

}  // namespace tessel::tcr::detail
