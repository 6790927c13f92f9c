// The turbo scalar-codebook CPU codec.

#include "tessel/kv-quant/turboquant.h"

#include <bit>
#include <string>

#include "codec_math.h"
#include "common/float_format.h"
#include "tessel/mlx/runtime.h"

namespace tessel::kv_quant {
namespace {

// Writing the entries as bit patterns fixes every f32 exactly, with no decimal rounding in
// between.
constexpr float f(uint32_t bits) { return std::bit_cast<float>(bits); }

// In each table the entries ascend and the second half mirrors the first with the sign flipped. No
// entry is zero.
constexpr float kCodebook1[] = {f(0xBF4C422A), f(0x3F4C422A)};
constexpr float kCodebook2[] = {f(0xBFC147AE), f(0xBEE7EF9E), f(0x3EE7EF9E), f(0x3FC147AE)};
constexpr float kCodebook3[] = {f(0xC009B977), f(0xBFAC0532), f(0xBF418987), f(0xBE7AF9EB),
                                f(0x3E7AF9EB), f(0x3F418987), f(0x3FAC0532), f(0x4009B977)};
constexpr float kCodebook4[] = {f(0xC02DEE42), f(0xC003563B), f(0xBFCCE718), f(0xBF9EB6FA), f(0xBF6DA172), f(0xBF255816),
                                f(0xBEC329CB), f(0xBE011273), f(0x3E011273), f(0x3EC329CB), f(0x3F255816), f(0x3F6DA172),
                                f(0x3F9EB6FA), f(0x3FCCE718), f(0x4003563B), f(0x402DEE42)};

// The range check has to come before turbo_codebook, which answers any width it does not know with
// the 16-entry table. Width 8 is tested first to get its own message.
Result<std::span<const float>> codebook_for(uint32_t bits) {
  if (bits == 8) return common::fail(err_bits8());
  if (bits < 1 || bits > 4) return common::fail(err_bits_unsupported(bits));
  return turbo_codebook(static_cast<uint8_t>(bits));
}

// Takes magnitudes rather than the last entry because an override need not be symmetric: for {-3,
// -1, 0, 1} the result is 3.
float largest_magnitude(std::span<const float> codebook) { return codec::abs_max(codebook.data(), codebook.size()); }

}  // namespace

// Gives "[1, 8, 2, 64]" for a four-dimensional shape and "[]" for an empty one.
std::string shape_list(std::span<const int32_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

std::string float_list(std::span<const float> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + common::format_f32(values[i]);
  return out + "]";
}

Error err_bits8() {
  return Error::quant(
      "turboquant: bits=8 is not supported \xE2\x80\x94 use affine q8_0 (group_size=128) for K8 quantization. This "
      "matches the mandatory asymmetric K8/V4 design.");
}

Error err_bits_unsupported(uint32_t bits) {
  return Error::quant("turboquant: bits=" + std::to_string(bits) + " not supported; must be one of {1, 2, 3, 4}");
}

Error err_scales_count(size_t scales, int64_t n_blocks) {
  return Error::quant("turboquant: scales.len()=" + std::to_string(scales) + " != n_blocks=" + std::to_string(n_blocks));
}

Error err_codes_len(size_t codes, int64_t expected, int64_t n_blocks, int64_t bytes_per_block) {
  return Error::quant("turboquant: codes.len()=" + std::to_string(codes) + " != expected " + std::to_string(expected) +
                      " (n_blocks=" + std::to_string(n_blocks) + ", bytes_per_block=" + std::to_string(bytes_per_block) +
                      ")");
}

Error err_len_mismatch(size_t len, const std::array<int32_t, 4>& shape, uint64_t product) {
  return Error::quant("turboquant: x.len()=" + std::to_string(len) + " != product of original_shape=" +
                      shape_list(shape) + " (" + std::to_string(product) + ")");
}

Error err_d_not_multiple(int32_t d) {
  return Error::quant("turboquant: last dimension D=" + std::to_string(d) +
                      " must be a multiple of GROUP_SIZE=" + std::to_string(kTurboGroupSize));
}

// Reports no error: every width other than 1, 2 and 3 gets the 4-bit table, so callers must
// validate the width first.
std::span<const float> turbo_codebook(uint8_t bits) {
  switch (bits) {
    case 1: return kCodebook1;
    case 2: return kCodebook2;
    case 3: return kCodebook3;
    default: return kCodebook4;
  }
}

// A codebook of n entries gives n-1 boundaries. Testing k + 1 < size() instead of k < size() - 1
// keeps an empty codebook from wrapping the unsigned size, and it yields an empty list.
std::vector<float> turbo_boundaries(std::span<const float> codebook) {
  std::vector<float> out;
  for (size_t k = 0; k + 1 < codebook.size(); ++k) out.push_back(codec::midpoint(codebook[k], codebook[k + 1]));
  return out;
}

Result<TurboBlocks> turbo_quantize_v_with_codebook(std::span<const float> x, uint8_t bits,
                                                   const std::array<int32_t, 4>& original_shape,
                                                   std::optional<std::span<const float>> codebook_override) {
  std::span<const float> codebook = TRY(codebook_for(bits));
  if (codebook_override) {
    // The width is already known to be 1 to 4 here, so the shift gives 2 to 16 entries, for
    // example 8 for 3 bits.
    const size_t wanted = size_t{1} << bits;
    if (codebook_override->size() != wanted)
      return common::fail(Error::quant("turbo_quantize_v_with_codebook: codebook_override.len()=" +
                                       std::to_string(codebook_override->size()) + " must equal 2^bits=" +
                                       std::to_string(wanted) + " for bits=" + std::to_string(bits) + "; caller bug"));
    // Indices are chosen by midpoints between neighbouring entries, which split the number line
    // into one interval per entry only if the entries rise.
    if (!codec::strictly_ascending(*codebook_override))
      return common::fail(Error::quant("turbo_quantize_v_with_codebook: codebook must be strictly ascending; got " +
                                       float_list(*codebook_override)));
    codebook = *codebook_override;
  }
  // Computed after the override is settled, so that the scales fit the table actually used.
  const float cb_max = largest_magnitude(codebook);
  uint64_t product = 1;
  for (int32_t d : original_shape) {
    // Tested before the cast, which would turn a negative dimension into a huge unsigned factor.
    // As every dimension is at least 1, an empty x can never match the product below.
    if (d < 1)
      return common::fail(Error::quant("turboquant: all shape dimensions must be positive, got " +
                                       shape_list(original_shape)));
    product *= static_cast<uint64_t>(d);
  }
  if (product != x.size()) return common::fail(err_len_mismatch(x.size(), original_shape, product));
  // Groups are consecutive runs of 32 values, so this keeps each one inside a single row of the
  // last dimension: D=64 gives two groups per row.
  if (original_shape[3] % kTurboGroupSize != 0) return common::fail(err_d_not_multiple(original_shape[3]));

  const int64_t n_blocks = static_cast<int64_t>(x.size()) / kTurboGroupSize;
  TurboBlocks out;
  // Set before bytes_per_block() is called, because the size of a block's codes follows from its
  // width.
  out.bits = bits;
  out.original_shape = original_shape;
  out.codes.assign(static_cast<size_t>(n_blocks * out.bytes_per_block()), 0);
  out.scales.assign(static_cast<size_t>(n_blocks), 0.0f);
  const std::vector<float> boundaries = turbo_boundaries(codebook);
  const int n_boundaries = static_cast<int>(boundaries.size());
  const int64_t bytes_per_block = out.bytes_per_block();
  // Block g writes only scales[g] and its own byte range of codes, so the ranges can run in
  // parallel without locking.
  mlx::parallel_for("turbo_quantize", codec::kHostCodecDevice, n_blocks, 256, [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g) {
      out.scales[g] = codec::turbo_encode_group(x.data() + g * kTurboGroupSize, cb_max, boundaries.data(),
                                                n_boundaries, bits, out.codes.data() + g * bytes_per_block);
    }
  });
  return out;
}

Result<std::vector<float>> turbo_dequantize_with_codebook(const TurboBlocks& blocks,
                                                          std::optional<std::span<const float>> codebook) {
  // The stored width is validated even when a replacement codebook is given, and the built-in
  // table's size then serves as the minimum length.
  std::span<const float> table = TRY(codebook_for(blocks.bits));
  if (codebook) {
    // A replacement shorter than the index range could be read past its end.
    if (codebook->size() < table.size())
      return common::fail(Error::quant("turboquant: codebook has " + std::to_string(codebook->size()) +
                                       " entries, fewer than 2^bits=" + std::to_string(table.size())));
    // A longer replacement is accepted, but a code of this width can reach only its first 2^bits
    // entries.
    table = *codebook;
  }
  int64_t total = 1;
  for (int32_t d : blocks.original_shape) total *= d;
  if (total < 0) total = 0;
  const int64_t n_blocks = total / kTurboGroupSize;
  // The loop below indexes scales and codes by block without bounds tests, so both lengths must be
  // proved here.
  if (static_cast<int64_t>(blocks.scales.size()) != n_blocks)
    return common::fail(err_scales_count(blocks.scales.size(), n_blocks));
  // At 4·bits bytes per block, 64 values at 3 bits make 2 blocks of 12 bytes, so 24 bytes are
  // expected.
  const int64_t expected = n_blocks * blocks.bytes_per_block();
  if (static_cast<int64_t>(blocks.codes.size()) != expected)
    return common::fail(err_codes_len(blocks.codes.size(), expected, n_blocks, blocks.bytes_per_block()));
  std::vector<float> out(static_cast<size_t>(total), 0.0f);
  const int bits = blocks.bits;
  const int64_t bytes_per_block = blocks.bytes_per_block();
  // Each block fills its own 32 output values and only reads the shared inputs, so block order
  // does not matter.
  mlx::parallel_for("turbo_dequantize", codec::kHostCodecDevice, n_blocks, 256, [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g)
      codec::turbo_decode_group(blocks.codes.data() + g * bytes_per_block, bits, blocks.scales[g], table.data(),
                                out.data() + g * kTurboGroupSize);
  });
  return out;
}

}  // namespace tessel::kv_quant
