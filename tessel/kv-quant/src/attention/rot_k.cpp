// The Walsh-Hadamard key rotation: the matrix form, the fast-transform kernels with the CPU
// implementations behind their names, and the switch that chooses between them.

#include "tessel/kv-quant/rot_k.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "kernel_buffers.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

// Values that share one scale and one bias. The shader text repeats the number as GROUP_SIZE_C, so
// changing it here alone would make the CPU and GPU forms disagree. 64 being a multiple of 4 also
// lets each group start on a whole code word.
constexpr int32_t kGroup = 64;

// Clearing the lowest set bit leaves 0 only for a power of two: 64 & 63 is 0, 96 & 95 is 64. The n
// >= 1 test keeps out zero, which would pass the bit test, and negatives.
bool is_power_of_two(int64_t n) { return n >= 1 && (n & (n - 1)) == 0; }

// The smallest k with 2^k >= d, so it is exact only for powers of two (64 gives 6, 96 would give
// 7). The kernel lookups check d before using the result as a slot index.
int log2_of(int32_t d) {
  int k = 0;
  while ((1 << k) < d) ++k;
  return k;
}

// The in-place butterfly in Sylvester order, then the 1/sqrt(D) normalization: each stage forms
// a + b and a - b of the same pairs as the kernel body's stages, so both give the same bits.
// `in` and `x` may be the same row.
void fwht_row(const float* in, float* x, int32_t d, float inv_sqrt) {
  // Distance between the two elements of a pair; it doubles with each stage, and log2(d) stages
  // complete the transform.
  int32_t h = 1;
#if defined(__AVX2__)
  // The three stages inside each run of eight values, in registers.
  for (int32_t i = 0; i < d; i += 8) {
    // The whole run of eight is loaded before anything is stored, which is what lets `in` and `x`
    // be the same row. d must be a multiple of 8 here.
    __m256 v = _mm256_loadu_ps(in + i);
    __m256 s = _mm256_permute_ps(v, 0xB1);
    // For a neighbouring pair (a, b), v holds a, b and s holds b, a. The sum gives a + b in the
    // even lane, s - v gives a - b in the odd lane, and mask 0xAA takes the odd lanes from the
    // difference.
    v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xAA);
    // The same step at distance 2: the pairs of lanes swap within each 128-bit half, and 0xCC
    // takes lanes 2, 3, 6 and 7 from the difference.
    s = _mm256_permute_ps(v, 0x4E);
    v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xCC);
    // Distance 4 crosses the 128-bit halves, which permute_ps cannot do, so the halves themselves
    // are swapped.
    s = _mm256_permute2f128_ps(v, v, 0x01);
    v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xF0);
    _mm256_storeu_ps(x + i, v);
  }
  // Stages 1, 2 and 4 are done, so the general loop goes on at 8; for d = 32 it runs just the
  // stages 8 and 16.
  h = 8;
#else
  if (in != x) std::memcpy(x, in, sizeof(float) * static_cast<size_t>(d));
#endif
  for (; h < d; h <<= 1) {
    // Each block of 2h elements pairs its lower half with its upper half, and blocks do not
    // overlap.
    for (int32_t i = 0; i < d; i += 2 * h) {
      float* lo = x + i;
      float* hi = x + i + h;
      for (int32_t j = 0; j < h; ++j) {
        // Both values are read before either is written, since the results replace them in place.
        const float a = lo[j], b = hi[j];
        lo[j] = a + b;
        hi[j] = a - b;
      }
    }
  }
  for (int32_t j = 0; j < d; ++j) x[j] *= inv_sqrt;
}

// With this factor the transform is orthonormal, so applying it twice gives the input back up to
// rounding. d = 64 gives 0.125.
float inv_sqrt_of(int32_t d) { return 1.0f / std::sqrt(static_cast<float>(d)); }

// CPU counterpart of the rotate kernel: one thread group there is one row here. Rows are
// independent, so they can be split among threads freely.
void run_rotate(int32_t d, const mlx::KernelLaunch& launch) {
  const int64_t rows = kernel_groups(launch, d);
  const float* in = input_of<float>(launch, 0, Dtype::F32, rows * d);
  float* out = output_of<float>(launch, 0, Dtype::F32, rows * d);
  const float inv = inv_sqrt_of(d);
  launch.parallel_for(rows, 256, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      fwht_row(in + r * d, out + r * d, d, inv);
    }
  });
}

