// The RotorQuant CPU codec and the QJL residual.

#include "tessel/kv-quant/rotorquant.h"

#include <cmath>
#include <cstring>
#include <string>

#include "codec_math.h"
#include "nearest_level.h"
#include "common/log.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/mlx/runtime.h"

namespace tessel::kv_quant {
namespace {

constexpr const char* kTarget = "tessel_kv_quant::rotorquant";

Error err_zero_head_dim() { return Error::quant("rotor3: head_dim must be > 0"); }

// The table holds four floats per rotor and one rotor per group of three components. Zero head_dim
// is refused first, so callers can divide by it afterwards.
Result<void> check_table(std::span<const float> rotors, size_t head_dim) {
  if (head_dim == 0) return common::fail(err_zero_head_dim());
  const size_t groups = rotor_n_groups(head_dim);
  if (rotors.size() != 4 * groups)
    return common::fail(Error::quant("rotor3: rotor table length " + std::to_string(rotors.size()) +
                                     " does not equal expected " + std::to_string(4 * groups) + " (n_groups=" +
                                     std::to_string(groups) + " * 4 per rotor)"));
  return {};
}

// Quantizer settings for one bit width. levels is a view, so the codebook must outlive it; lmax is
// the largest magnitude in it, and mask cuts one index out of a packed word.
struct Width {
  int bits;
  std::span<const float> levels;
  float lmax;
  uint32_t mask;
};

// Any width other than 3 is treated as 4. Eight indices then take 24 or 32 bits, so a group fits
// in one uint32 word.
Width width_of(uint8_t bits) {
  const int b = bits == 3 ? 3 : 4;
  const std::span<const float> levels = turbo_codebook(static_cast<uint8_t>(b));
  return {b, levels, codec::abs_max(levels.data(), static_cast<int64_t>(levels.size())), (1u << b) - 1};
}

// The floor keeps the division by the norm finite for an all-zero vector, which is then stored
// with norm 1e-8.
float vector_norm(const float* x, size_t n) {
  float sum = -0.0f;
  for (size_t j = 0; j < n; ++j) sum += x[j] * x[j];
  return std::max(std::sqrt(sum), 1e-8f);
}

}  // namespace

// Each vector is divided by its norm and cut into groups of three. Each group goes through its
// rotor into eight components, which are scaled and matched to the nearest codebook levels. Group
// g of vector t is stored at t * groups + g. The arrays have their full size before the loop
// starts, so parallel ranges write separate slots.
Result<RotorEncoded> rotor_encode(std::span<const float> v, std::span<const float> rotors, size_t head_dim,
                                  uint8_t bits) {
  if (head_dim == 0) return common::fail(err_zero_head_dim());
  if (v.size() % head_dim != 0)
    return common::fail(Error::quant("rotor3: v.len()=" + std::to_string(v.size()) + " is not a multiple of head_dim=" +
                                     std::to_string(head_dim)));
  TRY_VOID(check_table(rotors, head_dim));
  const Width w = width_of(bits);
  const codec::NearestLevels nearest(w.levels);
  const size_t n = v.size() / head_dim, groups = rotor_n_groups(head_dim);
  RotorEncoded out;
  out.codes_packed.assign(n * groups, 0);
  out.scales.assign(n * groups, 0.0f);
  out.norms.assign(n, 0.0f);
  mlx::parallel_for("rotor_encode", codec::kHostCodecDevice, static_cast<int64_t>(n), 16, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const float* x = v.data() + t * head_dim;
      const float norm = vector_norm(x, head_dim);
      out.norms[t] = norm;
      for (size_t g = 0; g < groups; ++g) {
        float vec[3];
        for (size_t k = 0; k < 3; ++k) {
          const size_t c = 3 * g + k;
          // The last group is padded with zeros when head_dim is not a multiple of three: for 128,
          // group 42 holds components 126 and 127 and one zero.
          vec[k] = c < head_dim ? x[c] / norm : 0.0f;
        }
        const Multivector m = rotor_sandwich(rotors.data() + 4 * g, vec[0], vec[1], vec[2]);
        float amax = 0.0f;
        for (float s : m)
          if (std::fabs(s) > amax) amax = std::fabs(s);
        // Puts the largest component at the codebook's outermost magnitude. The lower bound avoids
        // dividing by zero for a group that is entirely zero.
        const float scale = amax < 1e-12f ? 1e-12f : amax / w.lmax;
        codec::Lanes8 y;
        // Copies the components as raw bytes, so Multivector must store its eight values
        // contiguously and in lane order.
        std::memcpy(&y, m.data(), sizeof y);
        uint32_t idx[8];
        nearest.eight(y / scale, idx);
        uint32_t word = 0;
        // Index k starts at bit bits * k: at 3 bits, index 2 fills bits 6 to 8. The decoder uses
        // the same shifts.
        for (int k = 0; k < 8; ++k) word |= (idx[k] & w.mask) << (w.bits * k);
        out.scales[t * groups + g] = scale;
        out.codes_packed[t * groups + g] = word;
      }
    }
  });
  return out;
}

