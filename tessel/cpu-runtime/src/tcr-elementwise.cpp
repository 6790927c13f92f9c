// Elementwise engine: broadcast the operands to the output shape, collapse axes that are
// contiguous for every operand, then run each inner row in blocks: load (convert) into the
// compute type, apply the operation, store (convert) into the output type.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "tcr-kernels.h"
#include "tcr-simd.h"
#include "tcr-sin-lanes.h"
#include "tcr-gated-lanes.h"
#include "tcr-thread-pool.h"
#include "tcr-vec.h"

namespace tessel::tcr::detail {
namespace {

constexpr int64_t kBlock = 1024;
constexpr int kMaxInputs = 3;

// Compute type of an operation: f32 for float results of half/f32 inputs, f64 for f64,
// int64 for integer and bool work.
enum class CT { F32, F64, I64 };

CT compute_type_for(DT t) {
  if (t == DT::F64) return CT::F64;
  if (dt_is_float(t)) return CT::F32;
  return CT::I64;
}

DT ct_dtype(CT c) { return c == CT::F32 ? DT::F32 : c == CT::F64 ? DT::F64 : DT::I64; }

using BlockFn = std::function<void(void* out, const void* const* in, int64_t n)>;

// The strides of the operands of one pass (the inputs, or a copy's source and target), kept
// inline: every elementwise call and every copy collapses its axes.
struct OperandStrides {
  std::array<Shape, kMaxInputs + 1> of;
  size_t count = 0;

