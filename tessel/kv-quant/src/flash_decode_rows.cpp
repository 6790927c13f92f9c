/*
 * Unpacks stored token-heads into float rows: codes pick codebook levels, block scales multiply
 * them, the inverse rotation is applied, and the row norm comes last. Each public entry picks a
 * code width, then runs a vector body or, on one-lane builds, a scalar loop. The vector bodies
 * hand each_row a per-row function, and each_row walks the store and the output; blocks_at feeds
 * that function whole vectors even at a row's ragged end. Vector and scalar forms must keep the
 * same order of products and sums, since rounding depends on it. Nothing is kept between calls.
 */
#include "flash_decode_rows.h"

#include <array>

#include "clifford_table.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/simd/vec.h"

namespace tessel::kv_quant::flash_rows {
// The inline namespace puts TESSEL_KV_WIDTH into the symbol names, so objects built with different
// values of it link to their own bodies while callers still write flash_rows::.
inline namespace TESSEL_KV_WIDTH {

namespace {

// Any value but 4 counts as 3 bits, the same fallback the vector branches take.
[[maybe_unused]] uint32_t width(uint8_t bits) { return bits == 4 ? 4 : 3; }

#if TESSEL_SIMD_LANES > 1
using simd::add;
using simd::add_where;
using simd::kLanes;
using simd::load;
using simd::load_u32;
using simd::lookup;
using simd::Mask;
using simd::mul;
using simd::nonzero;
using simd::set1;
using simd::set_quad;
using simd::shift_right;
using simd::shift_right_by_quad;
using simd::spread_quads;
using simd::store;
using simd::store_n;
using simd::sub;
using simd::sub_where;
using simd::swap_in_quads;
using simd::Table16;
using simd::table16_of;
using simd::V;
using simd::VU;
using simd::zero;

// N blocks' words and scales from block g0 of a row: in place where all N lie in the row, else
// copied out with zeros past its end, so that nothing past the row is read.
template <int32_t N>
struct BlockCopy {
  // Left uninitialised on purpose: blocks_at fills all N entries before it hands out pointers to
  // them. The next call on the same copy overwrites them, so a Blocks is good for one step of the
  // loop.
  uint32_t words[N];
  float scales[N];
};
struct Blocks {
  const uint32_t* words;
  const float* scales;
};
template <int32_t N>
inline Blocks blocks_at(BlockCopy<N>& copy, const uint32_t* cw, const float* sw, int32_t g0, int32_t groups) {
  // With N = 4 and 10 groups, g0 = 0 and 4 are read in place; g0 = 8 copies blocks 8 and 9 and
  // adds two zero ones. A zero scale makes a pad block decode to zero whatever level code 0 stands
  // for.
  if (g0 + N <= groups) [[likely]]
    return {cw + g0, sw + g0};
  for (int32_t k = 0; k < N; ++k) {
    copy.words[k] = g0 + k < groups ? cw[g0 + k] : 0;
    copy.scales[k] = g0 + k < groups ? sw[g0 + k] : 0.0f;
  }
  return {copy.words, copy.scales};
}

// fn(words, scales, norm, out row) for each of the count token-heads from first on, stride apart.
template <class Fn>
void each_row(const uint32_t* codes, const float* scales, const float* norms, int64_t first, int64_t stride,
              int32_t count, int32_t groups, float* out, int32_t row_stride, Fn&& fn) {
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tok = first + i * stride;
    // The store is stepped by stride but the output is dense in i: first = 5, stride = 3, count =
    // 2 reads token-heads 5 and 8 into rows 0 and 1. Offsets are 64-bit on both sides.
    fn(codes + tok * groups, scales + tok * groups, set1(norms[tok]), out + int64_t{i} * row_stride);
  }
}

// kLanes / 4 quaternion blocks a vector: lane 4g + m holds output m of block g. Output m is the
// sum, in the decoder's order, of the terms ±q_j · y_{m ^ j} for j = 0..3 (the Hamilton product
// with the conjugate), so each term is one in-block shuffle and one product.
template <uint32_t B>
void iso_rows(const uint32_t* codes, const float* scales, const float* norms, int64_t first, int64_t stride,
              int32_t count, int32_t groups, float* out, int32_t row_stride) {
  constexpr int32_t kBlocks = kLanes / 4;
  const std::array<float, 4>& q = iso_fixed_quat();
  const Table16 cb = table16_of(turbo_codebook(static_cast<uint8_t>(B)));
  // Per lane m of a block: the signs of the terms j = 1, 2, 3.
  auto signed_q = [&](float qj, float s0, float s1, float s2, float s3) {
    return set_quad(s0 * qj, s1 * qj, s2 * qj, s3 * qj);
  };
  const V c0 = set1(q[0]);
  // Read one lane across the three vectors: lane 1 has -q1, -q2, +q3, paired with y at 1^1, 1^2,
  // 1^3 = 0, 3, 2. That gives q0·y1 - q1·y0 - q2·y3 + q3·y2, the scalar branch's o[1].
  const V c1 = signed_q(q[1], 1, -1, 1, -1), c2 = signed_q(q[2], 1, -1, -1, 1), c3 = signed_q(q[3], 1, 1, -1, -1);
  BlockCopy<kBlocks> copy;
  const auto row_of = [&](const uint32_t* cw, const float* sw, V norm, float* row) {
    for (int32_t g0 = 0; g0 < groups; g0 += kBlocks) {
      const Blocks run = blocks_at(copy, cw, sw, g0, groups);
      // Each of a block's four lanes gets the same word, shifted so that its own code sits in the
      // low B bits. Higher codes are still above it; no mask is applied here, so that is left to
      // lookup<B>.
      const VU words = shift_right_by_quad(spread_quads(run.words), 0, B, 2 * B, 3 * B);
      const V y = mul(spread_quads(run.scales), lookup<B>(cb, words));
      // The terms are added one by one for j = 0, 1, 2, 3. Pairing them up or fusing multiply and
      // add would round differently and break equality with the scalar sums.
      V sum = mul(c0, y);
      sum = add(sum, mul(c1, swap_in_quads<1>(y)));
      sum = add(sum, mul(c2, swap_in_quads<2>(y)));
      sum = add(sum, mul(c3, swap_in_quads<3>(y)));
      if (g0 + kBlocks <= groups)
        store(row + 4 * g0, mul(norm, sum));
      else
        store_n(row + 4 * g0, mul(norm, sum), 4 * (groups - g0));
    }
  };
  each_row(codes, scales, norms, first, stride, count, groups, out, row_stride, row_of);
}

// kLanes blocks a vector, one per lane: the two sparse products of the rotor decoder, term by
// term in its order, a term skipped on the lanes where the decoder skips it (a zero left factor),
// and of the second product only the vector outputs.
template <uint32_t B>
void rotor_rows(const uint32_t* codes, const float* scales, const float* norms, const RotorLanes& rotors,
                int64_t first, int64_t stride, int32_t count, float* out, int32_t row_stride) {
  using cl3::kProducts;
  // The loop runs over padded_groups, the real blocks being the first n_groups: 43 blocks pad to
  // 48, and blocks 43 to 47 meet zero codes and scales from blocks_at and the identity rotor from
  // the table, so they come out as zeros.
  const int32_t groups = rotors.n_groups, pg = rotors.padded_groups;
  const Table16 cb = table16_of(turbo_codebook(static_cast<uint8_t>(B)));
  constexpr int kEvenSlots[4] = {0, 4, 5, 6};
  const V zero_v = zero();
  BlockCopy<kLanes> copy;
  const auto row_of = [&](const uint32_t* cw, const float* sw, V norm, float* row) {
    for (int32_t g0 = 0; g0 < pg; g0 += kLanes) {
      const Blocks run = blocks_at(copy, cw, sw, g0, groups);
      const VU words = load_u32(run.words);
      const V sc = load(run.scales);
      V m[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) m[k] = mul(sc, lookup<B>(cb, shift_right(words, k * B)));
      const V s = load(rotors.s.data() + g0), b12 = load(rotors.b12.data() + g0);
      const V b13 = load(rotors.b13.data() + g0), b23 = load(rotors.b23.data() + g0);
      const V rot[8] = {s, zero_v, zero_v, zero_v, b12, b13, b23, zero_v};
      // The reversed rotor: the bivector parts change sign, the scalar stays. It is the left
      // factor of the first product, and the plain rotor is the right factor of the second.
      const V rev[8] = {s, zero_v, zero_v, zero_v, sub(zero_v, b12), sub(zero_v, b13), sub(zero_v, b23), zero_v};
      V t[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) t[k] = zero_v;
#pragma GCC unroll 4
      for (int a = 0; a < 4; ++a) {
        const int ii = kEvenSlots[a];
        // A zero factor adds nothing in plain arithmetic, yet it could flip the sign of a zero sum
        // or turn an infinite partner into NaN. Masking the add keeps those lanes as the decoder
        // leaves them.
        const Mask nz = nonzero(rev[ii]);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const auto term = kProducts[ii][j];
          const V p = mul(rev[ii], m[j]);
          t[term.slot] = term.sign > 0 ? add_where(nz, t[term.slot], p) : sub_where(nz, t[term.slot], p);
        }
      }
      V y[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) y[k] = zero_v;
#pragma GCC unroll 8
      for (int ii = 0; ii < 8; ++ii) {
        const Mask nz = nonzero(t[ii]);
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
          const int j = kEvenSlots[a];
          const auto term = kProducts[ii][j];
          // Slots 1 to 3 are the vector part, the sole outputs stored below, so the other terms
          // need no work.
          if (term.slot < 1 || term.slot > 3) continue;
          const V p = mul(t[ii], rot[j]);
          y[term.slot] = term.sign > 0 ? add_where(nz, y[term.slot], p) : sub_where(nz, y[term.slot], p);
        }
      }
      // Whole vectors fit without a tail case because each component has pg slots. With pg = 48
      // the components start at 0, 48 and 96, and a row needs 144 floats.
      for (int k = 0; k < 3; ++k) store(row + k * pg + g0, mul(norm, y[k + 1]));
    }
  };
  each_row(codes, scales, norms, first, stride, count, groups, out, row_stride, row_of);
}
#endif

}  // namespace