Result<RotorEncoded> rotor3_encode(std::span<const float> v, std::span<const float> rotors, size_t head_dim) {
  return rotor_encode(v, rotors, head_dim, 3);
}

Result<RotorEncoded> rotor4_encode(std::span<const float> v, std::span<const float> rotors, size_t head_dim) {
  return rotor_encode(v, rotors, head_dim, 4);
}

// Reverses rotor_encode and needs the same rotors, head_dim and bits, since none of them is
// recorded in the codes. The number of norms sets the number of vectors; longer code or scale
// arrays are accepted and their tail is ignored.
Result<std::vector<float>> rotor_decode(std::span<const uint32_t> codes_packed, std::span<const float> scales,
                                        std::span<const float> norms, std::span<const float> rotors, size_t head_dim,
                                        uint8_t bits) {
  TRY_VOID(check_table(rotors, head_dim));
  const Width w = width_of(bits);
  const size_t n = norms.size(), groups = rotor_n_groups(head_dim);
  if (codes_packed.size() < n * groups || scales.size() < n * groups)
    return common::fail(Error::quant("rotor3: codes_packed.len()=" + std::to_string(codes_packed.size()) +
                                     ", scales.len()=" + std::to_string(scales.size()) + " hold fewer than the " +
                                     std::to_string(n * groups) + " groups of " + std::to_string(n) + " vectors"));
  std::vector<float> out(n * head_dim, 0.0f);
  mlx::parallel_for("rotor_decode", codec::kHostCodecDevice, static_cast<int64_t>(n), 16, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const float norm = norms[t];
      for (size_t g = 0; g < groups; ++g) {
        const uint32_t word = codes_packed[t * groups + g];
        const float scale = scales[t * groups + g];
        Multivector m;
        for (int k = 0; k < 8; ++k) m[k] = scale * w.levels[(word >> (w.bits * k)) & w.mask];
        const std::array<float, 3> y = rotor_unsandwich_vector(rotors.data() + 4 * g, m);
        for (size_t k = 0; k < 3; ++k) {
          const size_t c = 3 * g + k;
          // Skips the padding components of the last group, which have no place in the output.
          if (c < head_dim) out[t * head_dim + c] = norm * y[k];
        }
      }
    }
  });
  return out;
}

Result<std::vector<float>> rotor3_decode(std::span<const uint32_t> codes_packed, std::span<const float> scales,
                                         std::span<const float> norms, std::span<const float> rotors, size_t head_dim) {
  return rotor_decode(codes_packed, scales, norms, rotors, head_dim, 3);
}

Result<std::vector<float>> rotor4_decode(std::span<const uint32_t> codes_packed, std::span<const float> scales,
                                         std::span<const float> norms, std::span<const float> rotors, size_t head_dim) {
  return rotor_decode(codes_packed, scales, norms, rotors, head_dim, 4);
}

