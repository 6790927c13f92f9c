/*
 * Turns packed affine codes into floats. dequant_vec checks the bit width, the group size and the
 * three buffer lengths, then picks the dequant_rows instance for that width, which does no checks
 * of its own. The accepted group sizes make each row end on a word boundary, so both storages
 * describe the same bytes by then, and the storage matters only for the length check and its
 * message. The one piece of shared state is the once flag for the bias notice.
 */
#include "tessel/quant/affine.h"

#include <bit>
#include <cmath>
#include <mutex>
#include <string>

#include "checked_size.h"
#include "common/half.h"
#include "common/log.h"
#include "tessel/quant/affine_packing.h"

namespace tessel::quant::affine {
namespace {

constexpr const char* kTarget = "tessel_quant::affine";

// Once per process: concurrent first callers wait until the notice has been emitted.
std::once_flag bias_sign_warned;

// A little-endian bf16 value as stored.
float bf16_at(const uint8_t* p) {
  return common::bf16_to_f32(static_cast<uint16_t>(p[0] | static_cast<uint16_t>(p[1]) << 8));
}

// Bits is a template parameter so that unpack8 gets a constant copy size and mask. The caller must
// have checked the lengths, and group_size must be a multiple of 8, since codes are written eight
// at a time.
template <unsigned Bits>
void dequant_rows(size_t rows, size_t cols, size_t group_size, const uint8_t* packed, const uint8_t* scales,
                  const uint8_t* biases, float* out) {
  const size_t groups = cols / group_size;
  const size_t row_bytes = cols * Bits / 8;  // cols is a multiple of 32, so rows end on a word
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = packed + r * row_bytes;
    for (size_t g = 0; g < groups; ++g) {
      // Scales and biases are row-major by group, two bytes each: with cols=128 and group_size=64,
      // row 3 group 1 is value 7, at byte 14.
      const size_t at = r * groups + g;
      const float s = bf16_at(scales + 2 * at);
      const float b = bf16_at(biases + 2 * at);
      for (size_t col = g * group_size; col < (g + 1) * group_size; col += 8) {
        uint32_t q[8];
        unpack8<Bits>(row + (col / 8) * Bits, q);
        float* o = out + r * cols + col;
        // fma rounds once, after the add, so a separate multiply and add could differ in the last
        // bit. Scale 0.5, code 3 and bias -1 give 0.5.
        for (unsigned i = 0; i < 8; ++i) o[i] = std::fma(s, static_cast<float>(q[i]), b);
      }
    }
  }
}

std::string dims(size_t rows, size_t cols) {
  return "rows=" + std::to_string(rows) + ", cols=" + std::to_string(cols);
}

}  // namespace

std::string_view code_storage_name(CodeStorage storage) {
  switch (storage) {
    case CodeStorage::U8: return "U8";
    case CodeStorage::U32Le: return "U32Le";
  }
  return "U8";
}

size_t expected_packed_length(size_t rows, size_t cols, unsigned bits, CodeStorage storage) {
  if (storage == CodeStorage::U8) {
    const size_t total_bits = mul_sat(rows, cols, bits);
    // Saturation has to be passed on as it is: SIZE_MAX divided by 8 would look like an ordinary
    // length.
    return total_bits == SIZE_MAX ? SIZE_MAX : total_bits / 8 + (total_bits % 8 != 0);
  }
  // Each row is rounded up to whole words here, while U8 rounds once for the matrix: 3 rows of 5
  // codes at 3 bits take 3 * 4 = 12 bytes, against 45 bits or 6 bytes as one stream.
  const size_t row_bits = mul_sat(cols, bits);
  if (row_bits == SIZE_MAX) return SIZE_MAX;
  return mul_sat(rows, row_bits / 32 + (row_bits % 32 != 0), 4);
}

Result<std::vector<float>> dequant_vec(size_t rows, size_t cols, uint32_t group_size, uint8_t bits,
                                       CodeStorage storage, std::span<const uint8_t> packed_codes,
                                       std::span<const uint8_t> scales_bf16, std::span<const uint8_t> biases_bf16) {
  if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
    return common::fail(Error::quant("affine: bits=" + std::to_string(bits) +
                                     " not supported; must be one of {2,3,4,5,6,8}"));
  if (group_size != 32 && group_size != 64 && group_size != 128)
    return common::fail(Error::quant("affine: group_size=" + std::to_string(group_size) +
                                     " not supported; must be one of {32,64,128}"));
  // The check above has ruled out a zero group size, so this cannot divide by zero. cols = 0
  // passes, and with empty buffers the result is an empty vector.
  if (cols % group_size != 0)
    return common::fail(Error::quant("affine: cols=" + std::to_string(cols) +
                                     " is not a multiple of group_size=" + std::to_string(group_size)));
  const size_t packed_expected = expected_packed_length(rows, cols, bits, storage);
  if (packed_codes.size() != packed_expected)
    return common::fail(Error::quant("affine: packed_codes length " + std::to_string(packed_codes.size()) +
                                     " != expected " + std::to_string(packed_expected) + " (" + dims(rows, cols) +
                                     ", bits=" + std::to_string(bits) +
                                     ", storage=" + std::string(code_storage_name(storage)) + ")"));
  const size_t scales_expected = mul_sat(rows, cols / group_size, 2);
  const std::string group_text = ", group_size=" + std::to_string(group_size) + ")";
  if (scales_bf16.size() != scales_expected)
    return common::fail(Error::quant("affine: scales_bf16 length " + std::to_string(scales_bf16.size()) +
                                     " != expected " + std::to_string(scales_expected) + " (" + dims(rows, cols) +
                                     group_text));
  if (biases_bf16.size() != scales_bf16.size())
    return common::fail(Error::quant("affine: biases_bf16 length " + std::to_string(biases_bf16.size()) +
                                     " != expected " + std::to_string(scales_bf16.size()) + " (" +
                                     dims(rows, cols) + group_text));

  // Placed after the checks, so a rejected call does not use up the notice.
  std::call_once(bias_sign_warned, [] {
    common::log(common::LogLevel::Warn, kTarget,
                "affine dequant: using ADDITIVE bias convention (w = scale * code + bias) as specified in "
                "docs/03-mlx-safetensors-format.md. Some literature uses subtractive bias; tessel follows the doc.");
  });

  // The packed length matched, so rows * cols * bits did not overflow.
  std::vector<float> out(rows * cols);
  const uint8_t* p = packed_codes.data();
  const uint8_t* s = scales_bf16.data();
  const uint8_t* b = biases_bf16.data();
  // The first check admits exactly these widths; one let through there without a case here would
  // return a vector of zeros.
  switch (bits) {
    case 2: dequant_rows<2>(rows, cols, group_size, p, s, b, out.data()); break;
    case 3: dequant_rows<3>(rows, cols, group_size, p, s, b, out.data()); break;
    case 4: dequant_rows<4>(rows, cols, group_size, p, s, b, out.data()); break;
    case 5: dequant_rows<5>(rows, cols, group_size, p, s, b, out.data()); break;
    case 6: dequant_rows<6>(rows, cols, group_size, p, s, b, out.data()); break;
    case 8: dequant_rows<8>(rows, cols, group_size, p, s, b, out.data()); break;
  }
  return out;
}

}  // namespace tessel::quant::affine
