// The IsoQuant CPU codec.

#include "tessel/kv-quant/isoquant.h"

#include <bit>
#include <cmath>
#include <string>

#include "codec_math.h"
#include "nearest_level.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/mlx/runtime.h"

namespace tessel::kv_quant {
namespace {

Error err_head_dim(size_t head_dim) {
  return Error::quant("isoquant: head_dim=" + std::to_string(head_dim) +
                      " is not a multiple of 4 (quaternion alignment)");
}

Error err_short(const char* what, size_t len, size_t want) {
  return Error::quant("isoquant: " + std::string(what) + ".len()=" + std::to_string(len) + " is shorter than the " +
                      std::to_string(want) + " the vectors index");
}

// Zero is ruled out by name because 0 % 4 is 0 and would pass the multiple test; iso_encode_fast
// then takes v.size() % head_dim, a division by zero.
bool head_dim_ok(size_t head_dim) { return head_dim != 0 && head_dim % kIsoGroupSize == 0; }

}  // namespace

// The components are given as bit patterns, so no decimal rounding comes in, and header_text()
// writes the same values into the shaders. Decoding undoes the rotation with the conjugate alone,
// without dividing by a squared length, which works only while this quaternion has unit length.
const std::array<float, 4>& iso_fixed_quat() {
  static const std::array<float, 4> q = {std::bit_cast<float>(0x3EE4F930u), std::bit_cast<float>(0x3F393E4Cu),
                                         std::bit_cast<float>(0x3E8D8368u), std::bit_cast<float>(0x3EE4F930u)};
  return q;
}

// A width other than 4 is treated as 3. The encoder and decoder pick their shift width by the same
// rule, so table and bit fields stay in step.
std::span<const float> iso_codebook(uint8_t bits) { return turbo_codebook(bits == 4 ? 4 : 3); }

// The order of the arguments matters: {0,1,0,0} times {0,0,1,0} gives {0,0,0,1}, while the swapped
// call gives {0,0,0,-1}. The codec keeps the fixed quaternion on the left, so its conjugate must
// also go on the left to cancel it.
std::array<float, 4> hamilton(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

// Each run of head_dim floats is normalised, cut into groups of four, rotated, scaled and packed
// into one word per group. Group g of vector i sits at i * groups + g in codes and scales, at four
// times that in quaternions, while norms has one entry per vector.
Result<IsoEncoded> iso_encode_fast(std::span<const float> v, size_t head_dim, uint8_t bits) {
  if (!head_dim_ok(head_dim)) return common::fail(err_head_dim(head_dim));
  if (v.size() % head_dim != 0)
    return common::fail(Error::quant("isoquant: v.len()=" + std::to_string(v.size()) +
                                     " is not a multiple of head_dim=" + std::to_string(head_dim)));
  const int b = bits == 4 ? 4 : 3;
  const std::span<const float> levels = iso_codebook(bits);
  const codec::NearestLevels nearest(levels);
  // Dividing by the largest level magnitude makes the largest component of a group land at that
  // magnitude, so the whole codebook range is used.
  const float lmax = codec::abs_max(levels.data(), static_cast<int64_t>(levels.size()));
  const uint32_t mask = (1u << b) - 1;
  const size_t n = v.size() / head_dim, groups = head_dim / kIsoGroupSize;
  const std::array<float, 4>& q = iso_fixed_quat();
  IsoEncoded out;
  out.codes_packed.assign(n * groups, 0);
  out.scales.assign(n * groups, 0.0f);
  out.quaternions.resize(4 * n * groups);
  out.norms.assign(n, 0.0f);
  // The outputs get their full size before the loop and each vector writes only its own slots, so
  // ranges can run side by side without locks.
  mlx::parallel_for("iso_encode", codec::kHostCodecDevice, static_cast<int64_t>(n), 64, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float* x = v.data() + i * head_dim;
      float sum = 0.0f;
      for (size_t j = 0; j < head_dim; ++j) sum += x[j] * x[j];
      float norm = std::sqrt(sum);
      // The negated test also catches a NaN norm, for which every comparison is false. An all-zero
      // vector gets 1e-8 and so divides to zeros instead of NaN.
      if (!(norm >= 1e-8f)) norm = 1e-8f;
      out.norms[i] = norm;
      for (size_t g = 0; g < groups; ++g) {
        const size_t at = i * groups + g;
        const std::array<float, 4> u = {x[4 * g] / norm, x[4 * g + 1] / norm, x[4 * g + 2] / norm, x[4 * g + 3] / norm};
        const std::array<float, 4> r = hamilton(q, u);
        for (int k = 0; k < 4; ++k) out.quaternions[4 * at + k] = q[k];
        float absmax = std::max(std::fabs(r[0]), 0.0f);
        for (int k = 1; k < 4; ++k)
          if (std::fabs(r[k]) > absmax) absmax = std::fabs(r[k]);
        // The floor keeps the division below from being 0 / 0 for a group of zeros.
        const float scale = absmax < 1e-12f ? 1e-12f : absmax / lmax;
        out.scales[at] = scale;
        uint32_t word = 0;
        // Element k takes the b bits from bit k * b up. At 3 bits the codes 5, 0, 7, 2 pack to 5 +
        // 0 + 448 + 1024 = 1477.
        for (int k = 0; k < 4; ++k) word |= (nearest.one(r[k] / scale) & mask) << (k * b);
        out.codes_packed[at] = word;
      }
    }
  });
  return out;
}