void iso_decode_rows(const uint32_t* codes, const float* scales, const float* norms, int64_t first, int64_t stride,
                     int32_t count, int32_t head_dim, uint8_t bits, float* out, int32_t row_stride) {
  const int32_t groups = head_dim / kIsoGroupSize;
#if TESSEL_SIMD_LANES > 1
  if (bits == 4) return iso_rows<4>(codes, scales, norms, first, stride, count, groups, out, row_stride);
  return iso_rows<3>(codes, scales, norms, first, stride, count, groups, out, row_stride);
#else
  const uint32_t b = width(bits), mask = (1u << b) - 1;
  const std::array<float, 4>& q = iso_fixed_quat();
  const std::span<const float> levels = turbo_codebook(static_cast<uint8_t>(b));
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tok = first + i * stride;
    const float norm = norms[tok];
    float* row = out + int64_t{i} * row_stride;
    for (int32_t g = 0; g < groups; ++g) {
      const uint32_t word = codes[tok * groups + g];
      const float scale = scales[tok * groups + g];
      float y[4];
      for (uint32_t k = 0; k < 4; ++k) y[k] = scale * levels[(word >> (k * b)) & mask];
      float* o = row + 4 * g;
      // Term for term the sums of iso_rows; a change of order here must be made there too.
      o[0] = norm * (q[0] * y[0] + q[1] * y[1] + q[2] * y[2] + q[3] * y[3]);
      o[1] = norm * (q[0] * y[1] - q[1] * y[0] - q[2] * y[3] + q[3] * y[2]);
      o[2] = norm * (q[0] * y[2] + q[1] * y[3] - q[2] * y[0] - q[3] * y[1]);
      o[3] = norm * (q[0] * y[3] - q[1] * y[2] + q[2] * y[1] - q[3] * y[0]);
    }
  }
