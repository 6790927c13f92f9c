// The 4-bit turbo kernels (built-in codebook and codebook buffer), their header and wrappers,
// and the CPU implementations the turbo kernels of every width share.

#include <cstring>
#include <stdexcept>
#include <string>

#include "codec_math.h"
#include "kernel_buffers.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "turbo_kernel_calls.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace turbo_kernels {
namespace {

// The largest codebook magnitude, as the kernels write it: the same f32 as the codebook's.
constexpr float kCbMax4 = 2.7176671f;
// Both maxima also appear as literals in the quantize body of their width. Changing a built-in
// codebook means changing all of these together, or the CPU and Metal scales will differ.
constexpr float kCbMax3 = 2.1519449f;

// Multiplies in 64 bits, since a shape such as {1, 32, 65536, 4096} has 2^33 elements, more than
// an int32 can hold.
int64_t dim_product(const std::array<int32_t, 4>& shape) {
  int64_t p = 1;
  for (int32_t d : shape) p *= d;
  return p;
}

// The tables are built once, on the first call, and C++ makes that initialization thread-safe,
// which matters because parallel workers arrive here through encode_builtin_group. Any width other
// than 4 gets the 3-bit table.
const std::vector<float>& builtin_boundaries(int bits) {
  static const std::vector<float> b4 = turbo_boundaries(turbo_codebook(4));
  static const std::vector<float> b3 = turbo_boundaries(turbo_codebook(3));
  return bits == 4 ? b4 : b3;
}

// The codebook-buffer kernels take the scale only from a positive maximum and a positive
// codebook magnitude.
float buffer_scale(const float* x, float cb_max) {
  // The test on cb_max covers a codebook of zeros, where the division would give infinity.
  const float m = codec::abs_max(x, kTurboGroupSize);
  return m > 0.0f && cb_max > 0.0f ? m / cb_max : 0.0f;
}

}  // namespace

// Touches no shared state except the cached boundaries, so run_encode can call it for many groups
// at once.
float encode_builtin_group(int bits, const float* x, uint8_t* out) {
  const std::vector<float>& boundaries = builtin_boundaries(bits);
  const float scale = codec::turbo_scale(codec::abs_max(x, 32), bits == 4 ? kCbMax4 : kCbMax3);
  codec::turbo_encode_indices(x, scale, boundaries.data(), static_cast<int>(boundaries.size()), bits, out);
  return scale;
}

namespace {

// Buffers are fetched by position, in the order encode_implementation names them: inp and then cb
// as inputs, codes and then scales as outputs.
void run_encode(const Family& family, const mlx::KernelLaunch& launch) {
  // Encoding launches one thread per value at every width, so a group is 32 threads here, whatever
  // decode_threads_per_group says.
  const int64_t groups = kernel_groups(launch, kTurboGroupSize);
  const float* in = input_of<float>(launch, 0, Dtype::F32, groups * kTurboGroupSize);
  auto* codes = output_of<uint32_t>(launch, 0, Dtype::U32, groups * family.words_per_group);
  auto* scales = output_of<float>(launch, 1, Dtype::F32, groups);
  if (!family.codebook_buffer) {
    launch.parallel_for(groups, 256, [&](int64_t begin, int64_t end) {
      // The codec packs bytes while the buffer holds 32-bit words. The sizes agree, since 3 words
      // are the 12 bytes of a 3-bit group. On a little-endian host the first byte is the low byte
      // of the word, where the Metal kernels keep the earliest values.
      for (int64_t g = begin; g < end; ++g)
        scales[g] = encode_builtin_group(family.bits, in + g * kTurboGroupSize,
                                         reinterpret_cast<uint8_t*>(codes + g * family.words_per_group));
    });
    return;
  }
  // The length of 16 is the one check_codebook enforces in the wrapper, so the buffer path exists
  // for 4 bits only.
  const float* cb = input_of<float>(launch, 1, Dtype::F32, 16);
  // Boundaries and maximum are formed once per launch because all groups share the codebook. The
  // Metal body works them out again in every threadgroup.
  const std::vector<float> boundaries = turbo_boundaries(std::span<const float>(cb, 16));
  const float cb_max = codec::abs_max(cb, 16);
  launch.parallel_for(groups, 256, [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g) {
      const float* x = in + g * kTurboGroupSize;
      auto* out = reinterpret_cast<uint8_t*>(codes + g * family.words_per_group);
      const float scale = buffer_scale(x, cb_max);
      codec::turbo_encode_indices(x, scale, boundaries.data(), static_cast<int>(boundaries.size()), family.bits, out);
      scales[g] = scale;
    }
  });
}