  void push_back(Shape strides) { of[count++] = std::move(strides); }
  size_t size() const { return count; }
  Shape& operator[](size_t k) { return of[k]; }
  const Shape& operator[](size_t k) const { return of[k]; }
};

struct Layout {
  Shape shape;                 // collapsed output shape
  OperandStrides in_strides;   // collapsed operand strides
};

Layout collapse(const Shape& shape, const OperandStrides& strides) {
  Layout l;
  l.in_strides.count = strides.size();
  // Drop unit axes; merge an axis into the next when every operand steps through them as one.
  for (int i = 0; i < static_cast<int>(shape.size()); ++i) {
    if (shape[i] == 1) continue;
    if (!l.shape.empty()) {
      bool mergeable = true;
      for (size_t k = 0; k < strides.size(); ++k)
        if (l.in_strides[k].back() != strides[k][i] * shape[i]) mergeable = false;
      if (mergeable) {
        l.shape.back() *= shape[i];
        for (size_t k = 0; k < strides.size(); ++k) l.in_strides[k].back() = strides[k][i];
        continue;
      }
    }
    l.shape.push_back(shape[i]);
    for (size_t k = 0; k < strides.size(); ++k) l.in_strides[k].push_back(strides[k][i]);
  }
  if (l.shape.empty()) {
    l.shape.push_back(1);
    for (size_t k = 0; k < strides.size(); ++k) l.in_strides[k] = Shape{1};
  }
  return l;
}

// run() for operands that are all row-contiguous in the output's shape: the output as one row,
// blocked exactly as the general path blocks a row.
void run_flat(const std::vector<const Tensor*>& inputs, Tensor& out, CT ct, const BlockFn& fn, int64_t total,
              int64_t chunk) {
  const DT cdt = ct_dtype(ct);
  const int nin = static_cast<int>(inputs.size());
  const int64_t blocks = (total + kBlock - 1) / kBlock;
  parallel_for(blocks, std::max<int64_t>(1, chunk / std::min(total, kBlock)), [&](int64_t b0, int64_t b1) {
    alignas(64) unsigned char scratch[kMaxInputs + 1][kBlock * 8];
    for (int64_t unit = b0; unit < b1; ++unit) {
      const int64_t col0 = unit * kBlock, n = std::min(kBlock, total - col0);
      const void* in_ptrs[kMaxInputs];
      for (int k = 0; k < nin; ++k) {
        const Tensor& t = *inputs[k];
        const char* base = static_cast<const char*>(t.buf->data()) + (t.offset + col0) * int64_t(t.itemsize());
        if (t.dtype == cdt) {
          in_ptrs[k] = base;
        } else {
          convert(t.dtype, base, 1, cdt, scratch[k], n);
          in_ptrs[k] = scratch[k];
        }
      }
      char* dst = out.bytes() + col0 * int64_t(out.itemsize());
      if (out.dtype == cdt) {
        fn(dst, in_ptrs, n);
      } else {
        fn(scratch[kMaxInputs], in_ptrs, n);
        convert(cdt, scratch[kMaxInputs], 1, out.dtype, dst, n);
      }
    }
  });
}

// Runs fn over the output, which must be a fresh row-contiguous tensor of the broadcast shape.
// A thread takes at least `chunk` entries: work costlier per entry than a load and a store
// splits sooner.
void run(const std::vector<const Tensor*>& inputs, Tensor& out, CT ct, const BlockFn& fn, int64_t chunk = 16384) {
  int64_t total = out.size();
  if (total == 0) return;
  bool flat = true;
  for (auto* t : inputs) flat = flat && t->shape == out.shape && t->row_contiguous();
  if (flat) return run_flat(inputs, out, ct, fn, total, chunk);
  OperandStrides strides;
  for (auto* t : inputs) strides.push_back(broadcast_view(*t, out.shape, "elementwise").strides);
  Layout l = collapse(out.shape, strides);
  int nd = static_cast<int>(l.shape.size());
  int64_t inner = l.shape[nd - 1];
  int64_t blocks_per_row = (inner + kBlock - 1) / kBlock;
  int64_t rows = total / inner;
  DT cdt = ct_dtype(ct);
  int nin = static_cast<int>(inputs.size());

  parallel_for(rows * blocks_per_row, std::max<int64_t>(1, chunk / std::min(inner, kBlock)), [&](int64_t b0, int64_t b1) {
    alignas(64) unsigned char scratch[kMaxInputs + 1][kBlock * 8];
    for (int64_t unit = b0; unit < b1; ++unit) {
      int64_t row = unit / blocks_per_row;
      int64_t col0 = (unit % blocks_per_row) * kBlock;
      int64_t n = std::min(kBlock, inner - col0);
      const void* in_ptrs[kMaxInputs];
      for (int k = 0; k < nin; ++k) {
        int64_t off = inputs[k]->offset;
        int64_t rem = row;
        for (int d = nd - 2; d >= 0; --d) {
          off += (rem % l.shape[d]) * l.in_strides[k][d];
          rem /= l.shape[d];
        }
        int64_t stride = l.in_strides[k][nd - 1];
        off += col0 * stride;
        const char* base = static_cast<const char*>(inputs[k]->buf->data()) + off * int64_t(inputs[k]->itemsize());
        if (inputs[k]->dtype == cdt && stride == 1) {
          in_ptrs[k] = base;
        } else {
          convert(inputs[k]->dtype, base, stride, cdt, scratch[k], n);
          in_ptrs[k] = scratch[k];
        }
      }
      char* dst = out.bytes() + (row * inner + col0) * int64_t(out.itemsize());
      if (out.dtype == cdt) {
        fn(dst, in_ptrs, n);
      } else {
        fn(scratch[kMaxInputs], in_ptrs, n);
        convert(cdt, scratch[kMaxInputs], 1, out.dtype, dst, n);
      }
    }
  });
}

template <class C>
C unary_value(UnaryOp op, C x) {
  if constexpr (std::is_floating_point_v<C>) {
    switch (op) {
      case UnaryOp::Negative: return -x;
      case UnaryOp::Exp: return std::exp(x);
      case UnaryOp::Sqrt: return std::sqrt(x);
      case UnaryOp::Log1p: return std::log1p(x);
      case UnaryOp::Sigmoid: return C(1) / (C(1) + std::exp(-x));
      case UnaryOp::Tanh: return std::tanh(x);
      case UnaryOp::Cos: return std::cos(x);
      case UnaryOp::Sin: return std::sin(x);
      case UnaryOp::Erf: return std::erf(x);
      case UnaryOp::Abs: return std::fabs(x);
      case UnaryOp::Log: return std::log(x);
      case UnaryOp::Square: return x * x;
      case UnaryOp::Rsqrt: return C(1) / std::sqrt(x);
      case UnaryOp::Silu: return x / (C(1) + std::exp(-x));
    }
  } else {
    switch (op) {
      case UnaryOp::Negative: return -x;
      case UnaryOp::Abs: return x < 0 ? -x : x;
      case UnaryOp::Square: return x * x;
      default: return x;
    }
  }
  return x;
}

bool within(const float* a, int64_t n, float limit) {
  float worst = 0.0f;
  for (int64_t i = 0; i < n; ++i) worst = std::fmax(worst, std::fabs(a[i]));
  return worst <= limit;  // NaN lanes are skipped here and come out NaN from either path
}

void unary_f32(UnaryOp op, float* o, const float* a, int64_t n) {
  switch (op) {
    case UnaryOp::Sin:
      if (within(a, n, kSinLanesLimit)) {
        vec::map(o, a, n, sin_lanes);
        return;
      }
      break;
    case UnaryOp::Negative: for (int64_t i = 0; i < n; ++i) o[i] = -a[i]; return;
    case UnaryOp::Exp: vec::map(o, a, n, [](vec::V v) { return vec::exp(v); }); return;
    case UnaryOp::Sqrt: for (int64_t i = 0; i < n; ++i) o[i] = std::sqrt(a[i]); return;
    case UnaryOp::Sigmoid: vec::map(o, a, n, [](vec::V v) { return vec::sigmoid(v); }); return;
    case UnaryOp::Silu: vec::map(o, a, n, [](vec::V v) { return vec::mul(v, vec::sigmoid(v)); }); return;
    case UnaryOp::Tanh: vec::map(o, a, n, [](vec::V v) { return vec::tanh(v); }); return;
    case UnaryOp::Square: for (int64_t i = 0; i < n; ++i) o[i] = a[i] * a[i]; return;
    case UnaryOp::Abs: for (int64_t i = 0; i < n; ++i) o[i] = std::fabs(a[i]); return;
    default: break;
  }
  for (int64_t i = 0; i < n; ++i) o[i] = unary_value<float>(op, a[i]);
}

template <class C>
C binary_value(BinaryOp op, C a, C b) {
  switch (op) {
    case BinaryOp::Add: return a + b;
    case BinaryOp::Subtract: return a - b;
    case BinaryOp::Multiply: return a * b;
    case BinaryOp::Divide:
      if constexpr (std::is_floating_point_v<C>) return a / b;
      else return b == 0 ? 0 : a / b;
    case BinaryOp::FloorDivide:
      if constexpr (std::is_floating_point_v<C>) {
        return std::floor(a / b);
      } else {
        if (b == 0) return 0;
        C q = a / b;
        return (q * b != a && ((a < 0) != (b < 0))) ? q - 1 : q;
      }
    case BinaryOp::Maximum:
      if constexpr (std::is_floating_point_v<C>) return (a != a || b != b) ? a + b : (a > b ? a : b);
      else return a > b ? a : b;
    case BinaryOp::Minimum:
      if constexpr (std::is_floating_point_v<C>) return (a != a || b != b) ? a + b : (a < b ? a : b);
      else return a < b ? a : b;
    case BinaryOp::GreaterEqual: return a >= b ? 1 : 0;
    case BinaryOp::Greater: return a > b ? 1 : 0;
    case BinaryOp::Less: return a < b ? 1 : 0;
    case BinaryOp::LessEqual: return a <= b ? 1 : 0;
    case BinaryOp::Equal: return a == b ? 1 : 0;
    case BinaryOp::NotEqual: return a != b ? 1 : 0;
    case BinaryOp::Power:
      if constexpr (std::is_floating_point_v<C>) {
        return std::pow(a, b);
      } else {
        C r = 1;
        for (C e = b; e > 0; --e) r *= a;
        return r;
      }
  }
  return a;
}

void binary_f32(BinaryOp op, float* o, const float* a, const float* b, int64_t n) {
  switch (op) {
    case BinaryOp::Add: for (int64_t i = 0; i < n; ++i) o[i] = a[i] + b[i]; return;
    case BinaryOp::Subtract: for (int64_t i = 0; i < n; ++i) o[i] = a[i] - b[i]; return;
    case BinaryOp::Multiply: for (int64_t i = 0; i < n; ++i) o[i] = a[i] * b[i]; return;
    case BinaryOp::Divide: for (int64_t i = 0; i < n; ++i) o[i] = a[i] / b[i]; return;
    default: for (int64_t i = 0; i < n; ++i) o[i] = binary_value<float>(op, a[i], b[i]); return;
  }
}

bool is_comparison(BinaryOp op) {
  return op == BinaryOp::GreaterEqual || op == BinaryOp::Greater || op == BinaryOp::Less ||
         op == BinaryOp::LessEqual || op == BinaryOp::Equal || op == BinaryOp::NotEqual;
}

const char* binary_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "add";
    case BinaryOp::Subtract: return "subtract";
    case BinaryOp::Multiply: return "multiply";
    case BinaryOp::Divide: return "divide";
    case BinaryOp::FloorDivide: return "floor_divide";
    case BinaryOp::Maximum: return "maximum";
    case BinaryOp::Minimum: return "minimum";
    case BinaryOp::GreaterEqual: return "greater_equal";
    case BinaryOp::Greater: return "greater";
    case BinaryOp::Less: return "less";
    case BinaryOp::LessEqual: return "less_equal";
    case BinaryOp::Equal: return "equal";
    case BinaryOp::NotEqual: return "not_equal";
    case BinaryOp::Power: return "power";
  }
  return "binary";
}

