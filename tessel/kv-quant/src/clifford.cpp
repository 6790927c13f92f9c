// Cl(3,0) products and the rotor table generator.

#include "tessel/kv-quant/clifford.h"

#include <algorithm>
#include <cmath>

#include "clifford_table.h"

namespace tessel::kv_quant {
namespace {

using cl3::kProducts;
using cl3::Term;

// Computes the k-th splitmix64 output directly: the generator's state grows by a fixed step per
// draw, so no earlier draw is needed. The arithmetic relies on wrapping modulo 2^64.
uint64_t splitmix_draw(uint64_t state, uint64_t k) {
  uint64_t z = state + k * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z;
}

// The group index is added after the seeds are mixed in, so neighbouring groups start just one
// apart and depend on splitmix_draw to spread them.
uint64_t group_state(uint32_t seed_a, uint32_t seed_b, uint32_t j) {
  return ((uint64_t{seed_a} << 32) ^ (uint64_t{seed_b} << 16) ^ 0xC1F403A05EEDB17Eull) + j;
}

constexpr float kTwoPi = 6.2831855f;

float box_muller(float u1, float u2) {
  // A draw can be exactly 0, whose logarithm is minus infinity, hence the floor on u1. Just the
  // cosine half of the pair is used, so each normal costs two uniforms.
  return std::sqrt(-2.0f * std::log(std::max(u1, 1e-12f))) * std::cos(kTwoPi * u2);
}

using cl3::kAll;
using cl3::kEven;
using cl3::kOdd;
using cl3::kVector;

// geometric_product over the slots the masks admit: a's nonzero slots, b's nonzero slots and the
// output slots wanted. The masks are constants, so the loops unroll to the surviving terms.
template <uint8_t AMask, uint8_t BMask, uint8_t OutMask>
inline Multivector sparse_product(const Multivector& a, const Multivector& b) {
  Multivector out{};
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    if (!((AMask >> i) & 1) || a[i] == 0.0f) continue;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const Term t = kProducts[i][j];
      // The slot test drops terms whose output the caller has ruled out, so a wrong OutMask loses
      // values silently instead of failing.
      if (!((BMask >> j) & 1) || !((OutMask >> t.slot) & 1)) continue;
      out[t.slot] += t.sign * (a[i] * b[j]);
    }
  }
  return out;
}

}  // namespace

// Computes R v ~R in two products. An even rotor times a vector has only odd slots, so kOdd for
// the intermediate result loses nothing.
Multivector rotor_sandwich(const float* rotor, float v1, float v2, float v3) {
  const Multivector v = {0, v1, v2, v3, 0, 0, 0, 0};
  const Multivector t = sparse_product<kEven, kVector, kOdd>(rotor_multivector(rotor), v);
  return sparse_product<kOdd, kEven, kAll>(t, rotor_reverse(rotor));
}

// Swaps the rotor and its reverse relative to rotor_sandwich, which undoes it for a unit rotor;
// the result keeps just the three vector slots.
std::array<float, 3> rotor_unsandwich_vector(const float* rotor, const Multivector& m) {
  const Multivector t = sparse_product<kEven, kAll, kAll>(rotor_reverse(rotor), m);
  const Multivector y = sparse_product<kAll, kEven, kVector>(t, rotor_multivector(rotor));
  return {y[1], y[2], y[3]};
}

Multivector geometric_product(const Multivector& a, const Multivector& b) {
  Multivector out{};
  for (int i = 0; i < 8; ++i) {
    if (a[i] == 0.0f) continue;
    for (int j = 0; j < 8; ++j) {
      const Term t = kProducts[i][j];
      out[t.slot] += t.sign * (a[i] * b[j]);
    }
  }
  return out;
}

// Order matters: (1, 2) is e1 e2 and gives slot 4 with sign +1, while (2, 1) gives slot 4 with
// sign -1.
BladeProduct blade_product(int i, int j) {
  const Term t = kProducts[i][j];
  return {t.slot, t.sign};
}

Multivector rotor_multivector(const float* r) { return {r[0], 0, 0, 0, r[1], r[2], r[3], 0}; }

Multivector rotor_reverse(const float* r) { return {r[0], 0, 0, 0, -r[1], -r[2], -r[3], 0}; }

// The vector part of rotor_sandwich written out. Each coefficient is quadratic in the rotor, so
// lengths are kept only when it has unit norm. With s = b12 = sqrt(1/2) and the rest 0, (1, 0, 0)
// turns into (0, -1, 0).
std::array<float, 3> rotor_rotate(const float* r, float v1, float v2, float v3) {
  const float s = r[0], b12 = r[1], b13 = r[2], b23 = r[3];
  const float s2 = s * s, p = b12 * b12, q = b13 * b13, t = b23 * b23;
  const float r1 = (s2 - p - q + t) * v1 + (2 * s * b12 - 2 * b13 * b23) * v2 + (2 * s * b13 + 2 * b12 * b23) * v3;
  const float r2 = (-2 * s * b12 - 2 * b23 * b13) * v1 + (s2 - p - t + q) * v2 + (2 * s * b23 - 2 * b12 * b13) * v3;
  const float r3 = (-2 * s * b13 + 2 * b23 * b12) * v1 + (-2 * s * b23 - 2 * b13 * b12) * v2 + (s2 - q - t + p) * v3;
  return {r1, r2, r3};
}

std::array<uint32_t, 7> rotor_table_draws(uint32_t seed_a, uint32_t seed_b, uint32_t j) {
  std::array<uint32_t, 7> out{};
  const uint64_t state = group_state(seed_a, seed_b, j);
  // Keeps the top 24 bits of each 64-bit draw, as many as a float's significand holds, so the
  // later conversion to float is exact.
  for (uint64_t k = 1; k <= 7; ++k) out[k - 1] = static_cast<uint32_t>(splitmix_draw(state, k) >> 40);
  return out;
}

std::vector<float> make_rotor_table(uint32_t seed_a, uint32_t seed_b, size_t n_groups) {
  std::vector<float> table;
  table.reserve(4 * n_groups);
  for (size_t g = 0; g < n_groups; ++g) {
    const std::array<uint32_t, 7> draws = rotor_table_draws(seed_a, seed_b, static_cast<uint32_t>(g));
    float u[7];
    // Scales to [0, 1) without rounding: a draw of 2^23 becomes 0.5, and 1.0 is never reached.
    for (int k = 0; k < 7; ++k) u[k] = static_cast<float>(draws[k]) * 0x1p-24f;
    // Three independent normals, once normalised, give a rotation plane with no preferred
    // direction.
    const float g1 = box_muller(u[0], u[1]), g2 = box_muller(u[2], u[3]), g3 = box_muller(u[4], u[5]);
    const float theta = (u[6] * kTwoPi) * 0.5f;
    const float sin_t = std::sin(theta), cos_t = std::cos(theta);
    // The floor avoids dividing by zero when all three normals vanish. Float addition isn't
    // associative, so regrouping this sum or the one for d can change the last bits of the table.
    const float n = std::max(std::sqrt(g3 * g3 + (g1 * g1 + g2 * g2)), 1e-8f);
    const float b12 = (g1 / n) * sin_t, b13 = (g2 / n) * sin_t, b23 = (g3 / n) * sin_t;
    const float d = std::max(std::sqrt(b23 * b23 + (b13 * b13 + (cos_t * cos_t + b12 * b12))), 1e-8f);
    // The order s, b12, b13, b23 is the one rotor_multivector and rotor_rotate read.
    table.insert(table.end(), {cos_t / d, b12 / d, b13 / d, b23 / d});
  }
  return table;
}

}  // namespace tessel::kv_quant
