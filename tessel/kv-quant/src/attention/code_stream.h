#pragma once
// Codes packed as one bit stream, lowest code first (the turbo codec's groups, the affine rows'
// words), read back one at a time. Plain scalar code, the same in every translation unit at every
// vector width.

#include <cstdint>

namespace tessel::kv_quant {

// Code i of the `bits`-bit codes packed from `codes` on.
inline uint32_t code_in_stream(const uint8_t* codes, int64_t i, int32_t bits) {
  const int64_t bit = i * bits;
  const uint8_t* bytes = codes + bit / 8;
  const auto shift = static_cast<uint32_t>(bit % 8);
  uint32_t window = bytes[0];
  if (shift + static_cast<uint32_t>(bits) > 8) window |= uint32_t(bytes[1]) << 8;
  return (window >> shift) & ((1u << bits) - 1);
}

}  // namespace tessel::kv_quant
