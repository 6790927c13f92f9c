#pragma once
// The Cl(3,0) product table as a compile-time constant, for the routines that unroll products
// over it: e_i · e_j = kProducts[i][j].sign · e_{kProducts[i][j].slot}, slots in the order
// 1, e1, e2, e3, e12, e13, e23, e123.

#include <array>
#include <bit>
#include <cstdint>

namespace tessel::kv_quant::cl3 {

// Blades as bit masks (e1 = 1, e2 = 2, e3 = 4) in slot order.
inline constexpr uint8_t kBladeMask[8] = {0, 1, 2, 4, 3, 5, 6, 7};

constexpr int slot_of_mask(uint8_t mask) {
  for (int i = 0; i < 8; ++i)
    if (kBladeMask[i] == mask) return i;
  return -1;
}

// The sign of reordering the basis vectors of a·b into canonical order (every basis vector
// squares to +1).
constexpr float reorder_sign(uint8_t a, uint8_t b) {
  int swaps = 0;
  for (a >>= 1; a != 0; a >>= 1) swaps += std::popcount(static_cast<unsigned>(a & b));
  return (swaps & 1) ? -1.0f : 1.0f;
}

struct Term {
  int8_t slot;
  float sign;
};

inline constexpr auto kProducts = [] {
  std::array<std::array<Term, 8>, 8> table{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      table[i][j] = {static_cast<int8_t>(slot_of_mask(kBladeMask[i] ^ kBladeMask[j])),
                     reorder_sign(kBladeMask[i], kBladeMask[j])};
  return table;
}();

// Slot masks: the rotor's even slots, the vector slots, the odd slots and every slot.
inline constexpr uint8_t kEven = 0b01110001, kVector = 0b00001110, kOdd = 0b10001110, kAll = 0xFF;

}  // namespace tessel::kv_quant::cl3
