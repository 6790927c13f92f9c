/*
 * Generates the Metal source that unpacks rotor and iso keys inside the flash kernels, and
 * provides CPU functions that do the same unpacking for one group or one lane. Each builder checks
 * the code width, then writes constants and tables ahead of the functions that use them, since the
 * text is compiled top to bottom. Shader text and CPU functions draw on the same codebooks and the
 * same fixed quaternion, so a change to the arithmetic on one side must be made on the other too.
 */
#include "tessel/kv-quant/flash_decode_headers.h"

#include <string>

#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

namespace {

// Called first in each builder, so that no table is looked up for a width other than 3 or 4.
Result<void> check_bits(const char* family, uint8_t bits) {
  if (bits == 3 || bits == 4) return {};
  return common::fail(Error::quant(std::string(family) + ": bits must be 3 or 4, got " + std::to_string(bits)));
}

// Treats whatever is not 3 as 4, which is sound only after check_bits. The mask has one set bit
// per code bit: 3 bits give 0x7.
const char* mask_text(uint8_t bits) { return bits == 3 ? "0x7u" : "0xFu"; }

std::string width_comment(const char* codec, uint8_t bits) {
  return "// " + std::string(codec) + " flash decode, " + std::to_string(bits) + "-bit codes: " +
         std::to_string(1u << bits) + " codebook entries, mask " + mask_text(bits) + ".\n";
}

// The prefix keeps rotor and iso names apart. The values come from the host constants that also
// drive the tile count and the head_dim limit of the launch, so kernel and host cut the tokens
// into the same tiles.
std::string tile_defines(const char* prefix) {
  return "#define " + std::string(prefix) + "_TILE_SIZE " + std::to_string(kFlashTileSize) + "u\n#define " + prefix +
         "_HEAD_DIM_MAX " + std::to_string(kFlashHeadDimMax) + "\n";
}

// Writes the 8 × 8 multiplication table of the basis blades as two flat arrays, target slot and
// sign, both indexed i*8+j. For example e1 · e2 is entry 10 with slot 4 (e12) and sign 1, while e2
// · e1 is entry 17 with the same slot and sign -1.
std::string product_tables() {
  std::string t = "constant uint RF_MUL_T[64] = {\n", s = "constant float RF_MUL_S[64] = {\n";
  for (int i = 0; i < 8; ++i) {
    t += "    ";
    s += "    ";
    for (int j = 0; j < 8; ++j) {
      const BladeProduct p = blade_product(i, j);
      const bool last = i == 7 && j == 7;
      t += std::to_string(p.slot) + "u" + (last ? "" : ", ");
      s += std::string(p.sign > 0 ? "1.0f" : "-1.0f") + (last ? "" : ", ");
    }
    t += "\n";
    s += "\n";
  }
  return t + "};\n" + s + "};\n";
}

}  // namespace