void check_real(DT t, const char* op) {
  if (t == DT::C64) fail(std::string("[") + op + "] complex arrays are not supported by the CPU runtime.");
}

}  // namespace

Tensor unary(UnaryOp op, const Tensor& a) {
  check_real(a.dtype, "unary");
  bool float_result = op != UnaryOp::Negative && op != UnaryOp::Abs && op != UnaryOp::Square;
  DT out_type = a.dtype;
  if (float_result && !dt_is_float(a.dtype)) out_type = DT::F32;
  if (op == UnaryOp::Negative && a.dtype == DT::Bool) fail("[negative] The negative of a boolean array is not supported.");
  Tensor out = new_tensor(out_type, a.shape);
  CT ct = compute_type_for(out_type);
  run({&a}, out, ct, [&](void* o, const void* const* in, int64_t n) {
    if (ct == CT::F32) {
      unary_f32(op, static_cast<float*>(o), static_cast<const float*>(in[0]), n);
    } else if (ct == CT::F64) {
      auto* po = static_cast<double*>(o);
      auto* pa = static_cast<const double*>(in[0]);
      for (int64_t i = 0; i < n; ++i) po[i] = unary_value<double>(op, pa[i]);
    } else {
      auto* po = static_cast<int64_t*>(o);
      auto* pa = static_cast<const int64_t*>(in[0]);
      for (int64_t i = 0; i < n; ++i) po[i] = unary_value<int64_t>(op, pa[i]);
    }
  });
  return out;
}