void run_decode(const Family& family, const mlx::KernelLaunch& launch) {
  // Must use the same thread count as the wrapper's grid: 8 threads are 2 groups at 4 bits, where
  // each thread takes a word, while a 3-bit group alone takes 32.
  const int64_t groups = kernel_groups(launch, family.decode_threads_per_group);
  const auto* codes = input_of<uint32_t>(launch, 0, Dtype::U32, groups * family.words_per_group);
  const auto* scales = input_of<float>(launch, 1, Dtype::F32, groups);
  const float* codebook = turbo_codebook(static_cast<uint8_t>(family.bits)).data();
  // Input 2 exists only for families with a codebook buffer, so it must not be requested for the
  // others.
  if (family.codebook_buffer) codebook = input_of<float>(launch, 2, Dtype::F32, 16);
  with_out_type(launch, 0, groups * kTurboGroupSize, [&](auto* out) {
    launch.parallel_for(groups, 256, [&](int64_t begin, int64_t end) {
      // Declared inside the worker's lambda so that each range has its own scratch. Groups are
      // decoded as floats first and converted to the output type by store_values.
      float values[kTurboGroupSize];
      for (int64_t g = begin; g < end; ++g) {
        codec::turbo_decode_group(reinterpret_cast<const uint8_t*>(codes + g * family.words_per_group), family.bits,
                                  scales[g], codebook, values);
        store_values(out + g * kTurboGroupSize, values, kTurboGroupSize);
      }
      // Runs on the worker that made the stores, after the last group of its range.
      stores_done();
    });
  });
}

}  // namespace

mlx::KernelImplementation encode_implementation(Family family) {
  std::vector<std::string> inputs = {"inp"};
  if (family.codebook_buffer) inputs.push_back("cb");
  // The family is captured by value because the returned implementation is kept and run after this
  // call has ended, when the parameter is gone.
  return {inputs, {"codes", "scales"}, [family](const mlx::KernelLaunch& l) { run_encode(family, l); }};
}

// As with encoding, the order of the names is the order of the positions run_decode reads, with cb
// last so that codes and scales keep theirs.
mlx::KernelImplementation decode_implementation(Family family) {
  std::vector<std::string> inputs = {"codes", "scales"};
  if (family.codebook_buffer) inputs.push_back("cb");
  return {inputs, {"out"}, [family](const mlx::KernelLaunch& l) { run_decode(family, l); }};
}

namespace {

// The codebook-buffer wrappers check the buffer before anything else.
Result<void> check_codebook(const char* fn, const Array* codebook) {
  // A null pointer means the kernel has its codebook built in, so there is nothing to check.
  if (codebook == nullptr) return {};
  const int64_t n = element_count(*codebook);
  if (n != 16)
    return common::fail(Error::quant(std::string(fn) + ": codebook length " + std::to_string(n) +
                                     " != 2^bits=16 (4-bit hardcoded); caller bug"));
  if (codebook->dtype() != Dtype::F32)
    return common::fail(Error::quant(std::string(fn) + ": codebook dtype must be F32 (got " +
                                     std::string(mlx::dtype_debug_name(codebook->dtype())) + ")"));
  return {};
}

}  // namespace

