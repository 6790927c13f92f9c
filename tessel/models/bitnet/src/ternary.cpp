/*
 * Turns the packed bytes of a projection into a Linear the runtime can multiply with.
 * decode_ternary is the gate: it checks type, rank, sizes and byte count before either decoder
 * runs, because the decoders index and narrow without checks of their own. Widths divisible by 32
 * only have their codes rearranged into 2-bit rows with a scale and bias per group; other widths
 * are expanded value by value into bf16. Both paths spread one packed row over four output rows
 * that lie packed_rows apart.
 */
#include "tessel/models/bitnet/ternary.h"

#include <climits>
#include <cstring>
#include <vector>

#include "common/half.h"

namespace tessel::models::bitnet {
namespace {

Error loader_error(std::string text) { return Error::loader(std::move(text)); }

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The codes of packed row r, bit pair k, as the runtime's 2-bit rows: row k * packed_rows + r,
// sixteen codes per little-endian U32 word.
std::vector<uint32_t> affine2_codes(std::span<const uint8_t> packed, size_t packed_rows, size_t cols) {
  // The caller sends only multiples of 32 here, so the division drops no column; 2560 columns take
  // 160 words.
  const size_t words_per_row = cols / 16;
  std::vector<uint32_t> words(4 * packed_rows * words_per_row);
  for (size_t r = 0; r < packed_rows; ++r) {
    const uint8_t* src = packed.data() + r * cols;
    for (size_t w = 0; w < words_per_row; ++w) {
      // Sixteen neighbouring bytes yield four words at once, one for each output row that the
      // bytes hold codes for.
      uint32_t out[4] = {0, 0, 0, 0};
      for (uint32_t j = 0; j < 16; ++j) {
        const uint32_t b = src[w * 16 + j];
        // For a byte 0x86 the codes from the low bits up are 2, 1, 0 and 2. At j = 3 they land in
        // bits 6-7 of the four words, so out[0] gains 128 and out[1] gains 64.
        for (uint32_t k = 0; k < 4; ++k) out[k] |= ((b >> (2 * k)) & 3u) << (2 * j);
      }
      // With packed_rows = 2, packed row 1 fills output rows 1, 3, 5 and 7.
      for (size_t k = 0; k < 4; ++k) words[(k * packed_rows + r) * words_per_row + w] = out[k];
    }
  }
  return words;
}

Result<mlx::Array> filled_bf16(uint16_t value, int32_t rows, int32_t cols) {
  std::vector<uint16_t> v(static_cast<size_t>(rows) * static_cast<size_t>(cols), value);
  return mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 2}, {rows, cols},
                                mlx::Dtype::Bf16);
}

Result<layers::Linear> affine2(std::span<const uint8_t> packed, size_t packed_rows, size_t cols,
                               uint16_t s_bf16) {
  // Takes the widest group that divides the row, which keeps the scale and bias arrays small: 2560
  // columns give 20 groups of 128, 192 give 3 of 64, and 96 give 3 of 32.
  const int32_t group = cols % 128 == 0 ? 128 : cols % 64 == 0 ? 64 : 32;
  const auto rows = static_cast<int32_t>(4 * packed_rows);
  const auto words = affine2_codes(packed, packed_rows, cols);
  layers::QuantizedMatrix m;
  m.mode = layers::QuantMode::Affine;
  m.bits = 2;
  m.group_size = group;
  m.weight = TRY(mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4},
                                        {rows, static_cast<int32_t>(cols / 16)}, mlx::Dtype::U32));
  const auto groups = static_cast<int32_t>(cols / static_cast<size_t>(group));
  // Code v decodes to s * v - s: exactly (v - 1) * s, as every value is a small multiple of s.
  m.scales = TRY(filled_bf16(s_bf16, rows, groups));
  // Flipping the top bit negates a bf16 exactly, so bias and scale have the same magnitude and
  // code 1 decodes to exactly zero.
  m.biases = TRY(filled_bf16(static_cast<uint16_t>(s_bf16 ^ 0x8000u), rows, groups));
  return layers::Linear::quantized(std::move(m));
}

Result<layers::Linear> dense_bf16(std::span<const uint8_t> packed, size_t packed_rows, size_t cols,
                                  float scale) {
  // Indexed by the code itself, so the order is fixed: 0, 1, 2, 3 stand for -s, 0, s and 2s.
  // Rounding happens once per value here rather than once per element.
  const uint16_t values[4] = {common::f32_to_bf16(-scale), common::f32_to_bf16(0.0f),
                              common::f32_to_bf16(scale), common::f32_to_bf16(2.0f * scale)};
  std::vector<uint16_t> out(4 * packed_rows * cols);
  for (size_t r = 0; r < packed_rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      const uint8_t b = packed[r * cols + c];
      for (size_t k = 0; k < 4; ++k) out[(k * packed_rows + r) * cols + c] = values[(b >> (2 * k)) & 3];
    }
  }
  return layers::Linear::dense(TRY(mlx::Array::from_bytes(
      {reinterpret_cast<const uint8_t*>(out.data()), out.size() * 2},
      {static_cast<int32_t>(4 * packed_rows), static_cast<int32_t>(cols)}, mlx::Dtype::Bf16)));
}

}  // namespace