#endif
}

void rotor_decode_rows(const uint32_t* codes, const float* scales, const float* norms, const RotorLanes& rotors,
                       int64_t first, int64_t stride, int32_t count, uint8_t bits, float* out, int32_t row_stride) {
#if TESSEL_SIMD_LANES > 1
  if (bits == 4) return rotor_rows<4>(codes, scales, norms, rotors, first, stride, count, out, row_stride);
  return rotor_rows<3>(codes, scales, norms, rotors, first, stride, count, out, row_stride);
#else
  const int32_t groups = rotors.n_groups, pg = rotors.padded_groups;
  const uint32_t b = width(bits), mask = (1u << b) - 1;
  const std::span<const float> levels = turbo_codebook(static_cast<uint8_t>(b));
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tok = first + i * stride;
    const float norm = norms[tok];
    float* row = out + int64_t{i} * row_stride;
    for (int32_t g = 0; g < pg; ++g) {
      Multivector m{};
      // Past the real blocks m stays zero and the store is not read. The rotor table can still be
      // read at g, since it is padded to pg entries.
      if (g < groups) {
        const uint32_t word = codes[tok * groups + g];
        const float scale = scales[tok * groups + g];
        for (uint32_t k = 0; k < 8; ++k) m[k] = scale * levels[(word >> (k * b)) & mask];
      }
      const float r[4] = {rotors.s[g], rotors.b12[g], rotors.b13[g], rotors.b23[g]};
      const std::array<float, 3> y = rotor_unsandwich_vector(r, m);
      for (int k = 0; k < 3; ++k) row[k * pg + g] = norm * y[k];
    }
  }
#endif
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::flash_rows
