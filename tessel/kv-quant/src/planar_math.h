#pragma once
// The planar codec's arithmetic, shared by the CPU codec and its kernels so both give the same
// bits: per pair, the 16-rotation search (each rotated coordinate one fused multiply-add over
// the rounded second product, the scale, its reciprocal, the boundary index, the largest error
// with NaN ignored, the strict comparison that keeps the lower rotation on ties) and the decode
// (the transposed rotation, again one fused multiply-add per value). Files that include this
// are built without floating-point contraction, so only the fused operations written here fuse.
//
// A group of 16 pairs is searched a vector of pairs at a time (16 lanes with AVX-512, 8 with
// AVX2, one without); groups never split, so there is no tail.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tessel::kv_quant::planar_math {

// The tables of one bit width: rotations (c, −s, s, c per entry), the codebook and its
// midpoints, padded to 16 entries.
struct Tables {
  float rot[4][16];  // rot[j][k]: value j of rotation entry k
  float codebook[16];
  float boundaries[16];
  float cb_max;
  int bits;
  int n_boundaries;
};

// Where the rotation search starts. The CPU codec starts from infinity (a pair whose errors are
// all NaN or infinite keeps rotation 0, scale 0 and the indices of its zero-scaled coordinates);
// the kernels start from 1.0e38 (such a pair keeps rotation 0, scale 0 and indices 0).
enum class Search : uint8_t { FromInfinity, FromKernelLimit };

// The search's result for one group: per pair, the scale, the rotation and the two indices.
struct PairCodes {
  float scale[16];
  uint32_t rotation[16];
  uint32_t index0[16];
  uint32_t index1[16];
};

inline uint32_t boundary_count(float y, const float* boundaries, int n) {
  uint32_t idx = 0;
  for (int k = 0; k < n; ++k) idx += y > boundaries[k] ? 1u : 0u;
  return idx;
}

// Lanes of one pair each: the operations of the search at each SIMD width. `index` counts the
// boundaries a value passes by a binary search, which equals the count since the boundaries
// ascend strictly (a NaN passes none either way).
struct ScalarLanes {
  static constexpr int kLanes = 1;
  using F = float;
  using I = uint32_t;
  using M = bool;
  const Tables& t;
  explicit ScalarLanes(const Tables& tables) : t(tables) {}
  static void load_pairs(const float* x, F& x0, F& x1) { x0 = x[0], x1 = x[1]; }
  static F set1(float v) { return v; }
  static I iset1(uint32_t v) { return v; }
  static F fma(F a, F b, F c) { return std::fma(a, b, c); }
  static F mul(F a, F b) { return a * b; }
  static F sub(F a, F b) { return a - b; }
  static F div(F a, F b) { return a / b; }
  static F abs(F a) { return std::fabs(a); }
  static F max_ignore_nan(F a, F b) { return std::fmax(a, b); }
  static F max(F a, F b) { return a > b ? a : b; }
  static M gt(F a, F b) { return a > b; }
  static M lt(F a, F b) { return a < b; }
  static M ge(F a, F b) { return a >= b; }
  static M le(F a, F b) { return a <= b; }
  static M both(M a, M b) { return a && b; }
  static M either(M a, M b) { return a || b; }
  static bool all(M m) { return m; }
  static F select(M m, F a, F b) { return m ? a : b; }
  static I iselect(M m, I a, I b) { return m ? a : b; }
  I index(F y) const { return boundary_count(y, t.boundaries, t.n_boundaries); }
  template <int N>
  void index_n(const F (&y)[N], I (&idx)[N]) const {
    for (int n = 0; n < N; ++n) idx[n] = index(y[n]);
  }
  F codebook(I i) const { return t.codebook[i]; }
  static F rot(const Tables& tables, int j, int k) { return tables.rot[j][k]; }
  static void store(float* s, F v) { *s = v; }
  static void istore(uint32_t* s, I v) { *s = v; }
};

