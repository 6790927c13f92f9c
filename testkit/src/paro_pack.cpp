/*
 * Makes a synthetic quantized linear layer in two matching forms: packed tensors ready to be
 * stored, and unpacked floats for a reference result. make_paro_linear draws the values from next
 * and passes scales, angles, sines and cosines through half precision, so the reference carries
 * the same rounding as the tensors. ParoLinear::apply then scales the input channels, rotates them
 * in pairs for krot steps and multiplies by the dense weight. The order of the draws decides the
 * layer, so moving one changes the values that follow.
 */
#include "testkit/paro_pack.h"

#include <cmath>
#include <stdexcept>

#include "common/half.h"

namespace testkit {
namespace {

std::string half_bytes(const std::vector<uint16_t>& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size() * 2);
}

// AWQ packs eight 4-bit codes of a row per word in the interleaved column order below.
std::vector<uint32_t> pack_awq(const std::vector<uint8_t>& codes, size_t rows, size_t cols) {
  // Entry c is the nibble that column c fills: column 1 goes to bits 16-19, column 2 to bits 4-7.
  // Codes must be below 16 and cols a multiple of 8, or neighbours would overlap.
  constexpr unsigned kNibbleOfColumn[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  std::vector<uint32_t> words(rows * cols / 8, 0);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      words[r * cols / 8 + c / 8] |= uint32_t(codes[r * cols + c]) << (4 * kNibbleOfColumn[c % 8]);
  return words;
}

}  // namespace

std::vector<double> ParoLinear::apply(const std::vector<double>& x) const {
  std::vector<double> r(x.begin(), x.end());
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<float>(r[i]) * channel_scales[i];
  for (uint32_t k = 0; k < krot; ++k) {
    for (size_t slot = 0; slot < in / 2; ++slot) {
      // Each group owns group / 2 slots, and pairs holds indices local to the group. With group 8,
      // slot 5 belongs to group 1 and reads entries 10 and 11 of the step.
      const size_t g = slot / (group / 2);
      const size_t i = g * group + pairs[k * in + 2 * slot], j = g * group + pairs[k * in + 2 * slot + 1];
      const double c = cos[k * in / 2 + slot], s = sin[k * in / 2 + slot];
      // Both old values are copied first, because each of the two results needs both.
      const double a = r[i], b = r[j];
      r[i] = a * c + b * s;
      r[j] = b * c - a * s;
    }
  }
  std::vector<double> y(out, 0.0);
  for (size_t o = 0; o < out; ++o)
    for (size_t i = 0; i < in; ++i) y[o] += weight[o * in + i] * r[i];
  return y;
}

ParoLinear make_paro_linear(const std::string& prefix, size_t in, size_t out, uint32_t group, uint32_t krot,
                            const std::function<float()>& next) {
  // Rotation needs an even group to pair up, and packing needs out in eights. Testing group for
  // zero first keeps the remainders defined.
  if (group == 0 || group % 2 != 0 || in % group != 0 || out % 8 != 0) {
    throw std::invalid_argument("make_paro_linear: in must be a multiple of an even group and out of 8");
  }
  const size_t groups = in / group;
  ParoLinear p;
  p.in = in;
  p.out = out;
  p.group = group;
  p.krot = krot;
  std::vector<uint8_t> codes(in * out), zeros(groups * out);
  // For next() in [-1, 1] this spans 0 to 15: the top is 2 * 7.99 = 15.98, cut to 15.
  for (auto& c : codes) c = static_cast<uint8_t>((next() + 1.0f) * 7.99f);
  for (auto& z : zeros) z = static_cast<uint8_t>((next() + 1.0f) * 7.99f);
  std::vector<uint16_t> scales(groups * out);
  for (auto& s : scales) s = common::f32_to_f16((0.6f + 0.4f * next()) / std::sqrt(float(in)) / 4.0f);
  p.weight.resize(out * in);
  for (size_t o = 0; o < out; ++o) {
    for (size_t i = 0; i < in; ++i) {
      const size_t g = i / group;
      const float s = common::f16_to_f32(scales[g * out + o]);
      // The bias is rounded to half by itself, so the weight can differ slightly from s * (code -
      // zero).
      const float bias = common::f16_to_f32(common::f32_to_f16(-(s * zeros[g * out + o])));
      // Codes are stored by input row, the dense weight by output row, hence the swapped indices.
      p.weight[o * in + i] = s * codes[i * out + o] + bias;
    }
  }
  std::vector<uint16_t> theta(krot * in / 2), channel(in);
  for (size_t i = 0; i < theta.size(); ++i) {
    theta[i] = common::f32_to_f16(1.5f * next());
    // Sine and cosine come from the angle as stored, not from the value drawn.
    const float angle = common::f16_to_f32(theta[i]);
    p.cos.push_back(common::f16_to_f32(common::f32_to_f16(std::cos(angle))));
    p.sin.push_back(common::f16_to_f32(common::f32_to_f16(std::sin(angle))));
  }
  for (auto& c : channel) {
    c = common::f32_to_f16(1.0f + 0.2f * next());
    p.channel_scales.push_back(common::f16_to_f32(c));
  }
  // Each step pairs every group's channels in a different order.
  for (uint32_t k = 0; k < krot; ++k) {
    for (size_t g = 0; g < groups; ++g) {
      // With group 8 and k = 1 the order is 1, 4, 7, 2, 5, 0, 3, 6, so 1 pairs with 4 and 7 with
      // 2. Each channel appears once when 2 * k + 1 shares no factor with group, as with a power
      // of two.
      for (uint32_t m = 0; m < group; ++m) p.pairs.push_back(static_cast<uint16_t>((m * (2 * k + 1) + k) % group));
    }
  }
  p.tensors.push_back({prefix + ".qweight", "I32", {in, out / 8}, bytes_of(pack_awq(codes, in, out))});
  p.tensors.push_back({prefix + ".qzeros", "I32", {groups, out / 8}, bytes_of(pack_awq(zeros, groups, out))});
  p.tensors.push_back({prefix + ".scales", "F16", {groups, out}, half_bytes(scales)});
  p.tensors.push_back({prefix + ".theta", "F16", {krot, in / 2}, half_bytes(theta)});
  p.tensors.push_back({prefix + ".pairs", "I16", {krot, in}, half_bytes(p.pairs)});
  p.tensors.push_back({prefix + ".channel_scales", "F16", {in}, half_bytes(channel)});
  return p;
}

}  // namespace testkit
