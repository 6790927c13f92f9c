#pragma once
// Quantized-matrix formats of the runtime and the kernels over them (tcr-quant.cpp for
// quantize and dequantize, tcr-qmm.cpp for the products).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tcr-kernels.h"
#include "tcr-tensor.h"
#include "tessel/quant/mxfp.h"
#include "tessel/cpu-runtime/tcr-ops.h"
#include "tessel/cpu-runtime/tcr.h"

namespace tessel::tcr::detail {

using QKind = WeightFormat;

struct QFormat {
  QKind kind = QKind::Affine;
  int bits = 4;
  int group = 64;
  bool affine() const { return kind == QKind::Affine; }
};

// The format of a mode text with its group size and bits (absent values take the mode's
// defaults); an unknown mode or an unsupported combination fails naming op.
QFormat quant_format(const char* mode, optional_int group_size, optional_int bits, const char* op);
// The same for a format given as a value.
QFormat quant_format(QKind kind, optional_int group_size, optional_int bits, const char* op);

const char* quant_mode_name(QKind kind);

// One packed matrix (rows x cols codes) with its per-group parameters, all row-major and
// contiguous. Rows may continue across a batch: row r of batch entry b is row b * rows + r.
struct QMatrix {
  QFormat fmt;
  const uint8_t* codes = nullptr;
  int64_t rows = 0, cols = 0;
  int64_t row_bytes = 0;  // cols * bits / 8
  int64_t groups = 0;     // cols / group
  const char* scales = nullptr;
  const char* biases = nullptr;  // affine only
  DT scale_type = DT::F32;       // affine: the float type of scales and biases

  float scale(int64_t row, int64_t g) const {
    int64_t i = row * groups + g;
    switch (fmt.kind) {
      case QKind::Affine: return param(scales, i);
      case QKind::Mxfp4:
      case QKind::Mxfp8: return quant::mxfp::e8m0_to_f32(reinterpret_cast<const uint8_t*>(scales)[i]);
      case QKind::Nvfp4: return quant::mxfp::e4m3_to_f32(reinterpret_cast<const uint8_t*>(scales)[i]);
    }
    return 0.0f;
  }
  float bias(int64_t row, int64_t g) const { return param(biases, row * groups + g); }
  const uint8_t* row(int64_t r) const { return codes + r * row_bytes; }

 private:
  float param(const char* base, int64_t i) const {
    switch (scale_type) {
      case DT::BF16: return bf16_bits_to_f32(reinterpret_cast<const uint16_t*>(base)[i]);
      case DT::F16: return f16_bits_to_f32(reinterpret_cast<const uint16_t*>(base)[i]);
      default: return reinterpret_cast<const float*>(base)[i];
    }
  }
};

// Checks a packed weight with its scales and biases against the format and returns the view
// of batch entry 0 (rows = w.shape[-2]). w, scales and biases must be row-contiguous.
QMatrix quant_matrix(const QFormat& fmt, const Tensor& w, const Tensor& scales, const Tensor* biases, const char* op);

// out (nr x nc, leading dimension ldo) = the float values of rows [r0, r0 + nr) and columns
// [c0, c0 + nc) of m; c0 and nc are multiples of the group size.
void dequant_block(const QMatrix& m, int64_t r0, int64_t nr, int64_t c0, int64_t nc, float* out, int64_t ldo);

// y (M x N, ldy) = x (M x K, ldx, f32) times m, where m is [N, K] when transposed and [K, N]
// otherwise. Runs on the pool.
// coarse_x: x came from a 16-bit float type, so a product may carry x with about 15 bits.
void qmm_f32(const QMatrix& m, bool transpose, const float* x, int64_t M, int64_t ldx, float* y, int64_t ldy,
             bool coarse_x = false);

// Kernels behind the API entry points.
std::vector<Tensor> quantize(const Tensor& w, const QFormat& fmt);
Tensor dequantize(const Tensor& w, const Tensor& scales, const Tensor* biases, const QFormat& fmt,
                  std::optional<DT> dtype);
Tensor quantized_matmul(const Tensor& x, const Tensor& w, const Tensor& scales, const Tensor* biases, bool transpose,
                        const QFormat& fmt);
// swiglu_halves(quantized_matmul(x, w, ..., transpose)) for a weight of gate rows then as many
// up rows, bit for bit; few rows of 16-bit x run as one product job that writes the swiglu.
Tensor quantized_swiglu(const Tensor& x, const Tensor& w, const Tensor& scales, const Tensor* biases,
                        const QFormat& fmt);
// geglu_halves(quantized_matmul(x, w, ..., transpose)) the same way.
Tensor quantized_geglu(const Tensor& x, const Tensor& w, const Tensor& scales, const Tensor* biases,
                       const QFormat& fmt);
// qkv_heads(quantized_matmul(x, w, ..., transpose), ...) bit for bit; few rows of 16-bit x run
// as one product job whose pieces write each head once its rows are done. With `into`, k and v
// go there as qkv_heads puts them.
std::array<Tensor, 3> quantized_qkv_heads(const Tensor& x, const Tensor& w, const Tensor& scales, const Tensor* biases,
                                          const QFormat& fmt, int64_t q_heads, int64_t kv_heads, int64_t head_dim,
                                          const Tensor* q_weight, const Tensor* k_weight, float eps, int dims,
                                          bool traditional, std::optional<float> base, float scale, int offset,
                                          const Tensor* freqs, const KvRows* into = nullptr);
Tensor gather_qmm(const Tensor& x, const Tensor& w, const Tensor& scales, const Tensor* biases,
                  const Tensor* lhs_indices, const Tensor& rhs_indices, bool transpose, const QFormat& fmt);

}  // namespace tessel::tcr::detail