Tensor binary(BinaryOp op, const Tensor& a, const Tensor& b) {
  const char* name = binary_name(op);
  check_real(a.dtype, name);
  check_real(b.dtype, name);
  Shape shape = broadcast_shapes(a.shape, b.shape, name);
  DT work = promote(a.dtype, b.dtype);
  DT out_type = work;
  if (is_comparison(op)) out_type = DT::Bool;
  else if ((op == BinaryOp::Divide || op == BinaryOp::Power) && !dt_is_float(work)) {
    if (op == BinaryOp::Divide) { out_type = DT::F32; work = DT::F32; }
  }
  Tensor out = new_tensor(out_type, shape);
  CT ct = compute_type_for(work);
  run({&a, &b}, out, ct, [&](void* o, const void* const* in, int64_t n) {
    if (ct == CT::F32) {
      binary_f32(op, static_cast<float*>(o), static_cast<const float*>(in[0]), static_cast<const float*>(in[1]), n);
    } else if (ct == CT::F64) {
      auto* po = static_cast<double*>(o);
      auto* pa = static_cast<const double*>(in[0]);
      auto* pb = static_cast<const double*>(in[1]);
      for (int64_t i = 0; i < n; ++i) po[i] = binary_value<double>(op, pa[i], pb[i]);
    } else {
      auto* po = static_cast<int64_t*>(o);
      auto* pa = static_cast<const int64_t*>(in[0]);
      auto* pb = static_cast<const int64_t*>(in[1]);
      for (int64_t i = 0; i < n; ++i) po[i] = binary_value<int64_t>(op, pa[i], pb[i]);
    }
  });
  return out;
}