const std::string& render_decode_fn() {
  // The shader multiplies reverse · m · rotor through the product tables. A rotor is nonzero only
  // in slots 0, 4, 5 and 6, so each product visits 32 of the 64 table entries. All eight codes
  // take part, but only slots 1 onward, the vector part, are written out. The text is built once
  // and relies on macros and tables that the caller must emit before it.
  static const std::string text = R"(
inline void rf_decode_k_group(device const uint* codes, device const float* scales, device const float* norms,
                              device const float* rotors, uint tok_idx, uint n_groups, uint group_id,
                              thread float out[RF_GROUP_SIZE]) {
    const uint word = codes[tok_idx * n_groups + group_id];
    const float k_scale = scales[tok_idx * n_groups + group_id];
    const float rs = rotors[group_id * 4 + 0], rb12 = rotors[group_id * 4 + 1];
    const float rb13 = rotors[group_id * 4 + 2], rb23 = rotors[group_id * 4 + 3];
    float mv_q[8];
    for (uint e = 0; e < 8; ++e) mv_q[e] = RF_CB[(word >> (e * RF_BITS)) & RF_MASK] * k_scale;
    const float rev[8] = {rs, 0.0f, 0.0f, 0.0f, -rb12, -rb13, -rb23, 0.0f};
    const float rot[8] = {rs, 0.0f, 0.0f, 0.0f, rb12, rb13, rb23, 0.0f};
    const uint even[4] = {0u, 4u, 5u, 6u};
    float tmp[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (uint a = 0; a < 4; ++a) {
        const uint i = even[a];
        for (uint j = 0; j < 8; ++j) tmp[RF_MUL_T[i * 8 + j]] += (rev[i] * mv_q[j]) * RF_MUL_S[i * 8 + j];
    }
    float restored[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (uint i = 0; i < 8; ++i) {
        for (uint a = 0; a < 4; ++a) {
            const uint j = even[a];
            restored[RF_MUL_T[i * 8 + j]] += (tmp[i] * rot[j]) * RF_MUL_S[i * 8 + j];
        }
    }
    const float norm = norms[tok_idx];
    for (uint e = 0; e < RF_GROUP_SIZE; ++e) out[e] = restored[e + 1] * norm;
}
)";
  return text;
}

Result<std::string> build_rotor_flash_header(uint8_t bits) {
  TRY_VOID(check_bits("rotor_flash_decode", bits));
  std::string h = width_comment("rotor", bits);
  // These defines, the codebook and the product tables must precede the decode function, which
  // refers to them by name.
  h += "#define RF_BITS " + std::to_string(bits) + "u\n#define RF_MASK " + mask_text(bits) + "\n#define RF_GROUP_SIZE " +
       std::to_string(kRotorGroupSize) + "u\n";
  h += float_table_text("RF_CB", turbo_codebook(bits));
  h += "// Cl(3,0) basis 1, e1, e2, e3, e12, e13, e23, e123: e_i * e_j = RF_MUL_S[i*8+j] * e_{RF_MUL_T[i*8+j]}.\n";
  h += product_tables();
  h += render_decode_fn();
  return h + tile_defines("RF");
}

Result<std::string> build_iso_flash_header(uint8_t bits) {
  TRY_VOID(check_bits("iso_flash_decode", bits));
  const std::array<float, 4>& q = iso_fixed_quat();
  std::string h = width_comment("iso", bits);
  h += "#define IF_BITS " + std::to_string(bits) + "u\n#define IF_MASK " + std::string(mask_text(bits)) + "\n";
  // The conjugate of the fixed quaternion: the kernel turns back without negating anything.
  h += "constant float ISO_QW = " + float_bits_literal(q[0]) + ";\n";
  h += "constant float ISO_QCX = " + float_bits_literal(-q[1]) + ";\n";
  h += "constant float ISO_QCY = " + float_bits_literal(-q[2]) + ";\n";
  h += "constant float ISO_QCZ = " + float_bits_literal(-q[3]) + ";\n";
  h += float_table_text("ISO_CB", iso_codebook(bits));
  // Each output lane mixes all four components of its group, so the shader unpacks the whole group
  // even for one lane. Lane 6 belongs to group 1 as component 2; with 3-bit codes the four fields
  // start at bits 0, 3, 6 and 9.
  h += R"(
inline float if_decode_k_lane(device const uint* codes, device const float* scales, device const float* norms,
                              uint tok_idx, uint n_groups, uint lane) {
    const uint group = lane / 4u;
    const uint lane_in_group = lane - 4u * group;
    const uint word = codes[tok_idx * n_groups + group];
    const float k_scale = scales[tok_idx * n_groups + group];
    const float rw = ISO_CB[(word >> (0u * IF_BITS)) & IF_MASK] * k_scale;
    const float rx = ISO_CB[(word >> (1u * IF_BITS)) & IF_MASK] * k_scale;
    const float ry = ISO_CB[(word >> (2u * IF_BITS)) & IF_MASK] * k_scale;
    const float rz = ISO_CB[(word >> (3u * IF_BITS)) & IF_MASK] * k_scale;
    float v;
    if (lane_in_group == 0u) v = ISO_QW * rw - ISO_QCX * rx - ISO_QCY * ry - ISO_QCZ * rz;
    else if (lane_in_group == 1u) v = ISO_QW * rx + ISO_QCX * rw + ISO_QCY * rz - ISO_QCZ * ry;
    else if (lane_in_group == 2u) v = ISO_QW * ry - ISO_QCX * rz + ISO_QCY * rw + ISO_QCZ * rx;
    else v = ISO_QW * rz + ISO_QCX * ry - ISO_QCY * rx + ISO_QCZ * rw;
    return v * norms[tok_idx];
}
)";
  return h + tile_defines("IF");
}

