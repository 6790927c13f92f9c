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
    // The squared errors do not depend on the state: each is formed once, with the same
    // operations, and added to every state's cost.
    float error[8];
    for (int c = 0; c < entries; ++c) {
      const float diff = y - codebook[c];
      error[c] = diff * diff;
    }
    float next[4] = {kInf, kInf, kInf, kInf};
    for (int s = 0; s < 4; ++s) {
      if (!std::isfinite(cost[s])) continue;
      for (int c = 0; c < entries; ++c) {
        const int t = next_state(s, c);
        const float d = cost[s] + error[c];
        // Selects rather than a branch: which candidate wins is data, and mispredicted.
        const bool better = d < next[t];
        next[t] = better ? d : next[t];
        predecessor[k][t] = better ? static_cast<uint8_t>(s) : predecessor[k][t];
        chosen[k][t] = better ? static_cast<uint8_t>(c) : chosen[k][t];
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

#if defined(__AVX2__)
// Eight groups at once, one per lane. Each lane performs the single-group search's operations in
// the same order (a state whose cost is infinite or NaN can win no comparison, so it needs no
// skip), so every group gets exactly the indices the single-group search gives it.
void viterbi_8_groups(const float* const* x, const float* inv, const float* codebook, int entries,
                      uint8_t (*indices)[32]) {
  alignas(32) float values[32][8];
  for (int lane = 0; lane < 8; ++lane)
    for (int k = 0; k < 32; ++k) values[k][lane] = x[lane][k];
  alignas(32) int32_t predecessor[32][4][8];
  alignas(32) int32_t chosen[32][4][8];
  const __m256 vinv = _mm256_loadu_ps(inv);
  const __m256 inf = _mm256_set1_ps(kInf);
  __m256 cost[4] = {_mm256_setzero_ps(), inf, inf, inf};
  for (int k = 0; k < 32; ++k) {
    const __m256 y = _mm256_mul_ps(vinv, _mm256_load_ps(values[k]));
    __m256 error[8];
    for (int c = 0; c < entries; ++c) {
      const __m256 diff = _mm256_sub_ps(y, _mm256_set1_ps(codebook[c]));
      error[c] = _mm256_mul_ps(diff, diff);
    }
    __m256 next[4] = {inf, inf, inf, inf};
    __m256 from[4] = {}, took[4] = {};  // int32 lanes, blended as floats
    for (int s = 0; s < 4; ++s) {
      const __m256 state = _mm256_castsi256_ps(_mm256_set1_epi32(s));
      for (int c = 0; c < entries; ++c) {
        const int t = next_state(s, c);
        const __m256 d = _mm256_add_ps(cost[s], error[c]);
        const __m256 better = _mm256_cmp_ps(d, next[t], _CMP_LT_OQ);
        next[t] = _mm256_blendv_ps(next[t], d, better);
        from[t] = _mm256_blendv_ps(from[t], state, better);
        took[t] = _mm256_blendv_ps(took[t], _mm256_castsi256_ps(_mm256_set1_epi32(c)), better);
      }
    }
    for (int t = 0; t < 4; ++t) {
      _mm256_store_ps(reinterpret_cast<float*>(predecessor[k][t]), from[t]);
      _mm256_store_ps(reinterpret_cast<float*>(chosen[k][t]), took[t]);
      cost[t] = next[t];
    }
  }
  alignas(32) float final_cost[4][8];
  for (int t = 0; t < 4; ++t) _mm256_store_ps(final_cost[t], cost[t]);
  for (int lane = 0; lane < 8; ++lane) {
    int state = 0;
    for (int s = 1; s < 4; ++s)
      if (final_cost[s][lane] < final_cost[state][lane]) state = s;
    for (int k = 31; k >= 0; --k) {
      indices[lane][k] = static_cast<uint8_t>(chosen[k][state][lane]);
      state = predecessor[k][state][lane];
    }
  }
}
#endif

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
    // Groups with a scale are searched eight at a time where the machine has the lanes; an
    // all-zero group keeps indices 0.
    const int entries = static_cast<int>(codebook.size());
    const auto encode_one = [&](int64_t g) {
      uint8_t indices[32];
      viterbi_group(x.data() + g * kTurboGroupSize, 1.0f / out.scales[g], codebook.data(), entries, indices);
      codec::pack_indices(indices, bits, out.codes.data() + g * bytes_per_block);
    };
    int64_t pending[8];
    int waiting = 0;
    for (int64_t g = begin; g < end; ++g) {
      const float* in = x.data() + g * kTurboGroupSize;
      const float scale = codec::turbo_scale(codec::abs_max(in, kTurboGroupSize), cb_max);
      out.scales[g] = scale;
      if (scale == 0.0f) continue;
#if defined(__AVX2__)
      pending[waiting++] = g;
      if (waiting < 8) continue;
      const float* groups[8];
      float inv[8];
      uint8_t indices[8][32];
      for (int i = 0; i < 8; ++i) {
        groups[i] = x.data() + pending[i] * kTurboGroupSize;
        inv[i] = 1.0f / out.scales[pending[i]];
      }
      viterbi_8_groups(groups, inv, codebook.data(), entries, indices);
      for (int i = 0; i < 8; ++i) codec::pack_indices(indices[i], bits, out.codes.data() + pending[i] * bytes_per_block);
      waiting = 0;
#else
      encode_one(g);
#endif
    }
    for (int i = 0; i < waiting; ++i) encode_one(pending[i]);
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