namespace {

// x rounded to type t and read back (a no-op for f32).
void round_through(DT t, float* x, int64_t n) {
  if (t == DT::F32) return;
  alignas(64) uint16_t tmp[kBlock];
  convert(DT::F32, x, 1, t, tmp, n);
  convert(t, tmp, 1, DT::F32, x, n);
}


// silu(g) * u of n (at most kBlock) values of a gate of type g_type: the sigmoid and the gate's
// product with it rounded to g_type, as the separate operations round them.
void swiglu_block(DT g_type, const float* g, const float* u, float* o, int64_t n) {
  alignas(64) float act[kBlock];
  unary_f32(UnaryOp::Sigmoid, act, g, n);
  round_through(g_type, act, n);
  for (int64_t i = 0; i < n; ++i) act[i] = g[i] * act[i];
  round_through(g_type, act, n);
  binary_f32(BinaryOp::Multiply, o, act, u, n);
}

// A gated activation (swiglu_row_lanes or geglu_row_lanes) of `rows` rows of n entries of type t
// (row r of the gate at gate + r * stride entries, of up at up + r * stride) into the
// row-contiguous out, in register lanes; the rows are shared out in blocks of kBlock entries,
// `grain` entries or more to a task.
template <class Lanes>
void gated_rows(const Lanes& lanes, int64_t grain, DT t, const char* gate, const char* up, int64_t stride, char* out,
                int64_t rows, int64_t n) {
  const int64_t size = int64_t(dt_size(t));
  const int64_t blocks_per_row = (n + kBlock - 1) / kBlock;
  parallel_for(rows * blocks_per_row, std::max<int64_t>(1, grain / std::min(n, kBlock)), [&](int64_t b0, int64_t b1) {
    for (int64_t unit = b0; unit < b1; ++unit) {
      const int64_t row = unit / blocks_per_row, col0 = (unit % blocks_per_row) * kBlock;
      const int64_t at = (row * stride + col0) * size;
      lanes(t, gate + at, up + at, out + (row * n + col0) * size, std::min(kBlock, n - col0));
    }
  });
}

void swiglu_rows(DT t, const char* gate, const char* up, int64_t stride, char* out, int64_t rows, int64_t n) {
  gated_rows(swiglu_row_lanes, 16384, t, gate, up, stride, out, rows, n);
}

// A block's tanh costs some microseconds: a decode step's row of a few thousand entries is shared
// out a block per thread.
void geglu_rows(DT t, const char* gate, const char* up, int64_t stride, char* out, int64_t rows, int64_t n) {
  gated_rows(geglu_row_lanes, kBlock, t, gate, up, stride, out, rows, n);
}

// The checks both gated activations make of their gate and up halves.
void check_gate_and_up(const char* op, const Tensor& gate, const Tensor& up) {
  if (!dt_is_half_or_single(gate.dtype) || !dt_is_half_or_single(up.dtype))
    fail(std::string("[") + op + "] gate and up must be float16, bfloat16 or float32, got " + dt_name(gate.dtype) +
         " and " + dt_name(up.dtype) + ".");
  if (gate.shape != up.shape)
    fail(std::string("[") + op + "] gate " + shape_text(gate.shape) + " and up " + shape_text(up.shape) +
         " must have one shape.");
}

}  // namespace