// The word does not record its width, so bits must be the value used for encoding. Spans longer
// than needed are accepted and their tail is ignored; shorter ones fail before anything is read.
Result<std::vector<float>> iso_decode_fast(std::span<const uint32_t> codes_packed, std::span<const float> scales,
                                           std::span<const float> quaternions, std::span<const float> norms, size_t n,
                                           size_t head_dim, uint8_t bits) {
  if (!head_dim_ok(head_dim)) return common::fail(err_head_dim(head_dim));
  const size_t groups = head_dim / kIsoGroupSize;
  if (codes_packed.size() < n * groups) return common::fail(err_short("codes_packed", codes_packed.size(), n * groups));
  if (scales.size() < n * groups) return common::fail(err_short("scales", scales.size(), n * groups));
  if (quaternions.size() < 4 * n * groups) return common::fail(err_short("quaternions", quaternions.size(), 4 * n * groups));
  if (norms.size() < n) return common::fail(err_short("norms", norms.size(), n));
  const int b = bits == 4 ? 4 : 3;
  const std::span<const float> levels = iso_codebook(bits);
  const uint32_t mask = (1u << b) - 1;
  std::vector<float> out(n * head_dim, 0.0f);
  mlx::parallel_for("iso_decode", codec::kHostCodecDevice, static_cast<int64_t>(n), 64, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float norm = norms[i];
      for (size_t g = 0; g < groups; ++g) {
        const size_t at = i * groups + g;
        const uint32_t word = codes_packed[at];
        const float scale = scales[at];
        const float* q = quaternions.data() + 4 * at;
        float y[4];
        for (int k = 0; k < 4; ++k) y[k] = scale * levels[(word >> (k * b)) & mask];
        float* o = out.data() + i * head_dim + 4 * g;
        // These four lines are hamilton(conjugate of q, y) written out, hence the flipped signs on
        // q[1] to q[3]. The stored quaternion is used, not the constant, and the norm restores the
        // vector's length.
        o[0] = norm * (q[0] * y[0] + q[1] * y[1] + q[2] * y[2] + q[3] * y[3]);
        o[1] = norm * (q[0] * y[1] - q[1] * y[0] - q[2] * y[3] + q[3] * y[2]);
        o[2] = norm * (q[0] * y[2] + q[1] * y[3] - q[2] * y[0] - q[3] * y[1]);
        o[3] = norm * (q[0] * y[3] - q[1] * y[2] + q[2] * y[1] - q[3] * y[0]);
      }
    }
  });
  return out;
}

}  // namespace tessel::kv_quant
