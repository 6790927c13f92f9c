/*
 * Expands microscaling blocks into floats by multiplying the elements of a block by their shared
 * scale. dequant_to_f32 validates the shapes first and then runs one loop per family; the loops
 * index raw pointers without further bounds checks. E4M3 and FP4 values come from constant tables,
 * and the two FP4 families share one block routine but differ in block size and scale decoding. A
 * NaN scale is not an error: it spreads through the multiplication to its whole block, and a
 * per-call flag limits the warning to the first one found.
 */
#include "tessel/quant/mxfp.h"

#include <array>
#include <bit>
#include <limits>

#include "checked_size.h"
#include "common/log.h"

namespace tessel::quant::mxfp {
namespace {

constexpr const char* kTarget = "tessel_quant::mxfp";
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

constexpr std::array<float, 256> make_e4m3_table() {
  std::array<float, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    const uint32_t sign = (b & 0x80u) << 24;
    const unsigned exponent = (b >> 3) & 0xF;
    const unsigned fraction = b & 0x7;
    float magnitude;
    // With the sign bit masked off, 0x7F and 0xFF both match. The other codes with exponent 15 are
    // finite, up to 0x7E = 448.
    if ((b & 0x7F) == 0x7F) {
      table[b] = kNan;
      continue;
    } else if (exponent == 0) {
      magnitude = static_cast<float>(fraction) / 512.0f;  // (fraction / 8) * 2^-6
    } else {
      // Moves the exponent from bias 7 to the float bias 127 and the 3 fraction bits to the top of
      // the 23-bit field: 0x3C has exponent 7 and fraction 4, giving 1.5.
      magnitude = std::bit_cast<float>((exponent - 7 + 127) << 23 | fraction << 20);
    }
    // The sign goes in as a bit, so 0x80 becomes -0.0.
    table[b] = std::bit_cast<float>(std::bit_cast<uint32_t>(magnitude) | sign);
  }
  return table;
}

constexpr std::array<float, 256> kE4m3 = make_e4m3_table();

// Bit 3 of the index is the sign, so entry i + 8 is the negative of entry i. No code is NaN; in
// the FP4 families a NaN output can only come from the scale.
constexpr std::array<float, 16> kFp4 = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                        -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};


// Bit 7 carries nothing in the unsigned form, so 0x7F and 0xFF are 480, not NaN.
float ue4m3_to_f32(uint8_t byte) {
  const unsigned exponent = (byte >> 3) & 0xF;
  const unsigned fraction = byte & 0x7;
  if (exponent == 0) return static_cast<float>(fraction) / 512.0f;
  return std::bit_cast<float>((exponent - 7 + 127) << 23 | fraction << 20);
}

bool is_e4m3_nan(uint8_t byte) { return (byte & 0x7F) == 0x7F; }

void warn_nan_scale(const char* message, size_t row, size_t group, uint8_t byte) {
  common::log(common::LogLevel::Warn, kTarget, message,
              {{"row", std::to_string(row)}, {"group", std::to_string(group)}, {"scale_byte", std::to_string(byte)}});
}

// One FP4 block: the scale is folded into the value table, so each output is one lookup.
void fp4_block(const uint8_t* packed, size_t block, float scale, float* out) {
  float scaled[16];
  // A NaN scale makes all sixteen entries NaN, those for zero included.
  for (int i = 0; i < 16; ++i) scaled[i] = scale * kFp4[i];
  for (size_t j = 0; j < block / 2; ++j) {
    // The low nibble is the earlier element: byte 0x92 at scale 2 gives 2.0 and then -1.0.
    out[2 * j] = scaled[packed[j] & 0xF];
    out[2 * j + 1] = scaled[packed[j] >> 4];
  }
}

