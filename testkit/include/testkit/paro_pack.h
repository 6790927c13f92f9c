#pragma once
// Rotation-quantized (ParoQuant) linear layers as checkpoints store them: 4-bit AWQ-packed
// weights and zero points with F16 scales per group of input channels, and the learned input
// rotation (per-channel scales, then krot steps of pairwise rotations inside each group), with
// the host computation the tensors stand for.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testkit/safetensors_writer.h"

namespace testkit {

struct ParoLinear {
  size_t in = 0, out = 0;
  uint32_t group = 0, krot = 0;
  std::vector<float> weight;    // [out, in], what the packed codes decode to
  std::vector<uint16_t> pairs;  // [krot, in]: each step's in-group channel pairs, two entries a pair
  std::vector<float> cos, sin;  // [krot, in / 2], of the F16 angles, rounded to F16
  std::vector<float> channel_scales;
  // "{prefix}.qweight", ".qzeros", ".scales", ".theta", ".pairs", ".channel_scales".
  std::vector<SafetensorsEntry> tensors;

  // W · rotate(x).
  std::vector<double> apply(const std::vector<double>& x) const;
};

// A layer of random codes, zero points, scales, angles and channel scales drawn from `next`
// (uniform in [-1, 1)); in a multiple of group, out a multiple of 8.
ParoLinear make_paro_linear(const std::string& prefix, size_t in, size_t out, uint32_t group, uint32_t krot,
                            const std::function<float()>& next);

}  // namespace testkit