Tensor swiglu(const Tensor& gate, const Tensor& up) {
  check_gate_and_up("swiglu", gate, up);
  Tensor out = new_tensor(promote(gate.dtype, up.dtype), gate.shape);
  const DT g_type = gate.dtype;
  if (kGatedLanes && up.dtype == g_type && gate.row_contiguous() && up.row_contiguous()) {
    if (out.size() > 0) swiglu_rows(g_type, gate.bytes(), up.bytes(), 0, out.bytes(), 1, out.size());
    return out;
  }
  run({&gate, &up}, out, CT::F32, [&](void* o, const void* const* in, int64_t n) {
    swiglu_block(g_type, static_cast<const float*>(in[0]), static_cast<const float*>(in[1]), static_cast<float*>(o), n);
  });
  return out;
}

namespace {

// gelu_tanh(g) * u of n (at most kBlock) values of a gate of type g_type, step by step as the
// separate operations of the tanh form give it: g * g in g_type, then the f32 constants'
// products and sums, the tanh, and the product with u, each in f32.
void geglu_block(DT g_type, const float* g, const float* u, float* o, int64_t n) {
  alignas(64) float c[kBlock], t[kBlock];
  auto with_constant = [&](BinaryOp op, float value, float* x) {
    std::fill_n(c, n, value);
    binary_f32(op, x, c, x, n);
  };
  binary_f32(BinaryOp::Multiply, t, g, g, n);
  round_through(g_type, t, n);
  with_constant(BinaryOp::Multiply, 0.0356774f, t);
  with_constant(BinaryOp::Add, 0.7978846f, t);
  binary_f32(BinaryOp::Multiply, t, g, t, n);
  unary_f32(UnaryOp::Tanh, t, t, n);
  with_constant(BinaryOp::Add, 1.0f, t);
  binary_f32(BinaryOp::Multiply, t, g, t, n);
  with_constant(BinaryOp::Multiply, 0.5f, t);
  binary_f32(BinaryOp::Multiply, o, t, u, n);
}

}  // namespace

Tensor geglu(const Tensor& gate, const Tensor& up) {
  check_gate_and_up("geglu", gate, up);
  Tensor out = new_tensor(gate.dtype, gate.shape);
  const DT g_type = gate.dtype;
  if (kGatedLanes && up.dtype == g_type && gate.row_contiguous() && up.row_contiguous()) {
    if (out.size() > 0) geglu_rows(g_type, gate.bytes(), up.bytes(), 0, out.bytes(), 1, out.size());
    return out;
  }
  // A block's tanh and dozen passes cost some microseconds: a decode step's row of a few
  // thousand entries is shared out a block per thread.
  run({&gate, &up}, out, CT::F32, [&](void* o, const void* const* in, int64_t n) {
    geglu_block(g_type, static_cast<const float*>(in[0]), static_cast<const float*>(in[1]), static_cast<float*>(o), n);
  }, kBlock);
  return out;
}

