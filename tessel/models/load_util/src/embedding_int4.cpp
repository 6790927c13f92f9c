/*
 * Re-quantizes a floating-point embedding table to affine 4-bit codes on the CPU. The table is
 * fetched as raw bytes and checked for rank, group size, 32-bit dimensions, element type and byte
 * count; then each row is cut into groups, each group gets its own scale and bias, and the row's
 * codes are packed into 32-bit words. The resulting Int4Table is turned into a layer matrix by
 * into_matrix, which needs the same group size again.
 */
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/affine_fit.h"
#include "common/half.h"
#include "tessel/loader/safetensors.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/quant/affine_packing.h"

namespace tessel::models {
namespace {

constexpr float kLevels = 15.0f;  // 4-bit codes 0..15

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// The view borrows the vector's storage, so the vector must outlive it.
std::span<const uint8_t> bytes_of(const std::vector<uint32_t>& words) {
  return {reinterpret_cast<const uint8_t*>(words.data()), words.size() * sizeof(uint32_t)};
}

std::span<const uint8_t> bytes_of(const std::vector<uint16_t>& halves) {
  return {reinterpret_cast<const uint8_t*>(halves.data()), halves.size() * sizeof(uint16_t)};
}

}  // namespace

// Callable on an rvalue, since it moves the three arrays out. The table does not record its group
// size, so pass the one it was quantized with.
layers::QuantizedMatrix Int4Table::into_matrix(int32_t group_size) && {
  layers::QuantizedMatrix m;
  m.mode = layers::QuantMode::Affine;
  m.group_size = group_size;
  m.bits = 4;
  m.weight = std::move(weight);
  m.scales = std::move(scales);
  m.biases = std::move(biases);
  return m;
}

Result<Int4Table> quantize_embedding_int4(Weights& weights, std::string_view prefix, int32_t group_size) {
  const std::string name = std::string(prefix) + ".weight";
  RawTensor raw = TRY(weights.raw(name));
  if (raw.shape.size() != 2) {
    return common::fail(Error::loader(name + ": expected 2-D, got shape " + shape_text(raw.shape)));
  }
  const uint64_t rows = raw.shape[0];
  const uint64_t cols = raw.shape[1];
  // Whole 32-bit words per row need groups of a multiple of eight codes.
  if (group_size <= 0 || group_size % 8 != 0) {
    return common::fail(Error::quant("quantize_f16_affine_int4: group_size=" + std::to_string(group_size) +
                                     " must be a positive multiple of 8"));
  }
  // The cast follows the sign check: -8 is a multiple of 8 too, and would become a huge unsigned
  // group.
  const uint64_t group = static_cast<uint64_t>(group_size);
  if (cols % group != 0) {
    return common::fail(Error::quant("quantize_f16_affine_int4: cols=" + std::to_string(cols) +
                                     " not divisible by group_size=" + std::to_string(group_size)));
  }
  // Besides fitting the runtime's sizes, this bound keeps rows * cols * width below from
  // overflowing: two factors under 2^31 times 4 stay under 2^64.
  if (rows > static_cast<uint64_t>(INT32_MAX) || cols > static_cast<uint64_t>(INT32_MAX)) {
    return common::fail(Error::loader(name + ": shape " + shape_text(raw.shape) +
                                      " does not fit the runtime's 32-bit sizes"));
  }
  // The table's values by its stored type: a BF16 or F32 table read as F16 bytes would be
  // garbage of the right size.
  uint64_t width = 0;
  switch (raw.dtype) {
    case loader::StDtype::F16:
    case loader::StDtype::BF16: width = 2; break;
    case loader::StDtype::F32: width = 4; break;
    default:
      return common::fail(Error::loader(name + ": unsupported dtype " + std::string(loader::dtype_name(raw.dtype)) +
                                        " for a table to re-quantize (F16, BF16 or F32)"));
  }
  // A [2, 64] table needs 256 bytes as F16 or BF16 and 512 as F32. The loop below reads by these
  // sizes without further bounds checks.
  const uint64_t expected = rows * cols * width;
  if (raw.data.size() != expected) {
    return common::fail(Error::quant("quantize_f16_affine_int4: expected " + std::to_string(expected) + " bytes for [" +
                                     std::to_string(rows) + "," + std::to_string(cols) + "] " +
                                     std::string(loader::dtype_name(raw.dtype)) + ", got " +
                                     std::to_string(raw.data.size())));
  }
  // memcpy reads the value without requiring the mapped offset to be aligned for its type.
  auto value_at = [&](const uint8_t* at) {
    if (width == 4) {
      float f;
      std::memcpy(&f, at, 4);
      return f;
    }
    uint16_t bits;
    std::memcpy(&bits, at, 2);
    return raw.dtype == loader::StDtype::F16 ? common::f16_to_f32(bits) : common::bf16_to_f32(bits);
  };

  const uint64_t groups = cols / group;
  // At 4 bits a word holds eight codes, so 64 columns take 8 words.
  const uint64_t words_per_row = quant::affine::packed_words_per_row(cols, 4);
  std::vector<uint32_t> packed(rows * words_per_row, 0);
  std::vector<uint16_t> scales(rows * groups);
  std::vector<uint16_t> biases(rows * groups);
  // One group of values and one row of codes, overwritten on each pass.
  std::vector<float> values(group);
  std::vector<uint8_t> codes(cols);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t* row = raw.data.data() + r * cols * width;
    for (uint64_t g = 0; g < groups; ++g) {
      for (uint64_t i = 0; i < group; ++i) values[i] = value_at(row + (g * group + i) * width);
      // The grid is fitted to this group alone, so an outlier coarsens the steps of its own group
      // and no other.
      const common::affine::GroupGrid p = common::affine::fit_group(values.data(), group, kLevels);
      for (uint64_t i = 0; i < group; ++i) {
        // Codes are chosen on the float grid, before scale and bias are rounded to half precision
        // below; decoding with the rounded pair adds that small error.
        codes[g * group + i] = static_cast<uint8_t>(common::affine::code_on(p, values[i], kLevels));
      }
      scales[r * groups + g] = common::f32_to_f16(p.scale);
      biases[r * groups + g] = common::f32_to_f16(p.bias);
    }
    // Packing waits until every group of the row has filled its part of `codes`.
    quant::affine::pack_row(codes, 4, std::span<uint32_t>(packed.data() + r * words_per_row, words_per_row));
  }

  const int32_t rows32 = static_cast<int32_t>(rows);
  Int4Table out;
  out.weight = TRY(mlx::Array::from_bytes(bytes_of(packed), {rows32, static_cast<int32_t>(words_per_row)},
                                          mlx::Dtype::U32));
  out.scales = TRY(mlx::Array::from_bytes(bytes_of(scales), {rows32, static_cast<int32_t>(groups)}, mlx::Dtype::F16));
  out.biases = TRY(mlx::Array::from_bytes(bytes_of(biases), {rows32, static_cast<int32_t>(groups)}, mlx::Dtype::F16));
  return out;
}

}  // namespace tessel::models