// Checks the input, flattens it, launches one thread per value and returns the pair (codes,
// scales), both one-dimensional. The kernel is obtained only after the checks, so bad input is
// reported without fetching it.
Result<std::pair<Array, Array>> quantize(const char* fn, const Family& family, KernelGetter kernel_of, const Array& x,
                                         const Array* codebook) {
  TRY_VOID(check_codebook(fn, codebook));
  const int64_t n = element_count(x);
  if (n % kTurboGroupSize != 0)
    return common::fail(Error::quant(std::string(fn) + ": total elements " + std::to_string(n) +
                                     " not a multiple of GROUP_SIZE=" + std::to_string(kTurboGroupSize)));
  // The kernels address values as group * 32 + e, so the array has to be one flat run of F32.
  const Array input = TRY(flat_f32(x, n));
  // Lives outside the if below because the call keeps a pointer to it until run_kernel returns.
  std::optional<Array> cb;
  if (codebook != nullptr) cb = TRY(flat(*codebook, 16));
  const mlx::MetalKernel* kernel = TRY(kernel_of());
  const int64_t groups = n / kTurboGroupSize;
  KernelCall call;
  call.inputs = {&input};
  if (cb) call.inputs.push_back(&*cb);
  // Order and types must match the kernel's declared outputs. For 64 values at 4 bits this is 8
  // code words and 2 scales.
  call.outputs = {{{static_cast<int32_t>(groups * family.words_per_group)}, Dtype::U32},
                  {{static_cast<int32_t>(groups)}, Dtype::F32}};
  // The grid counts threads, not groups: 64 values launch 64 threads in threadgroups of 32, and
  // the threadgroup position is then the group number.
  call.grid = {static_cast<int32_t>(n), 1, 1};
  call.thread_group = {kTurboGroupSize, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  // Protects the two element accesses that follow.
  if (out.size() < 2) return common::fail(Error::mlx(std::string(fn) + ": expected 2 outputs"));
  return std::pair{std::move(out[0]), std::move(out[1])};
}

// The group count is derived from the codes, and the scales and the shape must then agree with it
// before anything is launched. The kernel writes a flat array, which is converted to the requested
// type and reshaped at the end.
Result<Array> dequantize(const char* fn, const Family& family, KernelGetter kernel_of, const Array& codes,
                         const Array& scales, const Array* codebook, const std::array<int32_t, 4>& original_shape,
                         Dtype out_dtype) {
  TRY_VOID(check_codebook(fn, codebook));
  const int64_t words = element_count(codes);
  // Without this test the division below would round down, and 10 words would count as 3 groups.
  if (family.words_per_group == 3 && words % 3 != 0)
    return common::fail(Error::quant(std::string(fn) + ": codes len " + std::to_string(words) + " not a multiple of 3"));
  const int64_t groups = words / family.words_per_group;
  const int64_t scale_count = element_count(scales);
  if (scale_count != groups)
    return common::fail(Error::quant(std::string(fn) + ": n_groups from codes (" + std::to_string(groups) +
                                     ") != from scales (" + std::to_string(scale_count) + ")"));
  const int64_t product = dim_product(original_shape);
  // For example, {1, 2, 4, 32} holds 256 values and needs exactly 8 groups.
  if (product != groups * kTurboGroupSize)
    return common::fail(Error::quant(std::string(fn) + ": original_shape product " + std::to_string(product) +
                                     " != expected " + std::to_string(groups * kTurboGroupSize)));
  const Array flat_codes = TRY(flat(codes, groups * family.words_per_group));
  const Array flat_scales = TRY(flat(scales, groups));
  std::optional<Array> cb;
  if (codebook != nullptr) cb = TRY(flat(*codebook, 16));
  const mlx::MetalKernel* kernel = TRY(kernel_of());
  // The kernel may have to write a different type from the one requested. The output array and
  // OutT both use this type, and to_wanted_dtype makes up the difference afterwards.
  const Dtype kernel_dtype = decode_kernel_dtype(out_dtype);
  // Five groups launch 20 threads at 4 bits, one per word, but 160 at 3 bits, one per value.
  const int64_t threads = groups * family.decode_threads_per_group;
  KernelCall call;
  call.inputs = {&flat_codes, &flat_scales};
  if (cb) call.inputs.push_back(&*cb);
  call.outputs = {{{static_cast<int32_t>(groups * kTurboGroupSize)}, kernel_dtype}};
  call.template_type = std::pair{"OutT", kernel_dtype};
  call.grid = {static_cast<int32_t>(threads), 1, 1};
  call.thread_group = {family.decode_threads_per_group, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.empty()) return common::fail(Error::mlx(std::string(fn) + ": expected 1 output"));
  Array decoded = TRY(to_wanted_dtype(std::move(out[0]), out_dtype));
  return decoded.reshape(std::vector<int32_t>(original_shape.begin(), original_shape.end()), mlx::Device::Gpu);
}

}  // namespace turbo_kernels