Tensor softcap(const Tensor& x, const Tensor& cap) {
  if (!dt_is_half_or_single(x.dtype) || !dt_is_half_or_single(cap.dtype))
    fail(std::string("[softcap] x and cap must be float16, bfloat16 or float32, got ") + dt_name(x.dtype) + " and " +
         dt_name(cap.dtype) + ".");
  if (cap.ndim() != 0) fail("[softcap] cap must be a scalar, got shape " + shape_text(cap.shape) + ".");
  float c = 0.0f;
  convert(cap.dtype, cap.bytes(), 1, DT::F32, &c, 1);
  const DT type = promote(x.dtype, cap.dtype);
  Tensor out = new_tensor(type, x.shape);
  run({&x}, out, CT::F32, [&](void* o, const void* const* in, int64_t n) {
    alignas(64) float cs[kBlock];
    float* t = static_cast<float*>(o);
    std::fill_n(cs, n, c);
    binary_f32(BinaryOp::Divide, t, static_cast<const float*>(in[0]), cs, n);
    round_through(type, t, n);
    unary_f32(UnaryOp::Tanh, t, t, n);
    round_through(type, t, n);
    binary_f32(BinaryOp::Multiply, t, t, cs, n);
  });
  return out;
}

namespace {

// The gated activation of the two halves of x's last axis, gate first: read in place by the
// register lanes (rows) where they take x, else as two views through the elementwise form (pair).
template <class Rows, class Pair>
Tensor gated_halves(const char* op, const Tensor& x, const Rows& rows, const Pair& pair) {
  if (x.ndim() == 0 || x.shape.back() % 2 != 0)
    fail(std::string("[") + op + "] the last axis of " + shape_text(x.shape) + " does not split into two halves.");
  const int64_t half = x.shape.back() / 2;
  if (kGatedLanes && dt_is_half_or_single(x.dtype) && x.row_contiguous()) {
    Shape shape = x.shape;
    shape.back() = half;
    Tensor out = new_tensor(x.dtype, shape);
    if (out.size() > 0)
      rows(x.dtype, x.bytes(), x.bytes() + half * int64_t(x.itemsize()), 2 * half, out.bytes(), out.size() / half,
           half);
    return out;
  }
  Tensor gate = x;
  gate.shape.back() = half;
  Tensor up = gate;
  up.offset += half * gate.strides.back();
  return pair(gate, up);
}

}  // namespace

Tensor swiglu_halves(const Tensor& x) {
  return gated_halves("swiglu", x, swiglu_rows, [](const Tensor& g, const Tensor& u) { return swiglu(g, u); });
}

Tensor geglu_halves(const Tensor& x) {
  return gated_halves("geglu", x, geglu_rows, [](const Tensor& g, const Tensor& u) { return geglu(g, u); });
}

namespace {

// A gated activation of n gate and up sums of a product whose output type is `type`: both
// rounded to type in place as the product would store them, then per kBlock entries either
// lanes(type, gate, up, out, c) (register lanes that store type themselves) or block(type, gate,
// up, act, c) into f32 stored at out in type.
template <class Block>
void gated_of_sums(DT type, float* gate, float* up, void* out, int64_t n, const Block& block,
                   void (*lanes)(DT, const float*, const float*, void*, int64_t) = nullptr) {
  const size_t size = dt_size(type);
  for (int64_t c0 = 0; c0 < n; c0 += kBlock) {
    const int64_t c = std::min(kBlock, n - c0);
    round_through(type, gate + c0, c);
    round_through(type, up + c0, c);
    char* at = static_cast<char*>(out) + c0 * int64_t(size);
    if (lanes) {
      lanes(type, gate + c0, up + c0, at, c);
    } else if (type == DT::F32) {
      block(type, gate + c0, up + c0, reinterpret_cast<float*>(at), c);
    } else {
      alignas(64) float act[kBlock];
      block(type, gate + c0, up + c0, act, c);
      convert(DT::F32, act, 1, type, at, c);
    }
  }
}

}  // namespace

void swiglu_of_sums(DT type, float* gate, float* up, void* out, int64_t n) {
  gated_of_sums(type, gate, up, out, n, swiglu_block);
}

void geglu_of_sums(DT type, float* gate, float* up, void* out, int64_t n) {
  gated_of_sums(type, gate, up, out, n, geglu_block, kGatedLanes ? geglu_sums_lanes : nullptr);
}

