// Trellis-coded turbo encoding: a Viterbi search over four states picks each group's indices so
// that the group's total squared error is smallest. Every index may be taken from every state and
// the error does not depend on the state, so the trellis only decides ties between equally near
// entries; the output is an ordinary TurboBlocks.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "codec_math.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/mlx/runtime.h"

namespace tessel::kv_quant {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Taking index c in state s leads to state 2·(s mod 2) + (c mod 2).
constexpr int next_state(int s, int c) { return 2 * (s % 2) + (c % 2); }

// The indices of one group of 32 values (the scale is known and positive).
void viterbi_group(const float* x, float inv, const float* codebook, int entries, uint8_t* indices) {
  float cost[4] = {0.0f, kInf, kInf, kInf};
  uint8_t predecessor[32][4] = {};
  uint8_t chosen[32][4] = {};
  for (int k = 0; k < 32; ++k) {
    const float y = inv * x[k];
    float next[4] = {kInf, kInf, kInf, kInf};
    for (int s = 0; s < 4; ++s) {
      if (!std::isfinite(cost[s])) continue;
      for (int c = 0; c < entries; ++c) {
        const int t = next_state(s, c);
        const float diff = y - codebook[c];
        const float d = cost[s] + diff * diff;
        if (d < next[t]) {
          next[t] = d;
          predecessor[k][t] = static_cast<uint8_t>(s);
          chosen[k][t] = static_cast<uint8_t>(c);
        }
      }
    }
    std::memcpy(cost, next, sizeof cost);
  }
  int state = 0;
  for (int s = 1; s < 4; ++s)
    if (cost[s] < cost[state]) state = s;
  for (int k = 31; k >= 0; --k) {
    indices[k] = chosen[k][state];
    state = predecessor[k][state];
  }
}

}  // namespace

Result<TurboBlocks> tcq_encode_with_codebook(std::span<const float> x, const std::array<int32_t, 4>& original_shape,
                                             std::span<const float> codebook) {
  uint64_t product = 1;
  for (int32_t d : original_shape) {
    if (d < 1)
      return common::fail(Error::quant("tcq: all shape dimensions must be positive, got " + shape_list(original_shape)));
    product *= static_cast<uint64_t>(d);
  }
  if (product != x.size())
    return common::fail(Error::quant("tcq: x.len()=" + std::to_string(x.size()) + " != product of original_shape=" +
                                     shape_list(original_shape) + " (" + std::to_string(product) + ")"));
  if (original_shape[3] % kTurboGroupSize != 0)
    return common::fail(Error::quant("tcq: last dimension D=" + std::to_string(original_shape[3]) +
                                     " must be a multiple of GROUP_SIZE=" + std::to_string(kTurboGroupSize)));
  if (codebook.size() != 4 && codebook.size() != 8)
    return common::fail(Error::quant("tcq_encode_with_codebook: unsupported codebook length " +
                                     std::to_string(codebook.size()) + "; expected 4 (2-bit) or 8 (3-bit)"));
  const int bits = codebook.size() == 4 ? 2 : 3;
  const float cb_max = codec::abs_max(codebook.data(), static_cast<int64_t>(codebook.size()));
  const int64_t n_blocks = static_cast<int64_t>(x.size()) / kTurboGroupSize;
  TurboBlocks out;
  out.bits = static_cast<uint8_t>(bits);
  out.original_shape = original_shape;
  out.codes.assign(static_cast<size_t>(n_blocks * out.bytes_per_block()), 0);
  out.scales.assign(static_cast<size_t>(n_blocks), 0.0f);
  const int64_t bytes_per_block = out.bytes_per_block();
  mlx::parallel_for("tcq_quantize", codec::kHostCodecDevice, n_blocks, 64, [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g) {
      const float* in = x.data() + g * kTurboGroupSize;
      const float scale = codec::turbo_scale(codec::abs_max(in, kTurboGroupSize), cb_max);
      out.scales[g] = scale;
      if (scale == 0.0f) continue;  // indices stay 0
      uint8_t indices[32];
      viterbi_group(in, 1.0f / scale, codebook.data(), static_cast<int>(codebook.size()), indices);
      codec::pack_indices(indices, bits, out.codes.data() + g * bytes_per_block);
    }
  });
  return out;
}

Result<TurboBlocks> tcq_quantize_v3_with_codebook(std::span<const float> x,
                                                  const std::array<int32_t, 4>& original_shape,
                                                  std::span<const float> codebook) {
  if (codebook.size() != 8)
    return common::fail(Error::quant("tcq_quantize_v3_with_codebook: codebook.len()=" +
                                     std::to_string(codebook.size()) + " must equal 8 (3-bit)"));
  if (!codec::strictly_ascending(codebook))
    return common::fail(Error::quant("tcq_quantize_v3_with_codebook: codebook must be strictly ascending; got " +
                                     float_list(codebook)));
  return tcq_encode_with_codebook(x, original_shape, codebook);
}

}  // namespace tessel::kv_quant