namespace {

// Thirty-two 4-bit indices fill four words, and each decode thread unpacks one word. The
// dequantize bodies divide the thread position by a literal 4, so the thread count here cannot
// change without them.
constexpr turbo_kernels::Family kTq4{4, 4, 4, false};
constexpr turbo_kernels::Family kTq4Buffer{4, 4, 4, true};

// The index is the number of boundaries strictly below y, so a value exactly on a boundary takes
// the lower entry. In an all-zero group inv is 0, every y is 0 and the index is 7, but the zero
// scale still makes it decode to zero. Threads 0, 8, 16 and 24 each pack one word after the last
// barrier: value 13 goes to word 1 at bit 4 * 5 = 20.
constexpr const char* kQuantizeBody = R"(
    uint group = threadgroup_position_in_grid.x;
    uint e = thread_position_in_threadgroup.x;
    threadgroup float vals[32];
    threadgroup uint idx[32];
    threadgroup float tg_scale;
    vals[e] = inp[group * 32 + e];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (e == 0) {
        float abs_max = 0.0f;
        for (uint i = 0; i < 32; ++i) {
            float a = fabs(vals[i]);
            if (a > abs_max) abs_max = a;
        }
        float scale = abs_max > 0.0f ? abs_max / 2.7176671f : 0.0f;
        scales[group] = scale;
        tg_scale = scale;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float scale = tg_scale;
    float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    float y = vals[e] * inv;
    uint index = 0;
    for (uint b = 0; b < 15; ++b) index += y > BOUNDARIES[b] ? 1u : 0u;
    idx[e] = index;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (e % 8 == 0) {
        uint word = 0;
        for (uint i = 0; i < 8; ++i) word |= (idx[e + i] & 0xFu) << (4 * i);
        codes[4 * group + e / 8] = word;
    }
)";

// The first 16 threads copy the codebook into threadgroup memory, and the first barrier covers
// that copy and the values together. Boundaries are formed on the fly from neighbouring entries,
// the last pair being 14 and 15. Counting them finds the nearest entry only if the codebook
// ascends, which is up to the caller: check_codebook tests length and type.
constexpr const char* kQuantizeBufferBody = R"(
    uint group = threadgroup_position_in_grid.x;
    uint e = thread_position_in_threadgroup.x;
    threadgroup float tg_cb[16];
    threadgroup float vals[32];
    threadgroup uint idx[32];
    threadgroup float tg_scale;
    if (e < 16) tg_cb[e] = cb[e];
    vals[e] = inp[group * 32 + e];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (e == 0) {
        float cb_max = 0.0f;
        for (uint i = 0; i < 16; ++i) {
            float a = fabs(tg_cb[i]);
            if (a > cb_max) cb_max = a;
        }
        float abs_max = 0.0f;
        for (uint i = 0; i < 32; ++i) {
            float a = fabs(vals[i]);
            if (a > abs_max) abs_max = a;
        }
        float scale = (abs_max > 0.0f && cb_max > 0.0f) ? abs_max / cb_max : 0.0f;
        scales[group] = scale;
        tg_scale = scale;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float scale = tg_scale;
    float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    float y = vals[e] * inv;
    uint index = 0;
    for (uint b = 0; b < 15; ++b) index += y > (tg_cb[b] + tg_cb[b + 1]) * 0.5f ? 1u : 0u;
    idx[e] = index;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (e % 8 == 0) {
        uint word = 0;
        for (uint i = 0; i < 8; ++i) word |= (idx[e + i] & 0xFu) << (4 * i);
        codes[4 * group + e / 8] = word;
    }
)";

// Threads share nothing, so no barrier is needed. The low half of each byte is the earlier value.
// Thread 6 has group 1 and w 2, and writes outputs 48 to 55.
constexpr const char* kDequantizeBody = R"(
    uint gid = thread_position_in_grid.x;
    uint group = gid / 4;
    uint w = gid % 4;
    uint word = codes[gid];
    float scale = scales[group];
    for (uint k = 0; k < 4; ++k) {
        uint byte = (word >> (8 * k)) & 0xFFu;
        out[32 * group + 8 * w + 2 * k] = OutT(CB[byte & 0xFu] * scale);
        out[32 * group + 8 * w + 2 * k + 1] = OutT(CB[byte >> 4] * scale);
    }
)";

// Each of the four threads copies four entries, thread 2 taking 8 to 11, so the threadgroup must
// have all four for a complete table. The barrier is needed because a code may point to an entry
// that another thread copied.
constexpr const char* kDequantizeBufferBody = R"(
    uint gid = thread_position_in_grid.x;
    uint t = thread_position_in_threadgroup.x;
    threadgroup float tg_cb[16];
    if (t < 4) {
        for (uint i = 0; i < 4; ++i) tg_cb[4 * t + i] = cb[4 * t + i];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    uint group = gid / 4;
    uint w = gid % 4;
    uint word = codes[gid];
    float scale = scales[group];
    for (uint k = 0; k < 4; ++k) {
        uint byte = (word >> (8 * k)) & 0xFFu;
        out[32 * group + 8 * w + 2 * k] = OutT(tg_cb[byte & 0xFu] * scale);
        out[32 * group + 8 * w + 2 * k + 1] = OutT(tg_cb[byte >> 4] * scale);
    }
)";