Tensor where(const Tensor& cond, const Tensor& x, const Tensor& y) {
  check_real(x.dtype, "where");
  check_real(y.dtype, "where");
  Shape shape = broadcast_shapes(broadcast_shapes(cond.shape, x.shape, "where"), y.shape, "where");
  DT out_type = promote(x.dtype, y.dtype);
  Tensor out = new_tensor(out_type, shape);
  CT ct = compute_type_for(out_type);
  run({&cond, &x, &y}, out, ct, [&](void* o, const void* const* in, int64_t n) {
    auto go = [&](auto zero) {
      using C = decltype(zero);
      auto* po = static_cast<C*>(o);
      auto* pc = static_cast<const C*>(in[0]);
      auto* px = static_cast<const C*>(in[1]);
      auto* py = static_cast<const C*>(in[2]);
      for (int64_t i = 0; i < n; ++i) po[i] = pc[i] != C(0) ? px[i] : py[i];
    };
    if (ct == CT::F32) go(0.0f);
    else if (ct == CT::F64) go(0.0);
    else go(int64_t{0});
  });
  return out;
}

void copy_into(const Tensor& src, const Tensor& dst) {
  if (dst.size() == 0) return;
  Tensor s = broadcast_view(src, dst.shape, "copy");
  OperandStrides strides;
  strides.push_back(s.strides);
  strides.push_back(dst.strides);
  Layout l = collapse(dst.shape, strides);
  int nd = static_cast<int>(l.shape.size());
  int64_t inner = l.shape[nd - 1];
  int64_t rows = dst.size() / inner;
  size_t ss = s.itemsize(), ds = dst.itemsize();
  // A job takes 16K entries or more: a prefill chunk's keys written into a KV buffer (one row
  // of 32K entries per head, landing on fresh pages that fault in as they are written) go out
  // a head per thread.
  parallel_for(rows, std::max<int64_t>(1, 16384 / inner), [&](int64_t r0, int64_t r1) {
    alignas(64) unsigned char tmp[kBlock * 8];
    for (int64_t row = r0; row < r1; ++row) {
      int64_t so = s.offset, d_o = dst.offset, rem = row;
      for (int d = nd - 2; d >= 0; --d) {
        int64_t i = rem % l.shape[d];
        rem /= l.shape[d];
        so += i * l.in_strides[0][d];
        d_o += i * l.in_strides[1][d];
      }
      const char* sp = static_cast<const char*>(s.buf->data()) + so * int64_t(ss);
      char* dp = static_cast<char*>(dst.buf->data()) + d_o * int64_t(ds);
      int64_t sstride = l.in_strides[0][nd - 1], dstride = l.in_strides[1][nd - 1];
      if (dstride == 1) {
        convert(s.dtype, sp, sstride, dst.dtype, dp, inner);
      } else {
        for (int64_t c0 = 0; c0 < inner; c0 += kBlock) {
          int64_t n = std::min(kBlock, inner - c0);
          convert(s.dtype, sp + c0 * sstride * int64_t(ss), sstride, dst.dtype, tmp, n);
          for (int64_t i = 0; i < n; ++i)
            std::memcpy(dp + (c0 + i) * dstride * int64_t(ds), tmp + i * ds, ds);
        }
      }
    }
  });
}

Tensor astype(const Tensor& a, DT dtype) {
  if (a.dtype == dtype) return a;
  check_real(a.dtype, "astype");
  check_real(dtype, "astype");
  Tensor out = new_tensor(dtype, a.shape);
  copy_into(a, out);
  return out;
}

Tensor contiguous_copy(const Tensor& a) {
  Tensor out = new_tensor(a.dtype, a.shape);
  copy_into(a, out);
  return out;
}

Tensor make_contiguous(const Tensor& a) { return a.row_contiguous() ? a : contiguous_copy(a); }

}  // namespace tessel::tcr::detail