// One group of 64 rotated values as the fused kernel writes it: scale (max - min) / 255, bias
// min, codes round((x - bias) / scale) in 0..255, all zero for a constant group.
void quantize_group(const float* x, uint8_t* codes, float* scale_out, float* bias_out) {
  float gmax = x[0], gmin = x[0];
  for (int i = 1; i < kGroup; ++i) {
    gmax = std::max(gmax, x[i]);
    gmin = std::min(gmin, x[i]);
  }
  // A constant group gets scale 0 and is restored by its bias alone. Example: min -1 and max 1.55
  // give scale 0.01, and x = 0 becomes code round(1 / 0.01) = 100.
  const float scale = gmax > gmin ? (gmax - gmin) / 255.0f : 0.0f;
  for (int i = 0; i < kGroup; ++i) {
    float code = 0.0f;
    // Testing the scale rather than gmax > gmin also covers a range so small that the division by
    // 255 underflows to 0. The clamp keeps rounding in the division from pushing a code out of the
    // byte.
    if (scale > 0.0f) code = std::clamp(std::round((x[i] - gmin) / scale), 0.0f, 255.0f);
    codes[i] = static_cast<uint8_t>(code);
  }
  *scale_out = scale;
  *bias_out = gmin;
}

void run_quantize(int32_t d, const mlx::KernelLaunch& launch) {
  const int64_t rows = kernel_groups(launch, d);
  const int32_t groups = d / kGroup;
  const float* in = input_of<float>(launch, 0, Dtype::F32, rows * d);
  // One byte per value, so a row takes d / 4 words; for d = 128 that is 32 words, 2 scales and 2
  // biases.
  auto* codes = output_of<uint32_t>(launch, 0, Dtype::U32, rows * d / 4);
  float* scales = output_of<float>(launch, 1, Dtype::F32, rows * groups);
  float* biases = output_of<float>(launch, 2, Dtype::F32, rows * groups);
  const float inv = inv_sqrt_of(d);
  launch.parallel_for(rows, 64, [&](int64_t begin, int64_t end) {
    // Scratch for one rotated row, private to each chunk of rows and reused within it. Its 512
    // floats are the largest d the slots are built for; a larger d would overrun it.
    std::array<float, 512> row{};
    for (int64_t r = begin; r < end; ++r) {
      fwht_row(in + r * d, row.data(), d, inv);
      // Four codes to a word, lowest element in the lowest byte: the words' bytes in order.
      auto* bytes = reinterpret_cast<uint8_t*>(codes + r * d / 4);
      for (int32_t g = 0; g < groups; ++g)
        quantize_group(row.data() + g * kGroup, bytes + g * kGroup, scales + r * groups + g, biases + r * groups + g);
    }
  });
}

// Shader text shared by both kernels, with one thread per element and one thread group per row. In
// each stage the thread whose stage bit is clear does the pair's work and its partner idles: at
// stride 2, thread 5 combines elements 5 and 7. The barrier after each stage keeps the next one
// from reading stale values. The text ends with buf still unnormalized, so each caller's tail must
// apply INV_SQRT_D.
std::string rotate_body(int32_t d) {
  return "    constexpr uint D_C = " + std::to_string(d) + ";\n    constexpr uint LOG2_D_C = " +
         std::to_string(log2_of(d)) + R"(;
    const float INV_SQRT_D = 1.0f / sqrt(float(D_C));
    threadgroup float buf[D_C];
    uint row = threadgroup_position_in_grid.x;
    uint tid = thread_position_in_threadgroup.x;
    buf[tid] = float(inp[row * D_C + tid]);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = 0; s < LOG2_D_C; ++s) {
        uint stride = 1u << s;
        if ((tid & stride) == 0) {
            uint j = tid + stride;
            float a = buf[tid], b = buf[j];
            buf[tid] = a + b;
            buf[j] = a - b;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
)";
}

std::string rotate_kernel_body(int32_t d) { return rotate_body(d) + "    out[row * D_C + tid] = buf[tid] * INV_SQRT_D;\n"; }

