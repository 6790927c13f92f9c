// Quantized formats, quantize and dequantize.

#include "tcr-quant.h"

#include <algorithm>
#include <cstring>

#include "common/affine_fit.h"
#include "tcr-kernels.h"
#include "tcr-quant-dispatch.h"
#include "tcr-thread-pool.h"
#include "tessel/quant/mxfp.h"

namespace tessel::tcr::detail {
namespace {

std::string bracket(const char* op) { return std::string("[") + op + "] "; }

}  // namespace

const char* quant_mode_name(QKind kind) {
  switch (kind) {
    case QKind::Affine: return "affine";
    case QKind::Mxfp4: return "mxfp4";
    case QKind::Mxfp8: return "mxfp8";
    case QKind::Nvfp4: return "nvfp4";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "affine";
}

// Maps the text to a kind and leaves defaults and checks to the overload below. A null mode is
// replaced first, because a std::string must not be built from a null pointer; it then matches
// none of the names and fails.
QFormat quant_format(const char* mode, optional_int group_size, optional_int bits, const char* op) {
  const std::string m = mode ? mode : "";
  if (m == "affine") return quant_format(QKind::Affine, group_size, bits, op);
  if (m == "mxfp4") return quant_format(QKind::Mxfp4, group_size, bits, op);
  if (m == "mxfp8") return quant_format(QKind::Mxfp8, group_size, bits, op);
  if (m == "nvfp4") return quant_format(QKind::Nvfp4, group_size, bits, op);
  fail(bracket(op) + "Invalid quantization mode '" + m + "'.");
}

QFormat quant_format(QKind kind, optional_int group_size, optional_int bits, const char* op) {
  QFormat f;
  f.kind = kind;
  // These start values are the affine defaults, which the switch overrides for the other kinds.
  int default_group = 64, default_bits = 4;
  switch (kind) {
    case QKind::Affine: break;
    case QKind::Mxfp4: default_group = 32; break;
    case QKind::Mxfp8:
      default_group = 32;
      default_bits = 8;
      break;
    case QKind::Nvfp4: default_group = 16; break;
  }
  f.group = group_size.has_value ? group_size.value : default_group;
  f.bits = bits.has_value ? bits.value : default_bits;
  if (f.affine()) {
    // Each accepted group is a multiple of 32 codes, so at any bit width it fills whole 32-bit
    // words: 32 codes of 3 bits take 3 words. Group starts therefore fall on byte boundaries, as
    // the vector decoder needs.
    if (f.group != 32 && f.group != 64 && f.group != 128)
      fail(bracket(op) + "The requested group size " + std::to_string(f.group) +
           " is not supported. The supported group sizes are 32, 64, and 128.");
    // The list must match the cases of dispatch_format: a width accepted here without a case
    // there, such as 7, would be decoded as 8-bit codes.
    if (f.bits != 2 && f.bits != 3 && f.bits != 4 && f.bits != 5 && f.bits != 6 && f.bits != 8)
      fail(bracket(op) + "The requested number of bits " + std::to_string(f.bits) +
           " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.");
  } else if (f.group != default_group || f.bits != default_bits) {
    // The non-affine kinds have one fixed layout, so explicit values pass only if they equal the
    // defaults: mxfp8 with group size 64 fails even when bits is absent.
    fail(bracket(op) + "Quantization mode '" + quant_mode_name(kind) + "' requires group size " +
         std::to_string(default_group) + " and " + std::to_string(default_bits) + " bits but got group size " +
         std::to_string(f.group) + " and " + std::to_string(f.bits) + " bits.");
  }
  return f;
}

// The view holds raw pointers into w, scales and biases and owns nothing, so the caller keeps
// those tensors alive while it is used.
QMatrix quant_matrix(const QFormat& fmt, const Tensor& w, const Tensor& scales, const Tensor* biases, const char* op) {
  std::string p = bracket(op);
  if (w.dtype != DT::U32) fail(p + "The weight matrix should be uint32 but got " + dt_name(w.dtype) + ".");
  if (w.ndim() < 2) fail(p + "The weight matrix should have at least 2 dimensions but got shape " + shape_text(w.shape) + ".");
  if (fmt.affine()) {
    if (!biases) fail(p + "Biases must be provided for affine quantization.");
    if (scales.dtype != DT::F32 && scales.dtype != DT::BF16 && scales.dtype != DT::F16)
      fail(p + "Affine scales must be a floating point type but got " + dt_name(scales.dtype) + ".");
    // QMatrix keeps a single scale_type and indexes both arrays with row * groups + g, so
    // differing types or shapes would make bias() read wrong elements.
    if (biases->dtype != scales.dtype || biases->shape != scales.shape)
      fail(p + "Scales and biases must have the same type and shape but got " + shape_text(scales.shape) + " and " +
           shape_text(biases->shape) + ".");
  } else {
    if (biases) fail(p + "Biases are not supported for quantization mode '" + quant_mode_name(fmt.kind) + "'.");
    if (scales.dtype != DT::U8)
      fail(p + "Scales for mode '" + quant_mode_name(fmt.kind) + "' must be uint8 but got " + dt_name(scales.dtype) + ".");
  }
  // Makes the divisions below exact. With 4 bits and groups of 64, a group takes 256 bits: 8 words
  // give 64 columns, 32 row bytes and 1 group, while 6 words hold only 192 bits and fail.
  if (w.shape.back() == 0 || (w.shape.back() * 32) % (int64_t(fmt.bits) * fmt.group) != 0)
    fail(p + "The weight matrix's last dimension " + std::to_string(w.shape.back()) +
         " does not hold whole groups of " + std::to_string(fmt.group) + " codes of " + std::to_string(fmt.bits) +
         " bits.");
  QMatrix m;
  m.fmt = fmt;
  // Counts the rows of one batch entry only; later entries are reached with row numbers beyond it.
  m.rows = w.shape[w.ndim() - 2];
  m.cols = w.shape.back() * 32 / fmt.bits;
  m.row_bytes = w.shape.back() * 4;
  m.groups = m.cols / fmt.group;
  Shape expected(w.shape.begin(), w.shape.end() - 1);
  expected.push_back(m.groups);
  // Comparing the leading dimensions too guarantees parameters for the rows of every batch entry,
  // not just the first.
  if (scales.shape != expected)
    fail(p + "Shape of scales " + shape_text(scales.shape) + " does not match the weight " + shape_text(w.shape) +
         " with group size " + std::to_string(fmt.group) + " and " + std::to_string(fmt.bits) + " bits.");
  m.codes = reinterpret_cast<const uint8_t*>(w.bytes());
  m.scales = scales.bytes();
  m.biases = biases ? biases->bytes() : nullptr;
  m.scale_type = scales.dtype;
  return m;
}

// Computes code * scale + bias one group at a time, since both parameters are constant within a
// group. The kernel lambda is instantiated for the format's width and element kind.
void dequant_block(const QMatrix& m, int64_t r0, int64_t nr, int64_t c0, int64_t nc, float* out, int64_t ldo) {
  dispatch_format(m.fmt, [&](auto bits_c, auto elem_c) {
    constexpr int Bits = decltype(bits_c)::value;
    constexpr qsimd::Elem E = decltype(elem_c)::value;
    const int64_t G = m.fmt.group;
    for (int64_t r = r0; r < r0 + nr; ++r) {
      const uint8_t* row = m.row(r);
      float* o = out + (r - r0) * ldo;
      // The divisions round down, so a c0 or nc that is not a multiple of G would select the wrong
      // groups.
      for (int64_t g = c0 / G; g < (c0 + nc) / G; ++g) {
        vec::V s = vec::set1(m.scale(r, g));
        // Formats without biases have a null pointer that bias() would read through, so they add
        // zero instead.
        vec::V b = vec::set1(m.biases ? m.bias(r, g) : 0.0f);
        const int64_t end = (g + 1) * G;
        int64_t c = g * G;
        for (; c + qsimd::kLanes <= end; c += qsimd::kLanes)
          vec::store(o + (c - c0), vec::fma(qsimd::decode<Bits, E>(row, c), s, b));
        // Runs only when kLanes does not divide G; store_n limits the write to the codes left in
        // this group.
        if (c < end) vec::store_n(o + (c - c0), vec::fma(qsimd::decode_n<Bits, E>(row, c, end - c), s, b), end - c);
      }
    }
  });
}

// Returns the packed codes, scales and biases in that order, the latter two in the type of the
// input.
std::vector<Tensor> quantize(const Tensor& w_in, const QFormat& fmt) {
  if (!fmt.affine()) fail(std::string("[quantize] Only affine quantization is supported, not '") +
                          quant_mode_name(fmt.kind) + "'.");
  if (!dt_is_float(w_in.dtype) || w_in.dtype == DT::F64)
    fail(std::string("[quantize] Only real floating types can be quantized but got ") + dt_name(w_in.dtype) + ".");
  if (w_in.ndim() < 2)
    fail("[quantize] The matrix to be quantized must have at least 2 dimensions but got shape " +
         shape_text(w_in.shape) + ".");
  const int64_t K = w_in.shape.back();
  if (K % fmt.group != 0)
    fail("[quantize] The last dimension of the matrix needs to be divisible by the quantization group size " +
         std::to_string(fmt.group) + ". However the provided matrix has shape " + shape_text(w_in.shape));
  Tensor w = make_contiguous(w_in);
  // K may be 0, which passes the divisibility check above, so the divisor is kept at 1 or more.
  const int64_t rows = w.size() / std::max<int64_t>(1, K);
  const int64_t groups = K / fmt.group;
  // Exact because K is a multiple of 32: 128 columns of 3 bits make 384 bits, or 12 words.
  const int64_t row_words = K * fmt.bits / 32;
  Shape wq_shape(w.shape.begin(), w.shape.end() - 1), s_shape = wq_shape;
  wq_shape.push_back(row_words);
  s_shape.push_back(groups);
  // Must start zeroed, as the codes are ORed into the words.
  Tensor wq = zeros_tensor(DT::U32, wq_shape);
  Tensor scales = new_tensor(w.dtype, s_shape), biases = new_tensor(w.dtype, s_shape);
  // The highest code, for example 15 for 4 bits.
  const float levels = static_cast<float>((1 << fmt.bits) - 1);
  const int bits = fmt.bits;
  // Each row starts on its own word, so threads working on different rows never OR into the same
  // one.
  parallel_for(rows, 16, [&](int64_t r0, int64_t r1) {
    std::vector<float> vals(K), sc(groups), bi(groups);
    for (int64_t r = r0; r < r1; ++r) {
      convert(w.dtype, w.bytes() + r * K * int64_t(w.itemsize()), 1, DT::F32, vals.data(), K);
      uint32_t* words = wq.ptr<uint32_t>() + r * row_words;
      for (int64_t g = 0; g < groups; ++g) {
        const float* v = vals.data() + g * fmt.group;
        const common::affine::GroupGrid grid =
            common::affine::fit_group(v, static_cast<size_t>(fmt.group), levels);
        sc[g] = grid.scale;
        bi[g] = grid.bias;
        for (int i = 0; i < fmt.group; ++i) {
          // Codes are taken from the f32 grid, before scale and bias are converted to the input's
          // type. A code above levels would spill into its neighbour's bits.
          const uint32_t q = common::affine::code_on(grid, v[i], levels);
          int64_t bit = (g * fmt.group + i) * int64_t(bits);
          words[bit / 32] |= q << (bit % 32);
          // A code may straddle two words. With 3 bits, code 10 starts at bit 30: its low 2 bits
          // go to word 0 and q >> 2 puts the third in bit 0 of word 1. The last code of a row ends
          // on a word boundary, so this never reaches the next row.
          if (bit % 32 + bits > 32) words[bit / 32 + 1] |= q >> (32 - bit % 32);
        }
      }
      convert(DT::F32, sc.data(), 1, w.dtype, scales.bytes() + r * groups * int64_t(w.itemsize()), groups);
      convert(DT::F32, bi.data(), 1, w.dtype, biases.bytes() + r * groups * int64_t(w.itemsize()), groups);
    }
  });
  return {std::move(wq), std::move(scales), std::move(biases)};
}

Tensor dequantize(const Tensor& w_in, const Tensor& scales_in, const Tensor* biases_in, const QFormat& fmt,
                  std::optional<DT> dtype) {
  // These locals hold the memory that m points into, so they must live until the parallel loop has
  // finished.
  Tensor w = make_contiguous(w_in), scales = make_contiguous(scales_in);
  std::optional<Tensor> biases;
  if (biases_in) biases = make_contiguous(*biases_in);
  QMatrix m = quant_matrix(fmt, w, scales, biases ? &*biases : nullptr, "dequantize");
  // Non-affine scales are uint8 and cannot supply a float type, hence the fixed default.
  DT out_type = dtype ? *dtype : (fmt.affine() ? scales.dtype : DT::BF16);
  if (!dt_is_float(out_type) || out_type == DT::F64)
    fail(std::string("[dequantize] The output type must be a floating type but got ") + dt_name(out_type) + ".");
  Shape out_shape(w.shape.begin(), w.shape.end() - 1);
  out_shape.push_back(m.cols);
  Tensor out = new_tensor(out_type, out_shape);
  // Spans all batch entries, unlike m.rows; the row pointers and parameter indexes of m simply
  // continue across them.
  const int64_t total_rows = w.size() / std::max<int64_t>(1, w.shape.back());
  // The grain aims at about 16384 values per piece: 4 rows at 4096 columns, and a single row once
  // a row is wider than that.
  parallel_for(total_rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, m.cols)), [&](int64_t r0, int64_t r1) {
    if (out_type == DT::F32) {
      dequant_block(m, r0, r1 - r0, 0, m.cols, out.ptr<float>() + r0 * m.cols, m.cols);
      return;
    }
    // Other output types go through one f32 row buffer per piece, because dequant_block writes
    // only f32.
    std::vector<float> tmp(m.cols);
    for (int64_t r = r0; r < r1; ++r) {
      dequant_block(m, r, 1, 0, m.cols, tmp.data(), m.cols);
      convert(DT::F32, tmp.data(), 1, out_type, out.bytes() + r * m.cols * int64_t(out.itemsize()), m.cols);
    }
  });
  return out;
}

}  // namespace tessel::tcr::detail