Result<void> check_shapes(size_t rows, size_t cols, MxFamily family, size_t packed_len, size_t scales_len,
                          size_t out_len) {
  const size_t block = family.block();
  if (rows == 0 || cols == 0) return common::fail(Error::quant("mxfp: rows and cols must be > 0"));
  // Passing this also makes cols even, so the cols / 2 bytes of an FP4 row are exact.
  if (cols % block != 0)
    return common::fail(Error::quant("mxfp: cols=" + std::to_string(cols) + " is not a multiple of group_size=" +
                                     std::to_string(block)));
  const std::string dims = "rows=" + std::to_string(rows) + ", cols=" + std::to_string(cols);
  const size_t packed_expected = mul_sat(rows, family.row_bytes(cols));
  if (packed_len != packed_expected)
    return common::fail(Error::quant("mxfp: packed length " + std::to_string(packed_len) + " != expected " +
                                     std::to_string(packed_expected) + " (" + dims + ", family=" +
                                     debug_text(family) + ")"));
  const size_t scales_expected = mul_sat(rows, cols / block);
  if (scales_len != scales_expected)
    return common::fail(Error::quant("mxfp: scales length " + std::to_string(scales_len) + " != expected " +
                                     std::to_string(scales_expected) + " (" + dims +
                                     ", group_size=" + std::to_string(block) + ")"));
  const size_t out_expected = mul_sat(rows, cols);
  if (out_len != out_expected)
    return common::fail(Error::quant("mxfp: out length " + std::to_string(out_len) + " != expected " +
                                     std::to_string(out_expected) + " (" + dims + ")"));
  return {};
}

void dequant_mxfp8(size_t rows, size_t cols, const uint8_t* packed, const uint8_t* scales, float* out) {
  bool scale_nan_seen = false;
  bool elem_nan_seen = false;
  const size_t blocks = cols / 32;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < blocks; ++k) {
      const uint8_t scale_byte = scales[r * blocks + k];
      // The flag only limits logging; later 0xFF blocks still decode to NaN.
      if (scale_byte == 0xFF && !scale_nan_seen) {
        scale_nan_seen = true;
        warn_nan_scale("mxfp8: NaN scale (0xFF E8M0) \u2014 broken snapshot detected", r, k, scale_byte);
      }
      const float scale = e8m0_to_f32(scale_byte);
      const uint8_t* in = packed + r * cols + k * 32;
      float* o = out + r * cols + k * 32;
      // The largest scale, 0xFE or 2^127, times an element of 2 or more exceeds the float range
      // and gives infinity.
      for (size_t i = 0; i < 32; ++i) o[i] = scale * kE4m3[in[i]];
      // The scan is separate from the conversion and is skipped for the rest of the call after the
      // first hit, so only that byte is reported.
      if (!elem_nan_seen) {
        for (size_t i = 0; i < 32; ++i) {
          if (is_e4m3_nan(in[i])) {
            elem_nan_seen = true;
            common::log(common::LogLevel::Warn, kTarget, "mxfp8: NaN element byte (E4M3 NaN)",
                        {{"elem_byte", std::to_string(in[i])}});
            break;
          }
        }
      }
    }
  }
}

void dequant_mxfp4(size_t rows, size_t cols, const uint8_t* packed, const uint8_t* scales, float* out) {
  bool scale_nan_seen = false;
  const size_t blocks = cols / 32;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < blocks; ++k) {
      const uint8_t scale_byte = scales[r * blocks + k];
      if (scale_byte == 0xFF && !scale_nan_seen) {
        scale_nan_seen = true;
        warn_nan_scale("mxfp4: NaN scale (0xFF E8M0) \u2014 broken snapshot detected", r, k, scale_byte);
      }
      // Two codes per byte make a row cols / 2 bytes and a block 16: with cols=64, row 1 block 1
      // starts at byte 48 and writes from element 96.
      fp4_block(packed + r * (cols / 2) + k * 16, 32, e8m0_to_f32(scale_byte), out + r * cols + k * 32);
    }
  }
}