#if defined(__AVX512F__)
struct Avx512Lanes {
  static constexpr int kLanes = 16;
  using F = __m512;
  using I = __m512i;
  using M = __mmask16;
  // The binary search's steps (half the entries, then a quarter, … one), and per step the
  // boundary each index would test next: entry i of step_boundaries[j] is boundary i + step - 1.
  __m512 step_boundaries[4];
  int steps[4];
  int n_steps = 0;
  __m512 codebook_table;
  explicit Avx512Lanes(const Tables& t) : codebook_table(_mm512_loadu_ps(t.codebook)) {
    for (int step = (t.n_boundaries + 1) / 2; step >= 1; step /= 2) {
      float shifted[16];
      for (int i = 0; i < 16; ++i) shifted[i] = t.boundaries[i + step - 1 < 16 ? i + step - 1 : 15];
      step_boundaries[n_steps] = _mm512_loadu_ps(shifted);
      steps[n_steps++] = step;
    }
  }
  static void load_pairs(const float* x, F& x0, F& x1) {
    const __m512 a = _mm512_loadu_ps(x), b = _mm512_loadu_ps(x + 16);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    x0 = _mm512_permutex2var_ps(a, even, b);
    x1 = _mm512_permutex2var_ps(a, odd, b);
  }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static I iset1(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F div(F a, F b) { return _mm512_div_ps(a, b); }
  static F abs(F a) { return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7fffffff))); }
  // max_ps answers b when either is NaN; a NaN b gives way to a.
  static F max_ignore_nan(F a, F b) { return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(b, b, _CMP_UNORD_Q), _mm512_max_ps(a, b), a); }
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static M gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M ge(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static M le(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  static M both(M a, M b) { return static_cast<M>(a & b); }
  static M either(M a, M b) { return static_cast<M>(a | b); }
  static bool all(M m) { return m == 0xFFFF; }
  static F select(M m, F a, F b) { return _mm512_mask_blend_ps(m, b, a); }
  static I iselect(M m, I a, I b) { return _mm512_mask_blend_epi32(m, b, a); }
  // Several values' indices at once, step by step, so their searches overlap.
  template <int N>
  void index_n(const F (&y)[N], I (&idx)[N]) const {
    for (int n = 0; n < N; ++n) idx[n] = _mm512_setzero_si512();
    for (int j = 0; j < n_steps; ++j) {
      const I step = _mm512_set1_epi32(steps[j]);
#pragma GCC unroll 8
      for (int n = 0; n < N; ++n) {
        const M passed = _mm512_cmp_ps_mask(y[n], _mm512_permutexvar_ps(idx[n], step_boundaries[j]), _CMP_GT_OQ);
        idx[n] = _mm512_mask_add_epi32(idx[n], passed, idx[n], step);
      }
    }
  }
  I index(F y) const {
    F ys[1] = {y};
    I out[1];
    index_n(ys, out);
    return out[0];
  }
  F codebook(I i) const { return _mm512_permutexvar_ps(i, codebook_table); }
  static F rot(const Tables& tables, int j, int k) { return _mm512_set1_ps(tables.rot[j][k]); }
  static void store(float* s, F v) { _mm512_storeu_ps(s, v); }
  static void istore(uint32_t* s, I v) { _mm512_storeu_si512(s, v); }
};
#endif

#if defined(__AVX2__) && defined(__FMA__)
struct Avx2Lanes {
  static constexpr int kLanes = 8;
  using F = __m256;
  using I = __m256i;
  using M = __m256;
  __m256 boundaries_lo, boundaries_hi, codebook_lo, codebook_hi;
  int n_boundaries;
  const float* boundary;
  explicit Avx2Lanes(const Tables& t)
      : boundaries_lo(_mm256_loadu_ps(t.boundaries)),
        boundaries_hi(_mm256_loadu_ps(t.boundaries + 8)),
        codebook_lo(_mm256_loadu_ps(t.codebook)),
        codebook_hi(_mm256_loadu_ps(t.codebook + 8)),
        n_boundaries(t.n_boundaries),
        boundary(t.boundaries) {}
  static void load_pairs(const float* x, F& x0, F& x1) {
    const __m256 a = _mm256_loadu_ps(x), b = _mm256_loadu_ps(x + 8);
    x0 = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                                _MM_SHUFFLE(3, 1, 2, 0)));
    x1 = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
                                                _MM_SHUFFLE(3, 1, 2, 0)));
  }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static I iset1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static F abs(F a) { return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))); }
  static F max_ignore_nan(F a, F b) { return _mm256_blendv_ps(_mm256_max_ps(a, b), a, _mm256_cmp_ps(b, b, _CMP_UNORD_Q)); }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static M gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static M ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  static M both(M a, M b) { return _mm256_and_ps(a, b); }
  static M either(M a, M b) { return _mm256_or_ps(a, b); }
  static bool all(M m) { return _mm256_movemask_ps(m) == 0xFF; }
  static F select(M m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
  static I iselect(M m, I a, I b) {
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(b), _mm256_castsi256_ps(a), m));
  }
  // Entry i (0 to 15) of a 16-entry table held in two registers: bit 3 of i picks the half.
  static F lookup16(__m256 lo, __m256 hi, I i) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, i), _mm256_permutevar8x32_ps(hi, i),
                            _mm256_castsi256_ps(_mm256_slli_epi32(i, 28)));
  }
  I index(F y) const {
    I idx = _mm256_setzero_si256();
    for (int step = (n_boundaries + 1) / 2; step >= 1; step /= 2) {
      const I cand = _mm256_add_epi32(idx, _mm256_set1_epi32(step));
      const F b = lookup16(boundaries_lo, boundaries_hi, _mm256_sub_epi32(cand, _mm256_set1_epi32(1)));
      idx = iselect(_mm256_cmp_ps(y, b, _CMP_GT_OQ), cand, idx);
    }
    return idx;
  }
  // Several values' indices at once. Up to seven boundaries, as the count each value passes (a
  // compare and a subtract per boundary); more, by the binary search (two table lookups and a
  // blend per step, four steps for fifteen).
  template <int N>
  void index_n(const F (&y)[N], I (&idx)[N]) const {
    for (int n = 0; n < N; ++n) idx[n] = _mm256_setzero_si256();
    if (n_boundaries <= 7) {
      for (int k = 0; k < n_boundaries; ++k) {
        const F b = _mm256_set1_ps(boundary[k]);
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n)
          idx[n] = _mm256_sub_epi32(idx[n], _mm256_castps_si256(_mm256_cmp_ps(y[n], b, _CMP_GT_OQ)));
      }
      return;
    }
    for (int step = (n_boundaries + 1) / 2; step >= 1; step /= 2) {
#pragma GCC unroll 8
      for (int n = 0; n < N; ++n) {
        const I cand = _mm256_add_epi32(idx[n], _mm256_set1_epi32(step));
        const F b = lookup16(boundaries_lo, boundaries_hi, _mm256_sub_epi32(cand, _mm256_set1_epi32(1)));
        idx[n] = iselect(_mm256_cmp_ps(y[n], b, _CMP_GT_OQ), cand, idx[n]);
      }
    }
  }
  F codebook(I i) const { return lookup16(codebook_lo, codebook_hi, i); }
  static F rot(const Tables& tables, int j, int k) { return _mm256_set1_ps(tables.rot[j][k]); }
  static void store(float* s, F v) { _mm256_storeu_ps(s, v); }
  static void istore(uint32_t* s, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(s), v); }
};
#endif

