/*
 * Builds a rotated 4-bit linear layer from its six stored tensors. The first half converts the AWQ
 * weights, scales and zero points into an affine matrix laid out by output row; the second turns
 * the angles into half-precision cosines and sines and the channel pairs into packed words. Sizes
 * come from the tensors' own shapes, with theta's giving the rotation's step count and width. Both
 * halves are then moved into one layer.
 */
#include "tessel/models/load_util/paro_parts.h"

#include <cmath>
#include <cstring>
#include <string>

#include "common/half.h"
#include "tessel/quant/awq.h"

namespace tessel::models {
namespace {

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

Result<mlx::Array> array_of(std::span<const uint8_t> bytes, std::vector<int32_t> shape, mlx::Dtype dtype) {
  return mlx::Array::from_bytes(bytes, shape, dtype);
}

// A borrowed view: the vector must stay alive until the array has been made from it.
template <class T>
std::span<const uint8_t> bytes_of(const std::vector<T>& values) {
  return {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T)};
}

}  // namespace

Result<std::vector<uint32_t>> pack_pairs_cpu(std::span<const uint8_t> pairs, uint32_t krot, uint32_t hidden,
                                             uint32_t group_size) {
  // Channels are rotated two by two inside a group, so an odd group would leave one without a
  // partner. Zero must be refused before the remainder below divides by it.
  if (group_size == 0 || group_size % 2 != 0) {
    return common::fail(
        Error::quant("pack_pairs_cpu: group_size=" + std::to_string(group_size) + " must be even and nonzero"));
  }
  if (hidden % group_size != 0) {
    return common::fail(Error::quant("pack_pairs_cpu: hidden=" + std::to_string(hidden) +
                                     " not divisible by group_size=" + std::to_string(group_size)));
  }
  // Two bytes per entry, widened to 64 bits before multiplying: krot 8 and hidden 64 give 1024
  // bytes.
  const uint64_t expected = static_cast<uint64_t>(krot) * hidden * 2;
  if (pairs.size() != expected) {
    return common::fail(Error::loader("pack_pairs_cpu: expected " + std::to_string(expected) + " bytes for [krot=" +
                                      std::to_string(krot) + ", hidden=" + std::to_string(hidden) + "] I16, got " +
                                      std::to_string(pairs.size())));
  }
  // Slot m of group g in step k is the entry pair at 2m, 2m + 1 of the group's row: one
  // little-endian word read straight from the bytes.
  std::vector<uint32_t> words(static_cast<size_t>(krot) * hidden / 2);
  // The size check above makes both sides equal: 1024 bytes fill 8 * 64 / 2 = 256 words. On a
  // little-endian host the entries 3 and 5 become 0x00050003, first channel in the low half.
  std::memcpy(words.data(), pairs.data(), pairs.size());
  return words;
}