// After the rotation, the first thread of each group scans its 64 values for the range, with
// barriers before and after so that it sees all normalized values and the others see its result.
// Four threads share each code word, hence the atomic OR: element 70 goes to word 17, shifted by
// 16 bits. OR can only set bits, so out_codes must start zeroed.
std::string quant_kernel_body(int32_t d) {
  return rotate_body(d) + "    constexpr uint GROUP_SIZE_C = 64;\n    constexpr uint GROUPS_ROW = " +
         std::to_string(d / kGroup) + ";\n    constexpr uint WORDS_ROW = " + std::to_string(d / 4) + R"(;
    threadgroup float grp_max[GROUPS_ROW];
    threadgroup float grp_min[GROUPS_ROW];
    float x_rot = buf[tid] * INV_SQRT_D;
    buf[tid] = x_rot;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    uint g = tid / GROUP_SIZE_C;
    uint lidg = tid % GROUP_SIZE_C;
    if (lidg == 0) {
        float mx = buf[g * GROUP_SIZE_C], mn = mx;
        for (uint i = 1; i < GROUP_SIZE_C; ++i) {
            mx = max(mx, buf[g * GROUP_SIZE_C + i]);
            mn = min(mn, buf[g * GROUP_SIZE_C + i]);
        }
        grp_max[g] = mx;
        grp_min[g] = mn;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float gmax = grp_max[g], gmin = grp_min[g];
    float scale = gmax > gmin ? (gmax - gmin) / 255.0f : 0.0f;
    float bias = gmin;
    uint code = scale > 0.0f ? uint(clamp(round((x_rot - bias) / scale), 0.0f, 255.0f)) : 0u;
    atomic_fetch_or_explicit((device atomic_uint*)&out_codes[row * WORDS_ROW + tid / 4], code << (8 * (tid % 4)),
                             memory_order_relaxed);
    if (lidg == 0) {
        out_scales[row * GROUPS_ROW + g] = scale;
        out_biases[row * GROUPS_ROW + g] = bias;
    }
)";
}

// Slots 5..9 (D = 32 ... 512); quantize slots 6..9.
struct Slots {
  std::array<std::unique_ptr<CodecKernel>, 10> rotate;
  std::array<std::unique_ptr<CodecKernel>, 10> quant;
  std::array<std::string, 10> rotate_names;
  std::array<std::string, 10> quant_names;
  // The index is log2(d), so slots 0 to 4 stay null, and so does quant[5], because a row of 32
  // values holds no whole group of 64. The input and output names must stay in the order in which
  // the run functions index them.
  Slots() {
    for (int k = 5; k <= 9; ++k) {
      const int32_t d = 1 << k;
      rotate_names[k] = "rot_k_fwht_rotate D=" + std::to_string(d);
      rotate[k] = std::make_unique<CodecKernel>(
          rotate_names[k].c_str(), "tessel_rot_k_fwht_rotate_d" + std::to_string(d), build_msl_header(),
          rotate_kernel_body(d), std::vector<std::string>{"inp"}, std::vector<std::string>{"out"},
          mlx::KernelImplementation{{"inp"}, {"out"}, [d](const mlx::KernelLaunch& l) { run_rotate(d, l); }});
      if (k < 6) continue;
      quant_names[k] = "rot_k_fwht_quantize D=" + std::to_string(d);
      quant[k] = std::make_unique<CodecKernel>(
          quant_names[k].c_str(), "tessel_rot_k_fwht_q8_d" + std::to_string(d), build_msl_header(),
          quant_kernel_body(d), std::vector<std::string>{"inp"},
          std::vector<std::string>{"out_codes", "out_scales", "out_biases"},
          mlx::KernelImplementation{{"inp"},
                                    {"out_codes", "out_scales", "out_biases"},
                                    [d](const mlx::KernelLaunch& l) { run_quantize(d, l); }});
    }
  }
};

// Built on first use, once even with concurrent callers, and kept until the program exits, so
// kernels handed out stay valid between calls.
Slots& slots() {
  static Slots s;
  return s;
}

// Flattens x to rows of d values and converts to F32, the type the CPU forms read.
Result<Array> rows_f32(const Array& x, int64_t rows, int32_t d) {
  Array flat = TRY(x.reshape({static_cast<int32_t>(rows), d}, Device::Gpu));
  if (flat.dtype() == Dtype::F32) return flat;
  return flat.astype(Dtype::F32, Device::Gpu);
}