// Whether every lane's pair is finite with its larger magnitude within [1e-30, 1e30]: then every
// rotation's scale is a normal number and every product finite, so the larger rotated coordinate
// scales to ±cb_max within a few roundings.
template <class L>
inline bool plain_pairs(typename L::F x0, typename L::F x1) {
  using F = typename L::F;
  const F a0 = L::abs(x0), a1 = L::abs(x1), tiny = L::set1(1.0e-30f), huge = L::set1(1.0e30f);
  return L::all(L::both(L::both(L::le(a0, huge), L::le(a1, huge)), L::either(L::ge(a0, tiny), L::ge(a1, tiny))));
}

// Whether ±cb_max, a few roundings off, lies beyond every boundary: the index of a value scaled
// to it is then the last or the first by its sign.
inline bool extremes_beyond_boundaries(const Tables& t) {
  if (t.n_boundaries < 1) return false;
  const float near_max = t.cb_max * (1.0f - 1.0f / 1048576.0f);
  return near_max > t.boundaries[t.n_boundaries - 1] && -near_max < t.boundaries[0];
}

// The search for L::kLanes pairs starting at value x[0], written to lane `first` onward of out.
// Each rotation's steps form one long dependent chain, so four rotations are worked side by side
// and then taken in rotation order, which keeps the lower rotation on ties.
//
// For plain pairs (plain_pairs) the larger rotated coordinate's index is the last or the first
// by its sign, as its value scaled lies beyond every boundary, so only the other coordinate is
// searched; every step that remains is the full search's own, so the results are its results.
template <class L>
inline void search_pairs(const L& lanes, const Tables& t, Search start, const float* x, PairCodes& out, int first) {
  using F = typename L::F;
  using I = typename L::I;
  constexpr int kSide = 4;
  F x0, x1;
  L::load_pairs(x, x0, x1);
  const F zero = L::set1(0.0f), one = L::set1(1.0f), cb_max = L::set1(t.cb_max);
  F best_err = L::set1(start == Search::FromInfinity ? std::numeric_limits<float>::infinity() : 1.0e38f);
  F best_scale = zero;
  I best_k = L::iset1(0), best_i0 = L::iset1(0), best_i1 = L::iset1(0);
  if (start == Search::FromInfinity) {
    // What the CPU codec's final pass gives a pair that no rotation improved: rotation 0
    // recomputed with scale 0.
    const F y0 = L::fma(L::rot(t, 0, 0), x0, L::mul(L::rot(t, 1, 0), x1));
    const F y1 = L::fma(L::rot(t, 2, 0), x0, L::mul(L::rot(t, 3, 0), x1));
    best_i0 = lanes.index(L::mul(y0, zero));
    best_i1 = lanes.index(L::mul(y1, zero));
  }
  auto take_best = [&](int k, F err, F scale, I i0, I i1) {
    const auto take = L::lt(err, best_err);
    best_err = L::select(take, err, best_err);
    best_scale = L::select(take, scale, best_scale);
    best_k = L::iselect(take, L::iset1(static_cast<uint32_t>(k)), best_k);
    best_i0 = L::iselect(take, i0, best_i0);
    best_i1 = L::iselect(take, i1, best_i1);
  };
  if (extremes_beyond_boundaries(t) && plain_pairs<L>(x0, x1)) {
    const F cb_first = L::set1(t.codebook[0]), cb_last = L::set1(t.codebook[t.n_boundaries]);
    const I i_first = L::iset1(0), i_last = L::iset1(static_cast<uint32_t>(t.n_boundaries));
    for (int k0 = 0; k0 < 16; k0 += kSide) {
      F y_max[kSide], y_other[kSide], scale[kSide], scaled[kSide];
      typename L::M first_max[kSide];
      I idx[kSide];
#pragma GCC unroll 4
      for (int r = 0; r < kSide; ++r) {
        const F y0 = L::fma(L::rot(t, 0, k0 + r), x0, L::mul(L::rot(t, 1, k0 + r), x1));
        const F y1 = L::fma(L::rot(t, 2, k0 + r), x0, L::mul(L::rot(t, 3, k0 + r), x1));
        const F a0 = L::abs(y0), a1 = L::abs(y1);
        first_max[r] = L::ge(a0, a1);
        y_max[r] = L::select(first_max[r], y0, y1);
        y_other[r] = L::select(first_max[r], y1, y0);
        scale[r] = L::div(L::max(a0, a1), cb_max);
        scaled[r] = L::mul(y_other[r], L::div(one, scale[r]));
      }
      lanes.index_n(scaled, idx);
#pragma GCC unroll 4
      for (int r = 0; r < kSide; ++r) {
        const auto positive = L::gt(y_max[r], zero);
        const I i_max = L::iselect(positive, i_last, i_first);
        const F e_max = L::abs(L::sub(y_max[r], L::mul(scale[r], L::select(positive, cb_last, cb_first))));
        const F e_other = L::abs(L::sub(y_other[r], L::mul(scale[r], lanes.codebook(idx[r]))));
        take_best(k0 + r, L::max(e_max, e_other), scale[r], L::iselect(first_max[r], i_max, idx[r]),
                  L::iselect(first_max[r], idx[r], i_max));
      }
    }
  } else {
    for (int k0 = 0; k0 < 16; k0 += kSide) {
      F y0[kSide], y1[kSide], scale[kSide], err[kSide];
      I i0[kSide], i1[kSide];
#pragma GCC unroll 4
      for (int r = 0; r < kSide; ++r) {
        y0[r] = L::fma(L::rot(t, 0, k0 + r), x0, L::mul(L::rot(t, 1, k0 + r), x1));
        y1[r] = L::fma(L::rot(t, 2, k0 + r), x0, L::mul(L::rot(t, 3, k0 + r), x1));
      }
#pragma GCC unroll 4
      for (int r = 0; r < kSide; ++r) {
        const F amax = L::max_ignore_nan(L::abs(y0[r]), L::abs(y1[r]));
        scale[r] = L::select(L::gt(amax, zero), L::div(amax, cb_max), zero);
      }
      F scaled[2 * kSide];
      I idx[2 * kSide];
#pragma GCC unroll 4
      for (int r = 0; r < kSide; ++r) {
        const F inv = L::select(L::gt(scale[r], zero), L::div(one, scale[r]), zero);
        scaled[2 * r] = L::mul(y0[r], inv);
        scaled[2 * r + 1] = L::mul(y1[r], inv);
      }
      lanes.index_n(scaled, idx);
#pragma GCC unroll 4
      for (int r = 0; r < kSide; ++r) i0[r] = idx[2 * r], i1[r] = idx[2 * r + 1];
#pragma GCC unroll 4
      for (int r = 0; r < kSide; ++r) {
        const F e0 = L::abs(L::sub(y0[r], L::mul(scale[r], lanes.codebook(i0[r]))));
        const F e1 = L::abs(L::sub(y1[r], L::mul(scale[r], lanes.codebook(i1[r]))));
        err[r] = L::max_ignore_nan(e0, e1);
      }
#pragma GCC unroll 4
      for (int r = 0; r < kSide; ++r) take_best(k0 + r, err[r], scale[r], i0[r], i1[r]);
    }
  }
  L::store(out.scale + first, best_scale);
  L::istore(out.rotation + first, best_k);
  L::istore(out.index0 + first, best_i0);
  L::istore(out.index1 + first, best_i1);
}

