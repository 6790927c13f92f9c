// The planar CPU codec.

#include "tessel/kv-quant/planarquant.h"

#include <cmath>
#include <string>

#include "codec_math.h"
#include "planar_tables.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/mlx/runtime.h"

namespace tessel::kv_quant {
namespace {

// The turbo codec's width checks and texts: bits 8 names the q8 design, other widths the set.
Result<const planar_math::Tables*> tables_checked(uint32_t bits) {
  if (bits == 8) return common::fail(err_bits8());
  if (bits < 1 || bits > 4) return common::fail(err_bits_unsupported(bits));
  return &planar_tables(static_cast<uint8_t>(bits));
}

std::string dims_list(const std::array<int32_t, 4>& shape) { return shape_list(shape); }

}  // namespace

const std::array<std::array<float, 4>, kPlanarRotations>& planar_rotation_codebook() {
  static const auto table = [] {
    std::array<std::array<float, 4>, kPlanarRotations> out{};
    const float pi = static_cast<float>(M_PI);
    for (int k = 0; k < kPlanarRotations; ++k) {
      const float theta = (static_cast<float>(k) * pi) / 16.0f;
      const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
      const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
      out[k] = {c, -s, s, c};
    }
    return out;
  }();
  return table;
}

const planar_math::Tables& planar_tables(uint8_t bits) {
  static const auto all = [] {
    std::array<planar_math::Tables, 5> out{};
    const auto& rot = planar_rotation_codebook();
    for (uint8_t b = 1; b <= 4; ++b) {
      planar_math::Tables& t = out[b];
      for (int k = 0; k < kPlanarRotations; ++k)
        for (int j = 0; j < 4; ++j) t.rot[j][k] = rot[k][j];
      const auto cb = turbo_codebook(b);
      const auto boundaries = turbo_boundaries(cb);
      for (size_t i = 0; i < 16; ++i) t.codebook[i] = i < cb.size() ? cb[i] : 0.0f;
      for (size_t i = 0; i < 16; ++i) t.boundaries[i] = i < boundaries.size() ? boundaries[i] : INFINITY;
      t.cb_max = codec::abs_max(cb.data(), static_cast<int64_t>(cb.size()));
      t.bits = b;
      t.n_boundaries = static_cast<int>(boundaries.size());
    }
    return out;
  }();
  return all[bits >= 1 && bits <= 4 ? bits : 4];
}

namespace planar {

Error err_len_mismatch(size_t len, const std::array<int32_t, 4>& shape, uint64_t product) {
  return Error::quant("planarquant: x.len()=" + std::to_string(len) + " != product of original_shape=" +
                      dims_list(shape) + " (" + std::to_string(product) + ")");
}

Error err_d_not_multiple(int32_t d) {
  return Error::quant("planarquant: last dimension D=" + std::to_string(d) +
                      " must be a multiple of GROUP_SIZE=" + std::to_string(kPlanarGroupSize));
}

Error err_scales_count(size_t scales, uint64_t n_pairs) {
  return Error::quant("planarquant: scales.len()=" + std::to_string(scales) + " != n_pairs=" + std::to_string(n_pairs));
}

Error err_codes_len(size_t codes, uint64_t expected) {
  return Error::quant("planarquant: codes.len()=" + std::to_string(codes) + " != expected " + std::to_string(expected));
}

Error err_rotations_len(size_t rotations, uint64_t expected) {
  return Error::quant("planarquant: rotations.len()=" + std::to_string(rotations) + " != expected " +
                      std::to_string(expected));
}

}  // namespace planar

Result<PlanarBlocks> planar_quantize(std::span<const float> x, uint8_t bits, const std::array<int32_t, 4>& original_shape) {
  const planar_math::Tables* tables = TRY(tables_checked(bits));
  uint64_t product = 1;
  for (int32_t d : original_shape) {
    if (d < 1)
      return common::fail(Error::quant("planarquant: all shape dimensions must be positive, got " +
                                       dims_list(original_shape)));
    product *= static_cast<uint64_t>(d);
  }
  if (product != x.size()) return common::fail(planar::err_len_mismatch(x.size(), original_shape, product));
  if (original_shape[3] % kPlanarGroupSize != 0) return common::fail(planar::err_d_not_multiple(original_shape[3]));

  const int64_t groups = static_cast<int64_t>(x.size()) / kPlanarGroupSize;
  PlanarBlocks out;
  out.bits = bits;
  out.original_shape = original_shape;
  out.codes.assign(static_cast<size_t>(groups) * 16, 0);
  out.scales.assign(static_cast<size_t>(groups) * kPlanarPairsPerGroup, 0.0f);
  out.rotations.assign(static_cast<size_t>(groups) * 8, 0);
  mlx::parallel_for("planar_quantize", codec::kHostCodecDevice, groups, 64, [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g) {
      uint32_t codes[4], rotations[2];
      planar_math::encode_group(*tables, planar_math::Search::FromInfinity, x.data() + g * kPlanarGroupSize, codes,
                                out.scales.data() + g * kPlanarPairsPerGroup, rotations);
      std::memcpy(out.codes.data() + g * 16, codes, sizeof codes);
      std::memcpy(out.rotations.data() + g * 8, rotations, sizeof rotations);
    }
  });
  return out;
}

Result<std::vector<float>> planar_dequantize(const PlanarBlocks& block) {
  const planar_math::Tables* tables = TRY(tables_checked(block.bits));
  uint64_t total = 1;
  for (int32_t d : block.original_shape) total *= static_cast<uint64_t>(d < 0 ? 0 : d);
  const uint64_t groups = total / kPlanarGroupSize;
  if (block.scales.size() != total / 2) return common::fail(planar::err_scales_count(block.scales.size(), total / 2));
  if (block.codes.size() != groups * 16) return common::fail(planar::err_codes_len(block.codes.size(), groups * 16));
  if (block.rotations.size() != groups * 8)
    return common::fail(planar::err_rotations_len(block.rotations.size(), groups * 8));
  std::vector<float> out(static_cast<size_t>(total), 0.0f);
  mlx::parallel_for("planar_dequantize", codec::kHostCodecDevice, static_cast<int64_t>(groups), 256,
                    [&](int64_t begin, int64_t end) {
                      for (int64_t g = begin; g < end; ++g) {
                        uint32_t codes[4], rotations[2];
                        std::memcpy(codes, block.codes.data() + g * 16, sizeof codes);
                        std::memcpy(rotations, block.rotations.data() + g * 8, sizeof rotations);
                        planar_math::decode_group(*tables, codes, block.scales.data() + g * kPlanarPairsPerGroup,
                                                  rotations, out.data() + g * kPlanarGroupSize);
                      }
                    });
  return out;
}

}  // namespace tessel::kv_quant