// The product of every dimension but the last: {1, 8, 10, 128} gives 80, and a one-dimensional
// shape gives 1.
int64_t rows_of(const std::vector<int32_t>& shape) {
  int64_t n = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) n *= shape[i];
  return n;
}

// The shape is taken by value, so the caller's stays unchanged. It must not be empty; the
// quantizer rejects an empty shape first.
std::vector<int32_t> with_last(std::vector<int32_t> shape, int32_t last) {
  shape.back() = last;
  return shape;
}

}  // namespace

const std::string& build_msl_header() {
  static const std::string header =
      "// tessel_rot_k_fwht -- fused Walsh-Hadamard Transform + affine 8-bit quantize.\n"
      "// Header: device-independent helpers. D-specific constants in kernel body.\n";
  return header;
}

// Admits 32, 64, 128, 256 and 512, exactly the filled rotate slots. Widening the range means
// extending Slots and the row scratch in run_quantize too.
bool fwht_supports(int32_t d) { return d >= 32 && d <= 512 && is_power_of_two(d); }

Result<Array> hadamard_rotation(int32_t n) {
  if (!is_power_of_two(n))
    return common::fail(Error::mlx("rot_k: head_dim=" + std::to_string(n) +
                                   " is not a power of two; the Walsh-Hadamard rotation requires a power-of-two "
                                   "dimension. Use an affine K codec (--ctk q8_g128) for this head_dim."));
  const auto size = static_cast<size_t>(n);
  std::vector<float> m(size * size, 1.0f);
  // Doubles the finished e by e corner H into [H H; H -H] until it fills the matrix. From the
  // single 1, the first pass gives rows 1, 1 and 1, -1. This is the order the butterfly produces,
  // so both forms agree up to rounding.
  for (size_t e = 1; e < size; e <<= 1)
    for (size_t i = 0; i < e; ++i)
      for (size_t j = 0; j < e; ++j) {
        const float v = m[i * size + j];
        m[i * size + e + j] = v;
        m[(e + i) * size + j] = v;
        m[(e + i) * size + e + j] = -v;
      }
  const float inv = 1.0f / std::sqrt(static_cast<float>(n));
  for (float& v : m) v *= inv;
  std::vector<uint8_t> bytes(m.size() * 4);
  std::memcpy(bytes.data(), m.data(), bytes.size());
  return Array::from_bytes(bytes, {n, n}, Dtype::F32);
}

Result<Array> rotate_last_axis(const Array& x, const Array& rotation, Device device) {
  const std::vector<int32_t> shape = x.shape();
  if (shape.empty() || shape.back() == 0) return common::fail(Error::mlx("rotate_last_axis: empty shape"));
  const int32_t d = shape.back();
  // The matrix is brought to x's type, so the product is formed in that type.
  const Array r = rotation.dtype() == x.dtype() ? TRY(rotation.try_clone()) : TRY(rotation.astype(x.dtype(), device));
  const Array rows = TRY(x.reshape({static_cast<int32_t>(rows_of(shape)), d}, device));
  // Multiplying rows from the left matches the transform of each row because the Hadamard matrix
  // is symmetric.
  const Array product = TRY(mlx::ops::matmul::matmul(rows, r, device));
  return product.reshape(shape, device);
}

Result<const mlx::MetalKernel*> rotate_kernel_for_d(int32_t d) {
  if (!fwht_supports(d))
    return common::fail(Error::quant("rot_k FWHT rotate: no kernel specialization for head_dim " + std::to_string(d)));
  return slots().rotate[log2_of(d)]->get();
}

Result<const mlx::MetalKernel*> quant_kernel_for_d(int32_t d) {
  // 32 and 96 fail here, while 192 passes and is stopped by the power-of-two test below. What gets
  // through is 64, 128, 256 or 512, whose slots are all filled.
  if (d <= 0 || d % kGroup != 0)
    return common::fail(Error::quant("rot_k FWHT quantize: head_dim " + std::to_string(d) +
                                     " must be a positive multiple of the affine group size 64 (" +
                                     std::to_string(d / kGroup) + " whole groups per row)"));
  if (!is_power_of_two(d) || d > 512)
    return common::fail(Error::quant("rot_k FWHT quantize: no kernel specialization for head_dim " + std::to_string(d)));
  return slots().quant[log2_of(d)]->get();
}

