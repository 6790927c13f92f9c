// The 3-bit turbo kernels and their wrappers.

#include <string>

#include "common/log.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "turbo_kernel_calls.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

// Thirty-two 3-bit indices are 96 bits, exactly three 32-bit words. The dequantize body writes one
// value per thread, hence 32 decode threads.
constexpr turbo_kernels::Family kTq3{3, 3, 32, false};
constexpr const char* kTarget = "tessel_kv_quant::k8vturbo3_append_msl";

// Each barrier publishes one stage to the whole threadgroup: the loaded values, then the scale
// from thread 0, then the indices. Value i occupies bits 3i to 3i+2, so two values straddle words.
// Value 10 starts at bit 30: word 0 takes its low two bits, and word 1 sees offset -2 and takes
// the top bit by shifting right by 2. Threads 0, 11 and 22 divide by 11 to give words 0, 1 and 2.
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
        float scale = abs_max > 0.0f ? abs_max / 2.1519449f : 0.0f;
        scales[group] = scale;
        tg_scale = scale;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float scale = tg_scale;
    float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    float y = vals[e] * inv;
    uint index = 0;
    for (uint b = 0; b < 7; ++b) index += y > BOUNDARIES_3[b] ? 1u : 0u;
    idx[e] = index & 0x7u;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (e == 0 || e == 11 || e == 22) {
        uint word = e / 11;
        ulong acc = 0;
        for (uint i = 0; i < 32; ++i) {
            int offset = int(3 * i) - int(32 * word);
            if (offset >= 0 && offset < 32) acc |= ulong(idx[i]) << offset;
            else if (offset == -1 || offset == -2) acc |= ulong(idx[i]) >> (-offset);
        }
        codes[3 * group + word] = uint(acc & 0xFFFFFFFFul);
    }
)";

// The 64-bit window joins a word to its successor, so value 10, at bit 30, reads its third bit
// from word 1. Word 2 needs no successor: the last value starts at bit 93 and ends at bit 95.
constexpr const char* kDequantizeBody = R"(
    uint group = threadgroup_position_in_grid.x;
    uint e = thread_position_in_threadgroup.x;
    threadgroup uint words[3];
    if (e < 3) words[e] = codes[3 * group + e];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    uint offset = 3 * e;
    uint word = offset / 32;
    uint shift = offset % 32;
    ulong window = ulong(words[word]);
    if (word < 2) window |= ulong(words[word + 1]) << 32;
    uint index = uint(window >> shift) & 0x7u;
    out[32 * group + e] = OutT(CB3[index] * scales[group]);
)";

CodecKernel& quant_slot() {
  // The names are listed in the order the CPU implementation indexes its buffers, so reordering
  // them here means reordering them there.
  static CodecKernel slot("tq3_quantize", "tessel_tq3_quantize", turbo3_kernel_header(), kQuantizeBody, {"inp"},
                          {"codes", "scales"}, turbo_kernels::encode_implementation(kTq3));
  return slot;
}

CodecKernel& dequant_slot() {
  static CodecKernel slot("tq3_dequantize", "tessel_tq3_dequantize", turbo3_kernel_header(), kDequantizeBody,
                          {"codes", "scales"}, {"out"}, turbo_kernels::decode_implementation(kTq3));
  return slot;
}

void trace_dispatch(const char* message, int64_t elements) {
  if (!common::log_enabled(common::LogLevel::Trace)) return;
  common::log(common::LogLevel::Trace, kTarget, message,
              {common::LogField::number("n_groups", elements / kTurboGroupSize),
               common::LogField::number("total_elems", elements)});
}

}  // namespace

const std::string& turbo3_kernel_header() {
  static const std::string header = [] {
    // The boundaries come from the same table that decoding uses, and the names CB3 and
    // BOUNDARIES_3 are the ones the kernel bodies read.
    const auto cb = turbo_codebook(3);
    const auto boundaries = turbo_boundaries(cb);
    return "// Lloyd-Max codebook of the 3-bit turbo codec and its decision boundaries.\n" +
           float_table_text("CB3", cb) + float_table_text("BOUNDARIES_3", boundaries);
  }();
  return header;
}

Result<const mlx::MetalKernel*> tq3_quant_kernel() { return quant_slot().get(); }
Result<const mlx::MetalKernel*> tq3_dequant_kernel() { return dequant_slot().get(); }

Result<std::pair<Array, Array>> turbo_quantize_v3_gpu(const Array& x) {
  // The getter is passed uncalled, so the kernel is fetched only after the input checks have
  // passed.
  auto out = TRY(turbo_kernels::quantize("turbo_quantize_v3_gpu", kTq3, tq3_quant_kernel, x, nullptr));
  trace_dispatch("tq3 quantize dispatched", element_count(x));
  return out;
}

Result<Array> turbo_dequantize_v3_gpu(const Array& codes, const Array& scales,
                                      const std::array<int32_t, 4>& original_shape, Dtype out_dtype) {
  Array out = TRY(turbo_kernels::dequantize("turbo_dequantize_v3_gpu", kTq3, tq3_dequant_kernel, codes, scales, nullptr,
                                            original_shape, out_dtype));
  // Counts the decoded values, since the codes array holds words: 3 words stand for 32 values.
  trace_dispatch("tq3 dequantize dispatched", element_count(out));
  return out;
}

}  // namespace tessel::kv_quant
