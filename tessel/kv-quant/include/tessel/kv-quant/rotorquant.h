#pragma once
// RotorQuant: the Clifford-rotor codec of the rotor cache types. Every head vector is cut into
// groups of three components (ceil(head_dim / 3) groups, missing components 0); each group is
// turned by its rotor of the table (R·v·R̃), all eight slots of the turned multivector are
// quantized against the Lloyd-Max codebook of the width with one scale per group, and the eight
// indices share one 32-bit word (slot k at bits b·k onward; a 3-bit word leaves bits 24 to 31
// clear). One L2 norm per vector.
//
// Keys may carry the QJL residual: the signs of a random projection S of the quantization
// residual r (one bit per projection row) and |r|; decoding adds sqrt(π/2)·|r|/m·Sᵀ·sign(S·r).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/error.h"

namespace tessel::kv_quant {

inline constexpr int32_t kRotorGroupSize = 3;

inline size_t rotor_n_groups(size_t head_dim) { return (head_dim + kRotorGroupSize - 1) / kRotorGroupSize; }

struct RotorEncoded {
  std::vector<uint32_t> codes_packed;  // one word per vector and group, vector-major
  std::vector<float> scales;           // one per vector and group
  std::vector<float> norms;            // one per vector, never below 1e-8
};

struct RotorKEncoded {
  RotorEncoded codes;
  std::vector<uint8_t> qjl_codes;  // ceil(m / 8) sign bytes per vector (LSB first); empty without S
  std::vector<float> qjl_norms;    // |r| per vector; empty without S
};

// Errors are Error::Quant with texts beginning "rotor3:" (for both widths): head_dim 0, an input
// that is not whole vectors, a table that is not 4·n_groups floats.
Result<RotorEncoded> rotor3_encode(std::span<const float> v, std::span<const float> rotors, size_t head_dim);
Result<RotorEncoded> rotor4_encode(std::span<const float> v, std::span<const float> rotors, size_t head_dim);
Result<RotorEncoded> rotor_encode(std::span<const float> v, std::span<const float> rotors, size_t head_dim, uint8_t bits);
// norms.size() vectors; codes or scales shorter than those vectors need are refused.
Result<std::vector<float>> rotor3_decode(std::span<const uint32_t> codes_packed, std::span<const float> scales,
                                         std::span<const float> norms, std::span<const float> rotors, size_t head_dim);
Result<std::vector<float>> rotor4_decode(std::span<const uint32_t> codes_packed, std::span<const float> scales,
                                         std::span<const float> norms, std::span<const float> rotors, size_t head_dim);
Result<std::vector<float>> rotor_decode(std::span<const uint32_t> codes_packed, std::span<const float> scales,
                                        std::span<const float> norms, std::span<const float> rotors, size_t head_dim,
                                        uint8_t bits);

// The K encode: bits 3 selects the 3-bit codec, any other value the 4-bit one; with a projection
// the residual's signs and norms come along.
Result<RotorKEncoded> rotor_k_encode_inner(std::span<const float> v, std::span<const float> rotors, size_t head_dim,
                                           std::optional<std::span<const float>> qjl_s, uint8_t bits);
// Adds the residual correction to decoded vectors in place (one per qjl norm). A token with a
// zero residual norm is left alone; sign bytes that run out stop the correction with one warning.
// Decoded values shorter than the norms' vectors are refused.
Result<void> apply_qjl_correction(std::span<float> decoded, size_t head_dim, std::span<const uint8_t> qjl_codes,
                                  std::span<const float> qjl_norms, std::optional<std::span<const float>> qjl_s);
// The d × d projection (row-major, standard normal entries) of the fixed "JQ_ROTOR" seed.
std::vector<float> make_qjl_projection(size_t d);

}  // namespace tessel::kv_quant