Result<layers::Linear> load_paro_parts(Weights& weights, std::string_view prefix, uint32_t group_size) {
  const std::string p(prefix);
  const RawTensor qweight = TRY(weights.raw(p + ".qweight"));
  const RawTensor scales = TRY(weights.raw(p + ".scales"));
  const RawTensor qzeros = TRY(weights.raw(p + ".qzeros"));
  const RawTensor theta = TRY(weights.raw(p + ".theta"));
  const RawTensor pairs = TRY(weights.raw(p + ".pairs"));
  const RawTensor channel_scales = TRY(weights.raw(p + ".channel_scales"));
  if (qweight.shape.size() != 2 || scales.shape.size() != 2) {
    return common::fail(Error::loader("load_paro_parts '" + p + "': unexpected tensor rank"));
  }
  // The stored layout runs input first: qweight's leading axis is input channels, and scales is
  // [groups, out]. The runtime matrix built below is the other way round, [out, ...].
  const uint64_t hidden_in = qweight.shape[0];
  const uint64_t out = scales.shape[1];
  const uint64_t groups = scales.shape[0];

  layers::QuantizedMatrix matrix;
  matrix.mode = layers::QuantMode::Affine;
  matrix.bits = 4;
  // The matrix's group size follows from the shapes, so 4096 inputs in 32 groups give 128. The
  // argument stands in when there are no groups, which also avoids dividing by zero; the rotation
  // below uses the argument itself.
  matrix.group_size = groups > 0 ? static_cast<int32_t>(hidden_in / groups) : static_cast<int32_t>(group_size);
  const auto packed = TRY(quant::awq::convert_awq_qweight(qweight.data, hidden_in, out));
  // Eight 4-bit codes share a word, hence hidden_in / 8 words per output row.
  matrix.weight = TRY(array_of(packed, {static_cast<int32_t>(out), static_cast<int32_t>(hidden_in / 8)}, mlx::Dtype::U32));
  // Zero points become biases, which takes the scales as well, so the two are converted together.
  auto [affine_scales, biases] = TRY(quant::awq::convert_awq_qzeros_to_biases(qzeros.data, scales.data, groups, out));
  const std::vector<int32_t> group_shape = {static_cast<int32_t>(out), static_cast<int32_t>(groups)};
  matrix.scales = TRY(array_of(affine_scales, group_shape, mlx::Dtype::F16));
  matrix.biases = TRY(array_of(biases, group_shape, mlx::Dtype::F16));

  if (theta.shape.size() != 2) {
    return common::fail(Error::loader("load_paro_parts '" + p + "': theta shape unexpected: " + shape_text(theta.shape)));
  }
  const uint64_t krot = theta.shape[0], half = theta.shape[1];
  // The loop below reads two bytes per angle without bounds checks and relies on this length.
  if (theta.data.size() != krot * half * 2) {
    return common::fail(Error::loader("load_paro_parts '" + p + "': theta bytes length " +
                                      std::to_string(theta.data.size()) + " != expected " +
                                      std::to_string(krot * half * 2)));
  }
  std::vector<uint16_t> cos_bits(krot * half), sin_bits(krot * half);
  for (size_t i = 0; i < cos_bits.size(); ++i) {
    uint16_t bits;
    std::memcpy(&bits, theta.data.data() + 2 * i, 2);
    // Angles are in radians. They are widened to float for the trigonometry, and the results are
    // rounded back to half precision.
    const float angle = common::f16_to_f32(bits);
    cos_bits[i] = common::f32_to_f16(std::cos(angle));
    sin_bits[i] = common::f32_to_f16(std::sin(angle));
  }
  const std::vector<int32_t> angle_shape = {static_cast<int32_t>(krot), static_cast<int32_t>(half)};
  // Each angle turns one pair of channels, so 32 angles per step mean 64 channels. The packed
  // pairs thus have one word per angle and share angle_shape.
  const auto hidden = static_cast<uint32_t>(2 * half);
  const auto words = TRY(pack_pairs_cpu(pairs.data, static_cast<uint32_t>(krot), hidden, group_size));
  // The words are unsigned here and labelled I32 for the runtime; the bits are unchanged.
  mlx::Array pair_words = TRY(array_of(bytes_of(words), angle_shape, mlx::Dtype::I32));
  mlx::Array cos = TRY(array_of(bytes_of(cos_bits), angle_shape, mlx::Dtype::F16));
  mlx::Array sin = TRY(array_of(bytes_of(sin_bits), angle_shape, mlx::Dtype::F16));
  mlx::Array scale_row =
      TRY(array_of(channel_scales.data, {1, static_cast<int32_t>(hidden)}, mlx::Dtype::F16));
  layers::ParoRotation rotation{
      std::move(pair_words), std::move(cos), std::move(sin), std::move(scale_row), static_cast<uint32_t>(krot),
      group_size,
  };
  return layers::Linear::paro(std::move(matrix), std::move(rotation));
}

}  // namespace tessel::models
