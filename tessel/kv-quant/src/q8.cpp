// The q8_0 CPU reference codec.

#include <algorithm>
#include <string>

#include "codec_math.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/mlx/runtime.h"

namespace tessel::kv_quant {

// Appends to what the vectors already hold, so several calls can build one cache. 256 values in
// groups of 128 add 256 codes and 2 scales. The length check comes before the resizes, so refused
// input leaves both vectors as they were; empty input succeeds and adds nothing.
Result<void> q8_quantize_append(std::span<const float> x, std::vector<int8_t>& codes, std::vector<float>& scales,
                                int32_t group) {
  if ((group != kQ8GroupSize && group != kQ8NarrowGroupSize) || x.size() % size_t(group) != 0)
    return common::fail(Error::quant("q8_quantize: len=" + std::to_string(x.size()) +
                                     " not a multiple of Q8_GROUP_SIZE=" + std::to_string(group)));
  const size_t groups = x.size() / size_t(group);
  const size_t code_base = codes.size();
  const size_t scale_base = scales.size();
  codes.resize(code_base + x.size());
  scales.resize(scale_base + groups);
  // Pointers are taken after both resizes, because a resize may move the storage.
  const float* in = x.data();
  int8_t* out = codes.data() + code_base;
  float* out_scales = scales.data() + scale_base;
  mlx::parallel_for("q8_quantize", codec::kHostCodecDevice, static_cast<int64_t>(groups), 64, [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g)
      out_scales[g] = codec::q8_encode_group<true>(in + g * group, out + g * group, group);
  });
  return {};
}

// Decodes whole groups that have a scale. With 300 codes, 2 scales and groups of 128, values 0 to
// 255 are decoded and the last 44 stay zero.
std::vector<float> q8_dequantize(std::span<const int8_t> codes, std::span<const float> scales, int32_t group) {
  std::vector<float> out(codes.size(), 0.0f);
  if (group <= 0) return out;
  const size_t n = size_t(group);
  const size_t groups = std::min(codes.size() / n, scales.size());
  for (size_t g = 0; g < groups; ++g)
    for (size_t i = 0; i < n; ++i) out[g * n + i] = scales[g] * static_cast<float>(codes[g * n + i]);
  return out;
}

}  // namespace tessel::kv_quant
