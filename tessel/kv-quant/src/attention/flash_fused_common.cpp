/*
 * Builds per-block matrices that turn scaled codebook values into decoded outputs, then applies
 * their transposes to the queries. Since q · (A y) equals (Aᵀ q) · y, each query is turned once
 * and key rows can be scored without being decoded. Planar queries use no matrix and are only
 * scaled and reordered.
 */
#include "attention/flash_fused_common.h"

#include <algorithm>
#include <array>

#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/isoquant.h"

namespace tessel::kv_quant::flash_kernels::fused {
inline namespace TESSEL_KV_WIDTH {

namespace {

LaneMap sized_map(int32_t comps, int32_t outs, int32_t groups) {
  LaneMap m;
  m.comps = comps;
  m.outs = outs;
  m.groups = groups;
  m.pg = flash_rows::padded(groups);
  m.a.assign(size_t(outs) * comps * m.pg, 0.0f);
  return m;
}

}  // namespace

LaneMap iso_map(int32_t head_dim) {
  LaneMap m = sized_map(4, 4, head_dim / kIsoGroupSize);
  const std::array<float, 4>& q = iso_fixed_quat();
  // Feeding in unit vector c yields column c of the product: c = 1 gives (q1, q0, -q3, q2). Every
  // block shares it, and padding lanes stay zero.
  for (int32_t c = 0; c < 4; ++c) {
    float y[4] = {};
    y[c] = 1.0f;
    const float o[4] = {q[0] * y[0] + q[1] * y[1] + q[2] * y[2] + q[3] * y[3],
                        q[0] * y[1] - q[1] * y[0] - q[2] * y[3] + q[3] * y[2],
                        q[0] * y[2] + q[1] * y[3] - q[2] * y[0] - q[3] * y[1],
                        q[0] * y[3] - q[1] * y[2] + q[2] * y[1] - q[3] * y[0]};
    for (int32_t k = 0; k < 4; ++k) std::fill(m.lane(k, c), m.lane(k, c) + m.groups, o[k]);
  }
  return m;
}

LaneMap rotor_map(const flash_rows::RotorLanes& lanes, int32_t head_dim) {
  LaneMap m = sized_map(3, 3, lanes.n_groups);
  for (int32_t g = 0; g < lanes.n_groups; ++g) {
    const float r[4] = {lanes.s[g], lanes.b12[g], lanes.b13[g], lanes.b23[g]};
    for (int32_t c = 0; c < 3; ++c) {
      Multivector unit{};
      unit[c + 1] = 1.0f;
      const std::array<float, 3> y = rotor_unsandwich_vector(r, unit);
      // A last block may overhang the row: with head_dim 64, block 21 keeps output 0 (index 63),
      // while outputs 1 and 2 stay zero.
      for (int32_t o = 0; o < 3; ++o)
        if (3 * g + o < head_dim) m.lane(o, c)[g] = y[o];
    }
  }
  return m;
}

std::vector<float> turned_queries(const P1Inputs& in, const LaneMap& m, int32_t qp_row) {
  const int64_t hd = in.d.head_dim;
  std::vector<float> qp(size_t(in.d.n_bh) * qp_row, 0.0f);
  for (int64_t bh = 0; bh < in.d.n_bh; ++bh) {
    const float* q = in.query + bh * hd;
    float* out = qp.data() + bh * qp_row;
    if (in.planar) {
      // Pair 3 of group 1 moves from q[38], q[39] to out[35], out[51]; m is never read here.
      for (int64_t g = 0; g < hd / 32; ++g)
        for (int64_t pair = 0; pair < 16; ++pair) {
          out[32 * g + pair] = in.scale * q[32 * g + 2 * pair];
          out[32 * g + 16 + pair] = in.scale * q[32 * g + 2 * pair + 1];
        }
      continue;
    }
    for (int32_t c = 0; c < m.comps; ++c)
      for (int32_t g = 0; g < m.groups; ++g) {
        float sum = 0.0f;
        // The bound on hd keeps a partial last block from reading into the next head's query.
        for (int32_t o = 0; o < m.outs && g * m.outs + o < hd; ++o) sum += m.lane(o, c)[g] * q[g * m.outs + o];
        // Needs qp_row of at least comps · pg; padding lanes keep their initial zero.
        out[c * m.pg + g] = in.scale * sum;
      }
  }
  return qp;
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::flash_kernels::fused
