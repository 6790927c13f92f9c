#pragma once
// The runtime's own packed f32 GEMM for products of many rows with a weight (prefill). The rows
// of A are packed once per call into micro-panels every thread reads; each task packs its panel
// of the weight straight from the stored format (16-bit floats, affine codes) into the
// micro-kernel's layout and runs the register-blocked kernel over it. Every element of C is
// summed in order of k with one fused multiply-add per term, so a row's result depends neither
// on the other rows, nor on the tiling, nor on the thread count.

#include <cstdint>
#include <optional>

#include "tcr-quant.h"

namespace tessel::tcr::detail {

// A weight W [N, K] whose rows run along K, in a format the packed product reads.
struct GemmWeight {
  enum class Kind : uint8_t { F32, BF16, F16, Affine4, Affine8 };
  Kind kind = Kind::F32;
  const void* data = nullptr;      // float kinds: element (0, 0)
  int64_t ld = 0;                  // float kinds: elements from one row to the next
  const QMatrix* quant = nullptr;  // affine kinds (kept alive by the caller)
};

// The packed product's view of a quantized weight, or nothing for a format it does not read.
std::optional<GemmWeight> gemm_weight(const QMatrix& m);

// The packed product's view of a float weight with rows `ld` elements apart, or nothing for
// another element type.
std::optional<GemmWeight> gemm_weight(DT dtype, const void* data, int64_t ld);

// Whether the packed product runs on this build (AVX2 with FMA) and pays off for the shape.
// Rows in and out may be f32, bf16 or f16.
bool gemm_packed_fits(int64_t M, int64_t N, int64_t K);

// Row-major C (M x N, ldc) = A (M x K, lda) * W^T, on the pool, with A and C of type f32, bf16
// or f16 each. A's values widen to f32 exactly as they are packed; C's are rounded to its type
// once, as `convert` rounds them, when a tile is finished: the bits of the f32 product of the
// widened rows, converted afterwards; bf16 rows with a bf16 weight take the bf16 dot products
// instead while the bf16 prefill switch is on (gemm_packed_products).
void gemm_packed(int64_t M, int64_t N, int64_t K, DT a_type, const void* A, int64_t lda, const GemmWeight& w,
                 DT c_type, void* C, int64_t ldc);

// One output of a grouped product: C (M x N, ldc) = A * W^T, C of the product's output type.
struct GemmOutput {
  GemmWeight w;
  int64_t N = 0;
  void* C = nullptr;
  int64_t ldc = 0;
};

// Several products of the same rows A (M x K, lda) as one job: one task plan over all the
// outputs' columns, A packed once, each output written to its own C. Every element comes out
// with the bits `gemm_packed` gives it alone: its sum runs over k in the same order whatever the
// columns around it. Each output must fit the packed product (gemm_packed_fits).
void gemm_packed_grouped(int64_t M, int64_t K, DT a_type, const void* A, int64_t lda, const GemmOutput* outputs,
                         int64_t count, DT c_type);

// gemm_packed_grouped, or with bf16 rows and bf16 weights and the bf16 prefill switch on, the
// bf16 dot products one output after another (not bit-equal to the float product).
void gemm_packed_products(int64_t M, int64_t K, DT a_type, const void* A, int64_t lda, const GemmOutput* outputs,
                          int64_t count, DT c_type);

// The same with f32 rows in and out.
inline void gemm_packed(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const GemmWeight& w, float* C,
                        int64_t ldc) {
  gemm_packed(M, N, K, DT::F32, A, lda, w, DT::F32, C, ldc);
}

}  // namespace tessel::tcr::detail
