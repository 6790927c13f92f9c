#pragma once
// The generated headers of the split-K decode kernels and their in-kernel decode of one packed
// block: the codec's width, mask and codebook (as exact bit patterns), the Cl(3,0) product table
// (rotor) or the conjugate of the fixed quaternion (iso), the tile size and head-dimension cap,
// and the device decode functions. The host forms of the decode functions below are what the
// kernels run here; they share the CPU decoders' arithmetic, so a token decodes to the same
// floats in the kernel and in its store.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "tessel/core/error.h"

namespace tessel::kv_quant {

// bits 3 or 4; any other width is refused ("rotor_flash_decode: bits must be 3 or 4, got 5").
Result<std::string> build_rotor_flash_header(uint8_t bits);
Result<std::string> build_iso_flash_header(uint8_t bits);
// The fixed text of the device function rf_decode_k_group.
const std::string& render_decode_fn();

// Block group_id of token-head tok_idx: its three head-dimension values (slots 3·group_id
// onward; the caller drops those at or past head_dim).
std::array<float, 3> rf_decode_k_group(std::span<const uint32_t> codes, std::span<const float> scales,
                                       std::span<const float> norms, std::span<const float> rotors, uint32_t tok_idx,
                                       uint32_t n_groups, uint32_t group_id, uint8_t bits);
// Head-dimension slot `lane` of token-head tok_idx.
float if_decode_k_lane(std::span<const uint32_t> codes, std::span<const float> scales, std::span<const float> norms,
                       uint32_t tok_idx, uint32_t n_groups, uint32_t lane, uint8_t bits);

}  // namespace tessel::kv_quant