// Value e's index into a group's four code words.
inline void put_code(uint32_t* codes, int bits, int e, uint32_t index) {
  const int per_word = 32 / bits;
  codes[e / per_word] |= (index & ((1u << bits) - 1u)) << (bits * (e % per_word));
}

inline uint32_t get_code(const uint32_t* codes, int bits, int e) {
  const int per_word = 32 / bits;
  return (codes[e / per_word] >> (bits * (e % per_word))) & ((1u << bits) - 1u);
}

inline uint32_t get_rotation(const uint32_t* rotations, int p) { return (rotations[p / 8] >> (4 * (p % 8))) & 0xFu; }

template <int kBits>
inline void pack_codes(const PairCodes& pc, uint32_t* words) {
  constexpr int kPerWord = 32 / kBits;
  for (int p = 0; p < 16; ++p) {
    const int e = 2 * p;
    words[e / kPerWord] |= (pc.index0[p] & ((1u << kBits) - 1u)) << (kBits * (e % kPerWord));
    words[(e + 1) / kPerWord] |= (pc.index1[p] & ((1u << kBits) - 1u)) << (kBits * ((e + 1) % kPerWord));
  }
}

// Encodes the 32 values of one group: four code words, 16 scales and two rotation words, each
// written whole.
inline void encode_group(const Tables& t, Search start, const float* x, uint32_t* codes, float* scales,
                         uint32_t* rotations) {
  PairCodes pc;
#if defined(__AVX512F__)
  search_pairs(Avx512Lanes(t), t, start, x, pc, 0);
#elif defined(__AVX2__) && defined(__FMA__)
  const Avx2Lanes lanes(t);
  search_pairs(lanes, t, start, x, pc, 0);
  search_pairs(lanes, t, start, x + 16, pc, 8);
#else
  const ScalarLanes lanes(t);
  for (int p = 0; p < 16; ++p) search_pairs(lanes, t, start, x + 2 * p, pc, p);
#endif
  uint32_t words[4] = {0, 0, 0, 0};
  uint32_t rot[2] = {0, 0};
  // The width is known per call, so each width gets its own packing loop with constant shifts
  // rather than a division per code.
  switch (t.bits) {
    case 1: pack_codes<1>(pc, words); break;
    case 2: pack_codes<2>(pc, words); break;
    case 3: pack_codes<3>(pc, words); break;
    default: pack_codes<4>(pc, words); break;
  }
  for (int p = 0; p < 16; ++p) rot[p / 8] |= (pc.rotation[p] & 0xFu) << (4 * (p % 8));
  std::memcpy(codes, words, sizeof words);
  std::memcpy(scales, pc.scale, sizeof pc.scale);
  std::memcpy(rotations, rot, sizeof rot);
}