void dequant_nvfp4(size_t rows, size_t cols, bool signed_scale, const uint8_t* packed, const uint8_t* scales,
                   float* out) {
  bool scale_nan_seen = false;
  const size_t blocks = cols / 16;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < blocks; ++k) {
      const uint8_t scale_byte = scales[r * blocks + k];
      float scale;
      // The same byte can read differently in the two forms: 0xC0 is -2 when signed and 2 when
      // unsigned. Only the signed form has NaN, so only it needs the check.
      if (signed_scale) {
        if (is_e4m3_nan(scale_byte) && !scale_nan_seen) {
          scale_nan_seen = true;
          common::log(common::LogLevel::Warn, kTarget, "nvfp4: NaN scale byte \u2014 broken snapshot",
                      {{"row", std::to_string(r)},
                       {"group", std::to_string(k)},
                       {"scale_byte", std::to_string(scale_byte)},
                       {"compat_mlx_signed_scale", "true"}});
        }
        scale = kE4m3[scale_byte];
      } else {
        scale = ue4m3_to_f32(scale_byte);
      }
      fp4_block(packed + r * (cols / 2) + k * 8, 16, scale, out + r * cols + k * 16);
    }
  }
}

}  // namespace

std::string debug_text(MxFamily family) {
  switch (family.kind) {
    case MxFamily::Kind::Mxfp8: return "Mxfp8";
    case MxFamily::Kind::Mxfp4: return "Mxfp4";
    case MxFamily::Kind::Nvfp4:
      return std::string("Nvfp4 { compat_mlx_signed_scale: ") + (family.compat_mlx_signed_scale ? "true" : "false") +
             " }";
  }
  return "Mxfp8";
}

float e4m3_to_f32(uint8_t byte) { return kE4m3[byte]; }

float e8m0_to_f32(uint8_t e) {
  // Must come before the shift, which would turn 0xFF into infinity; likewise 0 would become 0.0
  // without its own case.
  if (e == 0xFF) return kNan;
  if (e == 0) return std::bit_cast<float>(uint32_t{0x00400000});  // 2^-127, a subnormal
  // E8M0 has the same bias as a 32-bit float, so the byte is the exponent field as it stands: 128
  // gives 2.0.
  return std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
}

float fp4_to_f32(uint8_t nibble) { return kFp4[nibble & 0xF]; }

Result<void> dequant_to_f32(size_t rows, size_t cols, MxFamily family, std::span<const uint8_t> packed,
                            std::span<const uint8_t> scales, std::span<float> out) {
  TRY_VOID(check_shapes(rows, cols, family, packed.size(), scales.size(), out.size()));
  switch (family.kind) {
    case MxFamily::Kind::Mxfp8: dequant_mxfp8(rows, cols, packed.data(), scales.data(), out.data()); break;
    case MxFamily::Kind::Mxfp4: dequant_mxfp4(rows, cols, packed.data(), scales.data(), out.data()); break;
    case MxFamily::Kind::Nvfp4:
      // Logged on each unsigned call that passes the shape check, not once per process.
      if (!family.compat_mlx_signed_scale) {
        common::log(common::LogLevel::Warn, kTarget,
                    "nvfp4 dequant using unsigned UE4M3 scales (Blackwell-correct). MLX-produced nvfp4 snapshots "
                    "used signed E4M3 (ml-explore/mlx#2962 \u2014 137\u00d7 less dynamic range). Pass "
                    "compat_mlx_signed_scale=true for parity.");
      }
      dequant_nvfp4(rows, cols, family.compat_mlx_signed_scale, packed.data(), scales.data(), out.data());
      break;
  }
  return {};
}

// The shape check runs here and again inside dequant_to_f32. An overflowing rows * cols wraps when
// passed as the output length, but check_shapes then expects SIZE_MAX, which is odd, while the
// wrapped product is even because cols must be a multiple of the block.
Result<std::vector<float>> dequant_vec(size_t rows, size_t cols, MxFamily family, std::span<const uint8_t> packed,
                                       std::span<const uint8_t> scales) {
  // Shapes are checked before allocating so that absurd dimensions never reach the allocator.
  TRY_VOID(check_shapes(rows, cols, family, packed.size(), scales.size(), rows * cols));
  std::vector<float> out(rows * cols);
  TRY_VOID(dequant_to_f32(rows, cols, family, packed, scales, out));
  return out;
}

}  // namespace tessel::quant::mxfp