// CPU counterpart of the shader function of the same name, returning the three values of one
// group. Codes and scales are indexed by token and group, the rotors by group alone and the norms
// by token alone. The spans are not bounds-checked, so the caller must keep the indices in range.
std::array<float, 3> rf_decode_k_group(std::span<const uint32_t> codes, std::span<const float> scales,
                                       std::span<const float> norms, std::span<const float> rotors, uint32_t tok_idx,
                                       uint32_t n_groups, uint32_t group_id, uint8_t bits) {
  const std::span<const float> cb = turbo_codebook(bits);
  const uint32_t b = bits == 3 ? 3 : 4, mask = (1u << b) - 1;
  // Rows are n_groups long: token 2, group 5 with 43 groups is entry 91. Widening to size_t first
  // keeps the product from wrapping at 32 bits.
  const uint32_t word = codes[size_t(tok_idx) * n_groups + group_id];
  const float k_scale = scales[size_t(tok_idx) * n_groups + group_id];
  // The CPU decoder's unpacking and sandwich (scale on the left, as there).
  Multivector m;
  for (uint32_t e = 0; e < 8; ++e) m[e] = k_scale * cb[(word >> (e * b)) & mask];
  const std::array<float, 3> y = rotor_unsandwich_vector(rotors.data() + 4 * size_t(group_id), m);
  const float norm = norms[tok_idx];
  return {norm * y[0], norm * y[1], norm * y[2]};
}

// CPU counterpart of the iso shader function, giving one lane of one token. It uses the quaternion
// itself, not its conjugate, so the signs of the x, y and z terms are the reverse of those in the
// shader text.
float if_decode_k_lane(std::span<const uint32_t> codes, std::span<const float> scales, std::span<const float> norms,
                       uint32_t tok_idx, uint32_t n_groups, uint32_t lane, uint8_t bits) {
  const std::span<const float> cb = iso_codebook(bits);
  const uint32_t b = bits == 4 ? 4 : 3, mask = (1u << b) - 1;
  const uint32_t group = lane / 4, in_group = lane - 4 * group;
  const uint32_t word = codes[size_t(tok_idx) * n_groups + group];
  const float k_scale = scales[size_t(tok_idx) * n_groups + group];
  float y[4];
  for (uint32_t k = 0; k < 4; ++k) y[k] = k_scale * cb[(word >> (k * b)) & mask];
  const std::array<float, 4>& q = iso_fixed_quat();
  float v = 0;
  switch (in_group) {
    // The four cases are the w, x, y and z parts of conjugate(q) · y. An identity quaternion (1,
    // 0, 0, 0) would make each case return its own y, a quick check when editing signs. The
    // default case is component 3, as in_group cannot exceed it.
    case 0: v = q[0] * y[0] + q[1] * y[1] + q[2] * y[2] + q[3] * y[3]; break;
    case 1: v = q[0] * y[1] - q[1] * y[0] - q[2] * y[3] + q[3] * y[2]; break;
    case 2: v = q[0] * y[2] + q[1] * y[3] - q[2] * y[0] - q[3] * y[1]; break;
    default: v = q[0] * y[3] - q[1] * y[2] + q[2] * y[1] - q[3] * y[0]; break;
  }
  return norms[tok_idx] * v;
}

}  // namespace tessel::kv_quant
