#pragma once
// The geometric algebra Cl(3,0) as the rotor codecs use it. A multivector is 8 floats in the
// basis order 1, e1, e2, e3, e12, e13, e23, e123; a rotor is the even element
// [s, b12, b13, b23] (slots 0, 4, 5, 6) and its reverse negates the bivector part. Rotor tables
// (4 floats per group of three components) come only from make_rotor_table, so the CPU codec,
// the encode kernels and the attention kernels all turn a group by the same rotor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel::kv_quant {

using Multivector = std::array<float, 8>;

// a·b, a on the left; accumulated over a's components in slot order, skipping exact zeros of a
// (so an infinite or NaN component of b is never multiplied by a zero).
Multivector geometric_product(const Multivector& a, const Multivector& b);

// The sandwiches of the rotor codecs, each the two geometric products with the same terms in the
// same order as geometric_product, leaving out only the terms that the operands' known zero
// slots make zero (so the results are the same floats): R·v·R̃ of a vector (slots 1 to 3) and
// R̃·m·R of any multivector, of which only the vector slots are computed.
Multivector rotor_sandwich(const float* rotor, float v1, float v2, float v3);
std::array<float, 3> rotor_unsandwich_vector(const float* rotor, const Multivector& m);

// e_i · e_j = sign · e_slot for basis blades i and j (the product table every product here uses).
struct BladeProduct {
  int slot;
  float sign;
};
BladeProduct blade_product(int i, int j);

// The rotor placed in a multivector, and its reverse.
Multivector rotor_multivector(const float* rotor);
Multivector rotor_reverse(const float* rotor);

// R·v·R̃ for a unit rotor, by the closed-form 3×3 matrix the kernels evaluate.
std::array<float, 3> rotor_rotate(const float* rotor, float v1, float v2, float v3);

// One unit rotor per group, group j seeded by (seed_a << 32) ^ (seed_b << 16) ^ a fixed constant,
// plus j: seven SplitMix64 draws give a uniform axis (Box-Muller) and a half angle in [0, π).
// The same seeds and count always give the same floats; a table of n + 1 groups starts with the
// table of n.
std::vector<float> make_rotor_table(uint32_t seed_a, uint32_t seed_b, size_t n_groups);

// The top 24 bits of the seven draws of group j, (z >> 40) for k = 1 to 7.
std::array<uint32_t, 7> rotor_table_draws(uint32_t seed_a, uint32_t seed_b, uint32_t j);

}  // namespace tessel::kv_quant