// Where pair p's two codes sit in a group's code words at a width: the word (both codes of a
// pair share it, since a pair starts at an even element and a word holds an even count) and
// the first code's shift.
struct CodeSlots {
  uint32_t word[16];
  uint32_t shift[16];
};
inline CodeSlots code_slots(int bits) {
  CodeSlots s{};
  const int per_word = 32 / bits;
  for (int p = 0; p < 16; ++p) {
    s.word[p] = static_cast<uint32_t>(2 * p / per_word);
    s.shift[p] = static_cast<uint32_t>(bits * (2 * p % per_word));
  }
  return s;
}

// Decodes one group into 32 values: a = scale·cb[i0], b = scale·cb[i1] turned back by the
// transposed rotation. The vector forms do the same products and fused multiply-adds per pair.
inline void decode_group(const Tables& t, const uint32_t* codes, const float* scales, const uint32_t* rotations,
                         float* out) {
#if defined(__AVX512F__)
  static const CodeSlots slots[5] = {code_slots(1), code_slots(1), code_slots(2), code_slots(3), code_slots(4)};
  const CodeSlots& cs = slots[t.bits];
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i words = _mm512_permutexvar_epi32(_mm512_loadu_si512(cs.word),
                                                 _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes))));
  const __m512i shift = _mm512_loadu_si512(cs.shift);
  const __m512i mask = _mm512_set1_epi32((1 << t.bits) - 1);
  const __m512i i0 = _mm512_and_si512(_mm512_srlv_epi32(words, shift), mask);
  const __m512i i1 = _mm512_and_si512(_mm512_srlv_epi32(words, _mm512_add_epi32(shift, _mm512_set1_epi32(t.bits))), mask);
  const __m512i rot_words = _mm512_permutexvar_epi32(_mm512_srli_epi32(lane, 3),
                                                     _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rotations))));
  const __m512i k = _mm512_and_si512(_mm512_srlv_epi32(rot_words, _mm512_slli_epi32(_mm512_and_si512(lane, _mm512_set1_epi32(7)), 2)),
                                     _mm512_set1_epi32(15));
  const __m512 cb = _mm512_loadu_ps(t.codebook);
  const __m512 scale = _mm512_loadu_ps(scales);
  const __m512 a = _mm512_mul_ps(scale, _mm512_permutexvar_ps(i0, cb));
  const __m512 b = _mm512_mul_ps(scale, _mm512_permutexvar_ps(i1, cb));
  const __m512 r0 = _mm512_permutexvar_ps(k, _mm512_loadu_ps(t.rot[0]));
  const __m512 r1 = _mm512_permutexvar_ps(k, _mm512_loadu_ps(t.rot[1]));
  const __m512 r2 = _mm512_permutexvar_ps(k, _mm512_loadu_ps(t.rot[2]));
  const __m512 r3 = _mm512_permutexvar_ps(k, _mm512_loadu_ps(t.rot[3]));
  const __m512 first = _mm512_fmadd_ps(r0, a, _mm512_mul_ps(r2, b));
  const __m512 second = _mm512_fmadd_ps(r1, a, _mm512_mul_ps(r3, b));
  const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  _mm512_storeu_ps(out, _mm512_permutex2var_ps(first, lo, second));
  _mm512_storeu_ps(out + 16, _mm512_permutex2var_ps(first, hi, second));
#else
  const int per_word = 32 / t.bits;
  const uint32_t mask = (1u << t.bits) - 1u;
  for (int p = 0; p < 16; ++p) {
    const uint32_t k = get_rotation(rotations, p);
    const float scale = scales[p];
    const uint32_t word = codes[2 * p / per_word];
    const int shift = t.bits * (2 * p % per_word);
    const float a = scale * t.codebook[(word >> shift) & mask];
    const float b = scale * t.codebook[(word >> (shift + t.bits)) & mask];
    out[2 * p] = std::fma(t.rot[0][k], a, t.rot[2][k] * b);
    out[2 * p + 1] = std::fma(t.rot[1][k], a, t.rot[3][k] * b);
  }
#endif
}

}  // namespace tessel::kv_quant::planar_math