Result<float> read_weight_scale(const RawTensor& scale, const std::string& name) {
  const auto& d = scale.data;
  // A minimum, not an exact size: bytes past the first element are ignored.
  auto need = [&](size_t bytes) -> Result<void> {
    if (d.size() >= bytes) return {};
    return common::fail(loader_error("bitnet: weight_scale '" + name + "' has " + std::to_string(d.size()) +
                                     " bytes, expected >=" + std::to_string(bytes)));
  };
  switch (scale.dtype) {
    case loader::StDtype::BF16: {
      TRY_VOID(need(2));
      uint16_t h;
      // Copied rather than read through a cast pointer, as a byte buffer promises neither the
      // alignment nor the type of the value.
      std::memcpy(&h, d.data(), 2);
      return common::bf16_to_f32(h);
    }
    case loader::StDtype::F16: {
      TRY_VOID(need(2));
      uint16_t h;
      std::memcpy(&h, d.data(), 2);
      return common::f16_to_f32(h);
    }
    case loader::StDtype::F32: {
      TRY_VOID(need(4));
      float f;
      std::memcpy(&f, d.data(), 4);
      return f;
    }
    default:
      return common::fail(loader_error("bitnet: weight_scale '" + name + "' has element type '" +
                                       std::string(loader::dtype_name(scale.dtype)) +
                                       "', expected BF16, F16 or F32"));
  }
}

Result<layers::Linear> decode_ternary(const RawTensor& packed, float scale, const std::string& name) {
  if (packed.dtype != loader::StDtype::U8) {
    return common::fail(loader_error("bitnet: expected U8 for '" + name + "', got '" +
                                     std::string(loader::dtype_name(packed.dtype)) + "'"));
  }
  if (packed.shape.size() != 2) {
    return common::fail(
        loader_error("bitnet: expected 2D shape for '" + name + "', got " + shape_text(packed.shape)));
  }
  const uint64_t packed_rows = packed.shape[0], cols = packed.shape[1];
  uint64_t n_rows = 0, n_elem = 0, packed_bytes = 0, out_bytes = 0;
  // The row count is checked on its own first, since the element count below is computed from it.
  if (__builtin_mul_overflow(packed_rows, uint64_t{4}, &n_rows)) {
    return common::fail(loader_error("bitnet: shape overflow: packed_rows=" + std::to_string(packed_rows)));
  }
  // The runtime sizes dimensions in 32 bits.
  if (__builtin_mul_overflow(n_rows, cols, &n_elem) || n_rows > INT32_MAX || cols > INT32_MAX) {
    // The limit applies to the unpacked rows: 536870911 packed rows give 2147483644 and pass, one
    // more gives 2147483648 and is refused.
    return common::fail(loader_error("bitnet: shape overflow: n_rows=" + std::to_string(n_rows) +
                                     " × cols=" + std::to_string(cols)));
  }
  if (__builtin_mul_overflow(packed_rows, cols, &packed_bytes)) {
    return common::fail(loader_error("bitnet: shape overflow: packed_rows=" + std::to_string(packed_rows) +
                                     " × cols=" + std::to_string(cols)));
  }
  // The size must match exactly. The decoders walk all packed_rows * cols bytes by index, and a
  // short buffer would be read past its end.
  if (packed.data.size() != packed_bytes) {
    return common::fail(loader_error("bitnet dequant_trit_u8: expected " + std::to_string(packed_bytes) +
                                     " bytes, got " + std::to_string(packed.data.size())));
  }
  // Two bytes per element is the size of the bf16 form, the larger of the two, so this bound
  // covers the 2-bit form as well.
  if (__builtin_mul_overflow(n_elem, uint64_t{2}, &out_bytes)) {
    return common::fail(loader_error("bitnet: shape overflow: n_elem=" + std::to_string(n_elem) + " * 2"));
  }
  // The affine path needs the scale already rounded to bf16, as it is stored once per group. The
  // dense path takes the float and rounds each of its four values itself.
  auto decoded = cols % 32 == 0 ? affine2(packed.data, packed_rows, cols, common::f32_to_bf16(scale))
                                : dense_bf16(packed.data, packed_rows, cols, scale);
  if (!decoded) {
    return common::fail(
        loader_error("bitnet dequant_trit_u8: Array::from_bytes failed: " + decoded.error().display()));
  }
  return decoded;
}

}  // namespace tessel::models::bitnet
