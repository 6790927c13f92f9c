// The q8_0 kernels: their texts, the CPU implementations behind their names, and the wrappers.

#include <cstring>
#include <stdexcept>
#include <string>

#include "codec_math.h"
#include "kernel_buffers.h"
#include "tessel/kv-quant/q8.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

// One threadgroup encodes one group, each thread handling four values. The maxima are folded by
// halving the stride (16, 8, 4, 2, 1 for 32 threads), so the thread count must be a power of two
// no larger than 32; the barrier after each step lets the next one read finished slots. The peak
// ends in slot 0. A peak of 2.54 gives scale 0.02, so -1.0 becomes code -50, packed as byte 206. A
// group of zeros gets scale 0 and codes 0 instead of a division by zero.
constexpr const char* kQuantizeBody = R"(
    uint group = threadgroup_position_in_grid.x;
    uint t = thread_position_in_threadgroup.x;
    uint lanes = threads_per_threadgroup.x;
    uint base = group * lanes * 4 + t * 4;
    float v0 = inp[base], v1 = inp[base + 1], v2 = inp[base + 2], v3 = inp[base + 3];
    threadgroup float tg_max[32];
    tg_max[t] = max(max(fabs(v0), fabs(v1)), max(fabs(v2), fabs(v3)));
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint stride = lanes / 2; stride > 0; stride >>= 1) {
        if (t < stride) tg_max[t] = max(tg_max[t], tg_max[t + stride]);
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    float m = tg_max[0];
    float scale = m > 0.0f ? m / 127.0f : 0.0f;
    if (t == 0) scales[group] = scale;
    float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    int c0 = int(clamp(rint(v0 * inv), -128.0f, 127.0f));
    int c1 = int(clamp(rint(v1 * inv), -128.0f, 127.0f));
    int c2 = int(clamp(rint(v2 * inv), -128.0f, 127.0f));
    int c3 = int(clamp(rint(v3 * inv), -128.0f, 127.0f));
    codes[group * lanes + t] = (uint(c0) & 0xFFu) | ((uint(c1) & 0xFFu) << 8) |
                            ((uint(c2) & 0xFFu) << 16) | ((uint(c3) & 0xFFu) << 24);
)";

// The threadgroup size is the group size here, and the indexing depends on it. For size 128,
// thread 133 is group 1, element 5: word 1 * 32 + 1 = 33, second byte from the bottom. Bytes come
// out unsigned, so values with the top bit set have 256 subtracted: 206 becomes -50.
constexpr const char* kDequantizeBody = R"(
    uint i = thread_position_in_grid.x;
    uint size = threads_per_threadgroup.x;
    uint group = i / size;
    uint e = i % size;
    uint word = codes[group * (size / 4) + e / 4];
    int code = int((word >> (8 * (e % 4))) & 0xFFu);
    if (code & 0x80) code -= 256;
    out[i] = OutT(scales[group] * float(code));
)";

// The group a launch's thread groups encode: 128 values in 32 threads of four, 64 in 16.
int32_t launch_group(int32_t threads_per_group, int32_t values_per_thread) {
  // Quantize passes 4 values per thread and dequantize passes 1, so both arrive at the same two
  // group sizes.
  const int32_t group = threads_per_group * values_per_thread;
  // The kernel implementations return void, so a misfit leaves as an exception. Later code relies
  // on this check: the stack buffer in dequantize_into holds kQ8GroupSize values.
  if (group != kQ8GroupSize && group != kQ8NarrowGroupSize)
    throw std::runtime_error("q8 kernel: thread groups of " + std::to_string(threads_per_group) + " do not fit the kernel");
  return group;
}

// grid (n/4) threads in groups of group/4: one threadgroup per group of values.
void run_quantize(const mlx::KernelLaunch& launch) {
  // From here on size counts values, while size / 4 counts both the threads of a group and its
  // code words.
  const int32_t size = launch_group(launch.thread_group[0], 4);
  const int64_t groups = kernel_groups(launch, size / 4);
  const float* in = input_of<float>(launch, 0, Dtype::F32, groups * size);
  auto* codes = output_of<uint32_t>(launch, 0, Dtype::U32, groups * (size / 4));
  auto* scales = output_of<float>(launch, 1, Dtype::F32, groups);
  launch.parallel_for(groups, 64, [&](int64_t begin, int64_t end) {
    // Each group writes its own words and its own scale, so ranges can run in parallel without
    // locking. Viewing the words as bytes matches the shader's shifts on a little-endian host.
    for (int64_t g = begin; g < end; ++g) {
      // Code bytes in value order are the words' bytes, low byte first.
      scales[g] = codec::q8_encode_group<false>(in + g * size, reinterpret_cast<int8_t*>(codes + g * (size / 4)), size);
    }
  });
}

// grid (n) threads in groups of `size`: one thread per value.
template <class Out>
void dequantize_into(const uint32_t* codes, const float* scales, Out* out, int64_t groups, int32_t size,
                     const mlx::KernelLaunch& l) {
  l.parallel_for(groups, 64, [&](int64_t begin, int64_t end) {
    // Sized for the wider group; a narrow one uses the front part. Values are decoded as float
    // first and then handed to store_values, so the arithmetic is the same for each output type.
    float values[kQ8GroupSize];
    for (int64_t g = begin; g < end; ++g) {
      const auto* bytes = reinterpret_cast<const int8_t*>(codes + g * (size / 4));
      for (int e = 0; e < size; ++e) values[e] = scales[g] * float(bytes[e]);
      store_values(out + g * size, values, size);
    }
    // Called once per range, after the last store of that range.
    stores_done();
  });
}