// Encodes, then decodes its own result to measure what was lost, and keeps that residual as a norm
// and one sign per projection row. Without a projection it returns early and the residual fields
// stay empty. The width is settled once at the top so that both passes agree on it.
Result<RotorKEncoded> rotor_k_encode_inner(std::span<const float> v, std::span<const float> rotors, size_t head_dim,
                                           std::optional<std::span<const float>> qjl_s, uint8_t bits) {
  const uint8_t b = bits == 3 ? 3 : 4;
  RotorKEncoded out;
  out.codes = TRY(rotor_encode(v, rotors, head_dim, b));
  if (!qjl_s) return out;
  const std::vector<float> decoded =
      TRY(rotor_decode(out.codes.codes_packed, out.codes.scales, out.codes.norms, rotors, head_dim, b));
  const size_t n = out.codes.norms.size();
  const std::span<const float> s = *qjl_s;
  // The projection is read as rows of head_dim floats. One shorter than a row gives m = 0: norms
  // are still written, but no sign bytes. Signs are rounded up to whole bytes per token, so 10
  // rows take 2 bytes.
  const bool signs = s.size() >= head_dim;
  const size_t m = signs ? s.size() / head_dim : 0, per_token = (m + 7) / 8;
  out.qjl_norms.assign(n, 0.0f);
  out.qjl_codes.assign(n * per_token, 0);
  mlx::parallel_for("rotor_qjl_encode", codec::kHostCodecDevice, static_cast<int64_t>(n), 8, [&](int64_t begin, int64_t end) {
    // Scratch space belongs to the range, so parallel ranges do not overwrite each other's
    // residual.
    std::vector<float> r(head_dim);
    for (int64_t t = begin; t < end; ++t) {
      float sum = 0.0f;
      for (size_t j = 0; j < head_dim; ++j) {
        r[j] = v[t * head_dim + j] - decoded[t * head_dim + j];
        sum += r[j] * r[j];
      }
      out.qjl_norms[t] = std::sqrt(sum);
      uint8_t* bytes = out.qjl_codes.data() + t * per_token;
      for (size_t k = 0; k < m; ++k) {
        const float* row = s.data() + k * head_dim;
        float p = 0.0f;
        for (size_t j = 0; j < head_dim; ++j) p += row[j] * r[j];
        // Sets bit k % 8 of byte k / 8 for a projection of zero or more; the bytes start at zero,
        // so a negative one needs no write. Since tokens start on byte boundaries, two ranges do
        // not touch the same byte.
        if (p >= 0.0f) bytes[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      }
    }
  });
  return out;
}

// Adds an estimate of the lost residual to decoded in place, rebuilt from the signs, the norms and
// the same projection used in encoding. Missing or empty parts mean there is nothing to apply and
// count as success.
Result<void> apply_qjl_correction(std::span<float> decoded, size_t head_dim, std::span<const uint8_t> qjl_codes,
                                  std::span<const float> qjl_norms, std::optional<std::span<const float>> qjl_s) {
  if (!qjl_s || head_dim == 0 || qjl_codes.empty() || qjl_norms.empty() || qjl_s->size() < head_dim) return {};
  const size_t n = qjl_norms.size();
  if (decoded.size() < n * head_dim)
    return common::fail(Error::quant("apply_qjl_correction: decoded.len()=" + std::to_string(decoded.size()) +
                                     " is shorter than the " + std::to_string(n * head_dim) + " values of " +
                                     std::to_string(n) + " tokens"));
  const std::span<const float> s = *qjl_s;
  const size_t m = s.size() / head_dim, per_token = (m + 7) / 8;
  // Dividing by m keeps the size of the correction from growing with the number of projection
  // rows.
  const float c = 1.2533141f / static_cast<float>(m);
  std::vector<float> u(head_dim);
  for (size_t t = 0; t < n; ++t) {
    const float gamma = qjl_norms[t];
    if (gamma == 0.0f) continue;
    // When the sign bytes run out, the loop stops with a warning. Earlier tokens keep their
    // correction, later ones stay as decoded, and the call still returns success.
    if ((t + 1) * per_token > qjl_codes.size()) {
      common::log(common::LogLevel::Warn, kTarget, "apply_qjl_correction: packed range out-of-bounds; aborting partial correction",
                  {common::LogField::number("tok", t), common::LogField::number("n_tokens", n),
                   common::LogField::number("packed_len", qjl_codes.size())});
      break;
    }
    std::fill(u.begin(), u.end(), 0.0f);
    const uint8_t* bits = qjl_codes.data() + t * per_token;
    for (size_t k = 0; k < m; ++k) {
      // A clear bit counts as -1, not as absent, so each row contributes to the sum.
      const float sign = (bits[k / 8] >> (k % 8)) & 1u ? 1.0f : -1.0f;
      const float* row = s.data() + k * head_dim;
      for (size_t j = 0; j < head_dim; ++j) u[j] += sign * row[j];
    }
    const float gain = c * gamma;
    for (size_t j = 0; j < head_dim; ++j) decoded[t * head_dim + j] += gain * u[j];
  }
  return {};
}

// Builds a d by d matrix, row by row, from a fixed start value. The same d therefore gives the
// same matrix on each call, which matters because stored signs have meaning only against the rows
// that produced them. The generator's state must not start at zero, since shifts and xors would
// keep it there.
std::vector<float> make_qjl_projection(size_t d) {
  uint64_t x = 0x524F544F525F514Aull;
  const auto draw = [&x] {
    x ^= x >> 12;
    x ^= x << 25;
    // The top 24 bits of the product become a float in [0, 1); that many bits fit a float exactly.
    x ^= x >> 27;
    return static_cast<float>((x * 0x2545F4914F6CDD1Dull) >> 40) * 0x1p-24f;
  };
  std::vector<float> out(d * d);
  for (float& e : out) {
    const float u1 = draw(), u2 = draw();
    // Box-Muller transform: two uniform draws make one normally distributed value. u1 can be 0,
    // whose logarithm is infinite, so it is raised to the smallest normal float, which limits the
    // magnitude to about 13.2.
    e = std::sqrt(-2.0f * std::log(std::max(u1, 0x1p-126f))) * std::cos(6.2831855f * u2);
  }
  return out;
}

}  // namespace tessel::kv_quant