// The first call, for whichever kernel, constructs all four objects. The numbers are a private
// agreement with the four getters below, and any number other than 0, 1 and 2 selects the decoder
// with a codebook buffer.
CodecKernel& slot(int which) {
  using turbo_kernels::decode_implementation;
  using turbo_kernels::encode_implementation;
  static CodecKernel quant("tq4_quantize", "tessel_tq4_quantize", turbo4_kernel_header(), kQuantizeBody, {"inp"},
                           {"codes", "scales"}, encode_implementation(kTq4));
  static CodecKernel dequant("tq4_dequantize", "tessel_tq4_dequantize", turbo4_kernel_header(), kDequantizeBody,
                             {"codes", "scales"}, {"out"}, decode_implementation(kTq4));
  // The header is empty because the buffer bodies read neither CB nor BOUNDARIES; their table
  // arrives as the input cb.
  static CodecKernel quant_buf("tq4_quantize_codebook_buffer", "tessel_tq4_quantize_codebook_buffer", "",
                               kQuantizeBufferBody, {"inp", "cb"}, {"codes", "scales"},
                               encode_implementation(kTq4Buffer));
  static CodecKernel dequant_buf("tq4_dequantize_codebook_buffer", "tessel_tq4_dequantize_codebook_buffer", "",
                                 kDequantizeBufferBody, {"codes", "scales", "cb"}, {"out"},
                                 decode_implementation(kTq4Buffer));
  switch (which) {
    case 0: return quant;
    case 1: return dequant;
    case 2: return quant_buf;
    default: return dequant_buf;
  }
}

}  // namespace

// Built once and shared by both built-in kernels, so encoding and decoding use the same table. The
// bodies refer to CB and BOUNDARIES by name.
const std::string& turbo4_kernel_header() {
  static const std::string header = [] {
    const auto cb = turbo_codebook(4);
    const auto boundaries = turbo_boundaries(cb);
    return "// Lloyd-Max codebook of the 4-bit turbo codec and its decision boundaries.\n" +
           float_table_text("CB", cb) + float_table_text("BOUNDARIES", boundaries);
  }();
  return header;
}

Result<const mlx::MetalKernel*> tq4_quant_kernel() { return slot(0).get(); }
Result<const mlx::MetalKernel*> tq4_dequant_kernel() { return slot(1).get(); }
Result<const mlx::MetalKernel*> tq4_quant_cb_buf_kernel() { return slot(2).get(); }
Result<const mlx::MetalKernel*> tq4_dequant_cb_buf_kernel() { return slot(3).get(); }

// The null codebook skips the buffer check and leaves inp as the only input, as kTq4 expects.
Result<std::pair<Array, Array>> turbo_quantize_v4_gpu(const Array& x) {
  return turbo_kernels::quantize("turbo_quantize_v4_gpu", kTq4, tq4_quant_kernel, x, nullptr);
}

// The pointer comes from a reference, so it is never null and the codebook check always runs. The
// family and the getter must both be the buffer variants, or the inputs would not match the
// kernel.
Result<std::pair<Array, Array>> turbo_quantize_v4_codebook_buf_gpu(const Array& x, const Array& codebook) {
  return turbo_kernels::quantize("turbo_quantize_v4_codebook_buf_gpu", kTq4Buffer, tq4_quant_cb_buf_kernel, x,
                                 &codebook);
}

Result<Array> turbo_dequantize_v4_gpu(const Array& codes, const Array& scales,
                                      const std::array<int32_t, 4>& original_shape, Dtype out_dtype) {
  return turbo_kernels::dequantize("turbo_dequantize_v4_gpu", kTq4, tq4_dequant_kernel, codes, scales, nullptr,
                                   original_shape, out_dtype);
}

// The codes do not record which codebook produced them, so the caller must pass the one used for
// encoding.
Result<Array> turbo_dequantize_v4_codebook_buf_gpu(const Array& codes, const Array& scales, const Array& codebook,
                                                   const std::array<int32_t, 4>& original_shape, Dtype out_dtype) {
  return turbo_kernels::dequantize("turbo_dequantize_v4_codebook_buf_gpu", kTq4Buffer, tq4_dequant_cb_buf_kernel,
                                   codes, scales, &codebook, original_shape, out_dtype);
}

}  // namespace tessel::kv_quant