void run_dequantize(const mlx::KernelLaunch& launch) {
  const int32_t size = launch_group(launch.thread_group[0], 1);
  const int64_t groups = kernel_groups(launch, size);
  const auto* codes = input_of<uint32_t>(launch, 0, Dtype::U32, groups * (size / 4));
  const auto* scales = input_of<float>(launch, 1, Dtype::F32, groups);
  // The generic lambda receives a typed pointer, which selects the dequantize_into instantiation
  // for the launch's output type.
  with_out_type(launch, 0, groups * size, [&](auto* out) { dequantize_into(codes, scales, out, groups, size, launch); });
}

// The function-local static is built once, on first use, even when threads race to it. The buffer
// names must match the identifiers in the shader text, and their order must match the indices in
// run_quantize: codes are output 0 and scales output 1.
CodecKernel& quant_slot() {
  static CodecKernel slot("q8_quantize", "tessel_q8_quantize", "", kQuantizeBody, {"inp"}, {"codes", "scales"},
                          mlx::KernelImplementation{{"inp"}, {"codes", "scales"}, run_quantize});
  return slot;
}

// Here codes and scales are inputs 0 and 1, the order in which q8_dequantize_gpu fills its call
// and run_dequantize reads it.
CodecKernel& dequant_slot() {
  static CodecKernel slot("q8_dequantize", "tessel_q8_dequantize", "", kDequantizeBody, {"codes", "scales"}, {"out"},
                          mlx::KernelImplementation{{"codes", "scales"}, {"out"}, run_dequantize});
  return slot;
}

}  // namespace

Result<const mlx::MetalKernel*> q8_quant_kernel() { return quant_slot().get(); }
Result<const mlx::MetalKernel*> q8_dequant_kernel() { return dequant_slot().get(); }

// Returns flat arrays: codes packed four to a U32 word, and one F32 scale per group. 256 values in
// groups of 128 give 64 words and 2 scales, from a grid of 64 threads in groups of 32. The group
// test comes before the modulo, so a zero group is refused without dividing by it.
Result<std::pair<Array, Array>> q8_quantize_gpu(const Array& x, int32_t group) {
  const int64_t n = element_count(x);
  if ((group != kQ8GroupSize && group != kQ8NarrowGroupSize) || n % group != 0)
    return common::fail(Error::quant("q8_quantize_gpu: total elements " + std::to_string(n) + " not a multiple of " +
                                     std::to_string(group)));
  const Array input = TRY(flat_f32(x, n));
  const mlx::MetalKernel* kernel = TRY(q8_quant_kernel());
  KernelCall call;
  call.inputs = {&input};
  call.outputs = {{{static_cast<int32_t>(n / 4)}, Dtype::U32}, {{static_cast<int32_t>(n / group)}, Dtype::F32}};
  call.grid = {static_cast<int32_t>(n / 4), 1, 1};
  // Both sides recover the group size from this thread count times four, so it must agree with the
  // output shapes above.
  call.thread_group = {group / 4, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.size() < 2) return common::fail(Error::mlx("q8_quantize_gpu: expected 2 outputs"));
  return std::pair{std::move(out[0]), std::move(out[1])};
}

// Expects codes as U32 words, the form q8_quantize_gpu returns. 64 words and 2 scales of 128 agree
// on 256 values; a mismatch or a shape with another product is refused before the kernel is
// fetched.
Result<Array> q8_dequantize_gpu(const Array& codes, const Array& scales, std::span<const int32_t> original_shape,
                                Dtype out_dtype, int32_t group) {
  if (group != kQ8GroupSize && group != kQ8NarrowGroupSize)
    return common::fail(Error::quant("q8_dequantize_gpu: groups of " + std::to_string(group) + " are not a q8 layout"));
  const int64_t words = element_count(codes);
  const int64_t groups = element_count(scales);
  const int64_t total = groups * group;
  if (4 * words != total)
    return common::fail(Error::quant("q8_dequantize_gpu: codes (" + std::to_string(words) + " words) and scales (" +
                                     std::to_string(groups) + " groups) disagree on total_elems"));
  int64_t product = 1;
  for (size_t i = 0; i < original_shape.size() && i < 4; ++i) product *= original_shape[i];
  if (product != total)
    return common::fail(Error::quant("q8_dequantize_gpu: original_shape product " + std::to_string(product) +
                                     " != expected " + std::to_string(total)));
  const Array flat_codes = TRY(flat(codes, words));
  const Array flat_scales = TRY(flat(scales, groups));
  const mlx::MetalKernel* kernel = TRY(q8_dequant_kernel());
  // The kernel may decode in another type than the one asked for. The output buffer and OutT must
  // name this same type; to_wanted_dtype makes the final conversion.
  const Dtype kernel_dtype = decode_kernel_dtype(out_dtype);
  KernelCall call;
  call.inputs = {&flat_codes, &flat_scales};
  call.outputs = {{{static_cast<int32_t>(total)}, kernel_dtype}};
  call.template_type = std::pair{"OutT", kernel_dtype};
  call.grid = {static_cast<int32_t>(total), 1, 1};
  call.thread_group = {group, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.empty()) return common::fail(Error::mlx("q8_dequantize_gpu: expected 1 output"));
  Array decoded = TRY(to_wanted_dtype(std::move(out[0]), out_dtype));
  // The kernel output is already one-dimensional, so a matching flat shape needs no reshape.
  if (original_shape.size() == 1 && original_shape[0] == total) return decoded;
  return decoded.reshape(std::vector<int32_t>(original_shape.begin(), original_shape.end()), mlx::Device::Gpu);
}

}  // namespace tessel::kv_quant