Result<Array> rot_k_fwht_rotate_gpu(const Array& x, Device device) {
  (void)device;  // the kernel runs on the kernel stream whatever the caller's device
  const std::vector<int32_t> shape = x.shape();
  if (shape.empty()) return common::fail(Error::mlx("rot_k_fwht_rotate: empty shape"));
  const int32_t d = shape.back();
  if (!fwht_supports(d))
    return common::fail(Error::mlx("rot_k_fwht_rotate_gpu: D=" + std::to_string(d) + " not in supported set"));
  const int64_t rows = rows_of(shape);
  const Array input = TRY(rows_f32(x, rows, d));
  auto kernel = rotate_kernel_for_d(d);
  if (!kernel.ok())
    return common::fail(Error::mlx("rot_k_fwht_rotate D=" + std::to_string(d) + " kernel init: " +
                                   std::string(kernel.error().text())));
  KernelCall call;
  call.inputs = {&input};
  call.outputs = {{{static_cast<int32_t>(rows * d)}, Dtype::F32}};
  // The grid counts threads, not groups: rows * d threads in groups of d make one group per row.
  call.grid = {static_cast<int32_t>(rows * d), 1, 1};
  call.thread_group = {d, 1};
  std::vector<Array> out = TRY(run_kernel(**kernel, call));
  if (out.empty()) return common::fail(Error::mlx("rot_k_fwht_rotate_gpu: expected 1 output"));
  Array rotated = std::move(out[0]);
  // The kernel writes F32, so the caller's type is restored here.
  if (x.dtype() != Dtype::F32) rotated = TRY(rotated.astype(x.dtype(), Device::Gpu));
  return rotated.reshape(shape, Device::Gpu);
}

Result<RotatedQ8> rot_k_fwht_quantize_gpu(const Array& keys) {
  const std::vector<int32_t> shape = keys.shape();
  if (shape.empty()) return common::fail(Error::mlx("rotate_k_and_quantize: empty K shape"));
  const int32_t d = shape.back();
  if (!fwht_supports(d))
    return common::fail(Error::mlx("rot_k_fwht_quantize_gpu: D=" + std::to_string(d) +
                                   " not in supported set [32, 64, 128, 256, 512]"));
  // Among the supported sizes this turns away just 32, which can be rotated but not quantized.
  if (d % kGroup != 0)
    return common::fail(Error::mlx("rot_k_fwht_quantize_gpu: D=" + std::to_string(d) +
                                   " not divisible by group_size=" + std::to_string(kGroup)));
  const int64_t rows = rows_of(shape);
  const Array input = TRY(rows_f32(keys, rows, d));
  auto kernel = quant_kernel_for_d(d);
  if (!kernel.ok())
    return common::fail(Error::mlx("rot_k_fwht_quantize D=" + std::to_string(d) + " kernel init: " +
                                   std::string(kernel.error().text())));
  KernelCall call;
  call.inputs = {&input};
  const auto groups = static_cast<int32_t>(rows * d / kGroup);
  call.outputs = {{{static_cast<int32_t>(rows * d / 4)}, Dtype::U32}, {{groups}, Dtype::F32}, {{groups}, Dtype::F32}};
  // Needed because the kernel ORs its codes into the words; leftover bits would corrupt them.
  call.zero_outputs = true;
  call.grid = {static_cast<int32_t>(rows * d), 1, 1};
  call.thread_group = {d, 1};
  std::vector<Array> out = TRY(run_kernel(**kernel, call));
  if (out.size() < 3) return common::fail(Error::mlx("rot_k_fwht_quantize_gpu: expected 3 outputs"));
  RotatedQ8 q;
  // Keys of shape {1, 8, 10, 128} give codes {1, 8, 10, 32}, and scales and biases {1, 8, 10, 2}.
  q.codes = TRY(out[0].reshape(with_last(shape, d / 4), Device::Gpu));
  q.scales = TRY(out[1].reshape(with_last(shape, d / kGroup), Device::Gpu));
  q.biases = TRY(out[2].reshape(with_last(shape, d / kGroup), Device::Gpu));
  return q;
}

}  // namespace tessel::kv_quant
