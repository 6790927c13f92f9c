// Fused scaled-dot-product attention with grouped-query heads. One task covers one KV head,
// the query heads that share it, a block of query rows and (for long decode) one split of the
// keys, so each K and V row is read once for the whole group. Softmax is computed online
// (running max and sum, f32). All tasks run as one parallel job; the splits of a decode step
// are merged in a fixed order by whichever thread finishes a task's last split, so results
// never depend on thread timing.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "tcr-kernels.h"
#include "tcr-read-ahead.h"
#include "tcr-simd.h"
#include "tcr-thread-pool.h"
#include "tcr-vec.h"

namespace tessel::tcr::detail {
namespace {

constexpr int64_t kKeyBlock = 64;
// Positions per task of a position-major decode step (see scaled_dot_product_attention).
constexpr int64_t kPositionRun = 4 * kKeyBlock;
// Most bytes of f32 key and value tiles a call makes once for all its tasks (see KvTiles).
constexpr int64_t kSharedTileBytes = int64_t(16) << 20;

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__) && !defined(__AVX512F__)
#define TCR_ATTENTION_8_LANES 1
#endif

// A vector of cache entries as f32, the bits of vec::load. With 8 lanes a bf16 chunk is one
// 16-byte load into both halves and one byte shuffle that puts each entry in the high half of
// its lane, one operation fewer than widening and shifting.
template <class T>
inline vec::V entries(const T* p) {
  return vec::load(p);
}
#if TCR_ATTENTION_8_LANES
template <>
inline vec::V entries(const bf16_t* p) {
  const __m256i spread = _mm256_setr_epi8(-1, -1, 0, 1, -1, -1, 2, 3, -1, -1, 4, 5, -1, -1, 6, 7,  //
                                          -1, -1, 8, 9, -1, -1, 10, 11, -1, -1, 12, 13, -1, -1, 14, 15);
  const __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_shuffle_epi8(x, spread));
}
#endif

struct Problem {
  int64_t B, Hq, Hkv, G, Lq, S, D, Dv;
  const Tensor* q;  // [B, Hq, Lq, D], any layout
  float scale;
  Tensor k, v;     // last axis contiguous
  MaskMode mode;
  const Tensor* mask;  // broadcast to [B, Hq, Lq, S]
};

// Where a task leaves its rows: a split task as a partial (running max, sum of weights,
// weighted sum of values) for the merge; a whole task normalized into the output tensor.
struct TaskOut {
  float* m = nullptr;
  float* l = nullptr;
  float* acc = nullptr;  // rows x Dv
  const Tensor* out = nullptr;
  bool partial() const { return out == nullptr; }
};

// Per-thread buffers of the tasks, grown as needed and reused across calls.
struct TaskScratch {
  std::vector<float> q, scores, kt, vt, block, part, mask_row, m, l, acc, merged;
  std::vector<int64_t> seen;
  std::vector<const float*> qrow;
  std::vector<float*> srow, arow;
};

TaskScratch& task_scratch() {
  thread_local TaskScratch s;
  return s;
}

// Keys or values [j0, j0 + nj) of one head as f32 rows of n entries (a row stride of ld).
template <class T>
void rows_to_f32(const char* base, int64_t stride, int64_t j0, int64_t nj, int64_t n, int64_t ld, float* dst) {
  using namespace vec;
  for (int64_t j = 0; j < nj; ++j) {
    const T* src = reinterpret_cast<const T*>(base + (j0 + j) * stride);
    float* out = dst + j * ld;
    int64_t d = 0;
    for (; d + kLanes <= n; d += kLanes) store(out + d, entries(src + d));
    for (; d < n; ++d) out[d] = scalar(src + d);
  }
}

#if defined(__AVX2__)
// dst[c * ld + i] = v[i][c]: eight vectors of eight turned into eight rows of dst.
inline void transpose8(const __m256* v, float* dst, int64_t ld) {
  __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
  __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(dst + 0 * ld, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(dst + 1 * ld, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(dst + 2 * ld, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(dst + 3 * ld, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(dst + 4 * ld, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(dst + 5 * ld, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(dst + 6 * ld, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(dst + 7 * ld, _mm256_permute2f128_ps(u3, u7, 0x31));
}
#endif

// dst[c * ld + r] = src[r * cols + c] for a rows x cols block; columns r in [rows, ld) of dst
// are zeroed.
inline void transpose_f32(const float* src, int64_t rows, int64_t cols, float* dst, int64_t ld) {
  int64_t r = 0;
#if defined(__AVX2__)
  for (; r + 8 <= rows; r += 8) {
    int64_t c = 0;
    for (; c + 8 <= cols; c += 8) {
      __m256 v[8];
      for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(src + (r + i) * cols + c);
      transpose8(v, dst + c * ld + r, ld);
    }
    for (; c < cols; ++c)
      for (int64_t i = r; i < r + 8; ++i) dst[c * ld + i] = src[i * cols + c];
  }
#endif
  for (; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) dst[c * ld + r] = src[r * cols + c];
  for (int64_t c = 0; c < cols; ++c)
    for (int64_t i = rows; i < ld; ++i) dst[c * ld + i] = 0.0f;
}

// Tiles of the many-row path: R query rows against two vectors of keys (or values).
constexpr int kTileRows = 6;

// out[r][j..j+2L) = the dot products of query rows r with keys j..j+2L, from the transposed
// key block kt[d][j]: a broadcast query entry times a row of kt, R * 2 independent sums. The
// sums are formed exactly as the few-row path forms them (vec::multi_dot): lane l of a vector
// accumulates d = l, l + L, l + 2L, ... and the lanes are then added in vec::hsum's order, so
// a prefill and the decode steps that repeat it agree to the bit.
template <int R>
void qk_tile(const float* const* q, const float* kt, int64_t width, int64_t j, int64_t D, float* part,
             float* const* out) {
  using namespace vec;
  constexpr int64_t L = kLanes;
  // part[(l * R + r) * 2 + v] holds lane l's sums of vector v of row r.
  for (int64_t l = 0; l < L; ++l) {
    V a[R][2];
    for (int r = 0; r < R; ++r) a[r][0] = a[r][1] = zero();
    for (int64_t d = l; d < D; d += L) {
      const V k0 = load(kt + d * width + j), k1 = load(kt + d * width + j + L);
      for (int r = 0; r < R; ++r) {
        const V x = set1(q[r][d]);
        a[r][0] = fma(x, k0, a[r][0]);
        a[r][1] = fma(x, k1, a[r][1]);
      }
    }
    for (int r = 0; r < R; ++r) {
      store(part + ((l * R + r) * 2 + 0) * L, a[r][0]);
      store(part + ((l * R + r) * 2 + 1) * L, a[r][1]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < 2; ++v) {
      auto lane = [&](int64_t l) { return load(part + ((l * R + r) * 2 + v) * L); };
      V b[L > 1 ? L / 2 : 1];
      int64_t n = L / 2;
      if (L == 1) {
        b[0] = lane(0);
        n = 1;
      } else {
        for (int64_t k = 0; k < n; ++k) b[k] = add(lane(k), lane(k + n));
      }
      for (; n > 1; n /= 2)
        for (int64_t k = 0; k < n / 2; ++k) b[k] = add(b[2 * k], b[2 * k + 1]);
      store(out[r] + j + v * L, b[0]);
    }
}

// acc[r][d..d+2L) += sum over j of w[r][j] * vt[j][0..2L), where vt is one column tile of the
// value block (2L values per key, keys in order).
template <int R>
void pv_tile_f32(const float* const* w, const float* vt, int64_t nj, int64_t d, float* const* acc) {
  using namespace vec;
  constexpr int64_t L = kLanes;
  V a[R][2];
  for (int r = 0; r < R; ++r) {
    a[r][0] = load(acc[r] + d);
    a[r][1] = load(acc[r] + d + L);
  }
  for (int64_t j = 0; j < nj; ++j) {
    const V v0 = load(vt + j * 2 * L), v1 = load(vt + j * 2 * L + L);
    for (int r = 0; r < R; ++r) {
      const V x = set1(w[r][j]);
      a[r][0] = fma(x, v0, a[r][0]);
      a[r][1] = fma(x, v1, a[r][1]);
    }
  }
  for (int r = 0; r < R; ++r) {
    store(acc[r] + d, a[r][0]);
    store(acc[r] + d + L, a[r][1]);
  }
}

// Calls f(std::integral_constant<int, R>, r) for row tiles of up to kTileRows rows.
template <class F>
void for_row_tiles(int64_t rows, F&& f) {
  int64_t r = 0;
  for (; r + kTileRows <= rows; r += kTileRows) f(std::integral_constant<int, kTileRows>{}, r);
  switch (rows - r) {
    case 1: f(std::integral_constant<int, 1>{}, r); break;
    case 2: f(std::integral_constant<int, 2>{}, r); break;
    case 3: f(std::integral_constant<int, 3>{}, r); break;
    case 4: f(std::integral_constant<int, 4>{}, r); break;
    case 5: f(std::integral_constant<int, 5>{}, r); break;
    default: break;
  }
}

// Column tiles of the many-row path: 2L keys (or values) side by side.
constexpr int64_t kColumnTile = 2 * vec::kLanes;

// The f32 form of a key block [j0, j0 + nj) that the many-row scores read: column tile t holds
// keys t * 2L .. t * 2L + 2L as kt[d][key] (zero past nj), small enough to stay in the
// first-level cache while every row tile is scored against it. rowbuf: nj x D floats of room
// (used where the tiles are not turned in registers).
template <class KT>
void key_tiles(const char* kbase, int64_t ks, int64_t j0, int64_t nj, int64_t D, float* rowbuf, float* kt) {
  constexpr int64_t kTile = kColumnTile;
  const int64_t tiles = (nj + kTile - 1) / kTile;
#if TCR_ATTENTION_8_LANES
  // Straight from the cache: eight keys by eight entries at a time, turned in registers.
  (void)rowbuf;
  for (int64_t t = 0; t < tiles; ++t)
    for (int64_t half = 0; half < 2; ++half) {
      const int64_t first = t * kTile + half * 8, keys = std::clamp<int64_t>(nj - first, 0, 8);
      const KT* row[8];
      for (int64_t i = 0; i < 8; ++i)
        row[i] = reinterpret_cast<const KT*>(kbase + (j0 + first + (i < keys ? i : 0)) * ks);
      float* dst = kt + t * D * kTile + half * 8;
      for (int64_t d = 0; d < D; d += 8) {
        __m256 v[8];
        for (int64_t i = 0; i < 8; ++i) v[i] = i < keys ? entries(row[i] + d) : _mm256_setzero_ps();
        transpose8(v, dst + d * kTile, kTile);
      }
    }
#else
  rows_to_f32<KT>(kbase, ks, j0, nj, D, D, rowbuf);
  for (int64_t t = 0; t < tiles; ++t)
    transpose_f32(rowbuf + t * kTile * D, std::min(kTile, nj - t * kTile), D, kt + t * D * kTile, kTile);
#endif
}

// The f32 form of a value block [j0, j0 + nj) that the many-row sums read: tile u holds values
// d = u * 2L .. u * 2L + 2L of every key, at vf[u * nj * 2L + j * 2L + c]; the values past the
// last whole tile stay in the cache (pv_many reads them there).
template <class VT>
void value_tiles(const char* vbase, int64_t vs, int64_t j0, int64_t nj, int64_t Dv, float* vf) {
  constexpr int64_t kTile = kColumnTile;
  const int64_t full = Dv / kTile * kTile;
  for (int64_t j = 0; j < nj; ++j) {
    const VT* src = reinterpret_cast<const VT*>(vbase + (j0 + j) * vs);
    for (int64_t d = 0; d < full; d += vec::kLanes)
      vec::store(vf + (d / kTile) * nj * kTile + j * kTile + d % kTile, entries(src + d));
  }
}

// Scores of many query rows (prefill) against the first nj keys of a block in key_tiles form.
// seen[r]: how many of the block's keys row r sees (causal rows see a prefix); tiles no row of a
// row tile sees are skipped, and scores past what a row sees are left as they come.
inline void scores_many(int64_t rows, const float* const* q, const float* kt, int64_t nj, int64_t D,
                        const int64_t* seen, float* part, float* const* out) {
  constexpr int64_t kTile = kColumnTile;
  const int64_t tiles = (nj + kTile - 1) / kTile;
  for (int64_t t = 0; t < tiles; ++t) {
    float* tile_out[kTileRows];
    for_row_tiles(rows, [&](auto rc, int64_t r) {
      constexpr int R = decltype(rc)::value;
      if (t * kTile >= *std::max_element(seen + r, seen + r + R)) return;
      for (int i = 0; i < R; ++i) tile_out[i] = out[r + i] + t * kTile;
      qk_tile<R>(q + r, kt + t * D * kTile, kTile, 0, D, part, tile_out);
    });
  }
}

// The weighted values of many rows: register tiles over a value block in value_tiles form
// (block_keys keys), then the values past the last whole tile from the cache rows at vbase.
template <class VT>
void pv_many(int64_t rows, const float* const* w, const float* vf, int64_t block_keys, const char* vbase, int64_t vs,
             int64_t j0, int64_t nj, int64_t Dv, const int64_t* seen, float* const* acc) {
  constexpr int64_t kTile = kColumnTile;
  const int64_t full = Dv / kTile * kTile;
  for_row_tiles(rows, [&](auto rc, int64_t r) {
    constexpr int R = decltype(rc)::value;
    // Keys past what the tile's rows see carry weight 0: leaving them out changes no sum.
    const int64_t n = *std::max_element(seen + r, seen + r + R);
    for (int64_t d = 0; d < full; d += kTile)
      pv_tile_f32<R>(w + r, vf + (d / kTile) * block_keys * kTile, n, d, acc + r);
  });
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t d = full; d < Dv; ++d) {
      float sum = acc[r][d];
      for (int64_t j = 0; j < nj; ++j) sum += w[r][j] * vec::scalar(reinterpret_cast<const VT*>(vbase + (j0 + j) * vs) + d);
      acc[r][d] = sum;
    }
}

// acc[r][d] += sum_j w[r][j] * V[j0 + j][d] for R rows, C vectors of d at a time: each V chunk
// is loaded once for all rows and R * C independent sums hide the FMA latency.
// ahead: with rows > 0, each value row j0 + j asks for the whole row j0 + j + rows (below
// j_end) of row_bytes, so a pass over the values streams them from memory at full speed.
struct ValuesAhead {
  int64_t rows = 0, row_bytes = 0, j_end = 0;
};

template <int R, int C, class VT>
void pv_tile(const float* const* w, const char* vbase, int64_t vstride, int64_t j0, int64_t nj, int64_t d,
             float* const* acc, ValuesAhead ahead = {}) {
  using namespace vec;
  V a[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) a[r][c] = load(acc[r] + d + c * kLanes);
  for (int64_t j = 0; j < nj; ++j) {
    if (ahead.rows > 0 && j0 + j + ahead.rows < ahead.j_end) {
      const char* next = vbase + (j0 + j + ahead.rows) * vstride;
      for (int64_t b = 0; b < ahead.row_bytes; b += 64) prefetch(next + b);
    }
    const VT* vrow = reinterpret_cast<const VT*>(vbase + (j0 + j) * vstride) + d;
    V v[C];
    for (int c = 0; c < C; ++c) v[c] = entries(vrow + c * kLanes);
    for (int r = 0; r < R; ++r) {
      V x = set1(w[r][j]);
      for (int c = 0; c < C; ++c) a[r][c] = fma(x, v[c], a[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) store(acc[r] + d + c * kLanes, a[r][c]);
}

// Value rows are asked for this many rows ahead of the few-row sums (decode), which read each
// value once from memory.
constexpr int64_t kAheadValues = 16;

// The weighted values of R rows (few: a decode step), C vectors of d per pass over the keys.
// With 32 vector registers a pass covers up to 8 vectors for up to 2 rows and 4 for more, so a
// head of 128 (or 256) values is one pass (or two) over rows read in order, each row asked for
// kAheadValues rows ahead up to j_end. The sums are the same whatever the passes.
template <int R, class VT>
void pv_rows(const float* const* w, const char* vbase, int64_t vstride, int64_t j0, int64_t nj, int64_t Dv,
             float* const* acc, int64_t j_end) {
  using vec::kLanes;
  int64_t d = 0;
  if constexpr (kLanes >= 16) {
    constexpr int C = R <= 2 ? 8 : 4;
    ValuesAhead ahead{kAheadValues, Dv * int64_t(sizeof(VT)), j_end};
    if (Dv <= C * kLanes && Dv % kLanes == 0) {
      switch (Dv / kLanes) {
        case 1: pv_tile<R, 1, VT>(w, vbase, vstride, j0, nj, 0, acc, ahead); return;
        case 2: pv_tile<R, 2, VT>(w, vbase, vstride, j0, nj, 0, acc, ahead); return;
        case 3: pv_tile<R, 3, VT>(w, vbase, vstride, j0, nj, 0, acc, ahead); return;
        case 4: pv_tile<R, 4, VT>(w, vbase, vstride, j0, nj, 0, acc, ahead); return;
        default: break;
      }
      if constexpr (C == 8) {
        switch (Dv / kLanes) {
          case 5: pv_tile<R, 5, VT>(w, vbase, vstride, j0, nj, 0, acc, ahead); return;
          case 6: pv_tile<R, 6, VT>(w, vbase, vstride, j0, nj, 0, acc, ahead); return;
          case 7: pv_tile<R, 7, VT>(w, vbase, vstride, j0, nj, 0, acc, ahead); return;
          default: pv_tile<R, 8, VT>(w, vbase, vstride, j0, nj, 0, acc, ahead); return;
        }
      }
    }
    // The first pass asks for the rows ahead; the later ones find the block in the cache.
    for (; d + C * kLanes <= Dv; d += C * kLanes) {
      pv_tile<R, C, VT>(w, vbase, vstride, j0, nj, d, acc, d == 0 ? ahead : ValuesAhead{});
    }
  } else {
    (void)j_end;
    constexpr int C = R <= 2 ? 4 : 2;
    for (; d + C * kLanes <= Dv; d += C * kLanes) pv_tile<R, C, VT>(w, vbase, vstride, j0, nj, d, acc);
  }
  for (; d + kLanes <= Dv; d += kLanes) pv_tile<R, 1, VT>(w, vbase, vstride, j0, nj, d, acc);
  for (; d < Dv; ++d)
    for (int64_t j = 0; j < nj; ++j) {
      float v = vec::scalar(reinterpret_cast<const VT*>(vbase + (j0 + j) * vstride) + d);
      for (int r = 0; r < R; ++r) acc[r][d] += w[r][j] * v;
    }
}

template <class VT>
void pv_any(int64_t rows, const float* const* w, const char* vb, int64_t vs, int64_t j0, int64_t nj, int64_t Dv,
            float* const* acc, int64_t j_end) {
  int64_t r = 0;
  for (; r + 4 <= rows; r += 4) pv_rows<4, VT>(w + r, vb, vs, j0, nj, Dv, acc + r, j_end);
  switch (rows - r) {
    case 1: pv_rows<1, VT>(w + r, vb, vs, j0, nj, Dv, acc + r, j_end); break;
    case 2: pv_rows<2, VT>(w + r, vb, vs, j0, nj, Dv, acc + r, j_end); break;
    case 3: pv_rows<3, VT>(w + r, vb, vs, j0, nj, Dv, acc + r, j_end); break;
    default: break;
  }
}

#if TCR_ATTENTION_8_LANES
// Few-row scores for 8-lane vectors: decode reads each key once from memory, so this keeps
// the loads ahead of the arithmetic and spends as few operations per entry as the sums allow
// (the sums themselves are those of vec::multi_dot).
namespace few {

using vec::V;

// out[i] = vec::hsum(a[i]) for eight vectors, with hsum's additions: lanes l and l + 4 first,
// then neighbouring pairs, then the two halves.
inline void hsum8(const V* a, float* out) {
  V u[4];
  for (int k = 0; k < 4; ++k)
    u[k] = _mm256_add_ps(_mm256_permute2f128_ps(a[k], a[k + 4], 0x20), _mm256_permute2f128_ps(a[k], a[k + 4], 0x31));
  _mm256_storeu_ps(out, _mm256_hadd_ps(_mm256_hadd_ps(u[0], u[1]), _mm256_hadd_ps(u[2], u[3])));
}

// Keys are asked for this many rows ahead of the scores, and the values of a block while its
// scores are formed, so both streams are in flight while the arithmetic runs (the hardware
// prefetcher alone leaves a thread well below its share of the memory bandwidth).
constexpr int64_t kAheadKeys = 32;

inline void prefetch_row(const char* row, int64_t bytes) {
  for (int64_t b = 0; b < bytes; b += 64) _mm_prefetch(row + b, _MM_HINT_T0);
}

// out[r][j] = q[r] . key j0 + j for R rows (R * KB == 8), KB keys per pass so each key chunk is
// converted once for all rows; lane l of a sum takes d = l, l + 8, ... in order and the lanes
// are added as vec::hsum adds them. A last pass of fewer keys repeats the first of them.
// The values of the same keys are asked for too, and the keys kAheadKeys further on.
template <int R, int KB, class KT, class VT>
void scores(const float* const* q, const char* kbase, int64_t ks, const char* vbase, int64_t vs, int64_t j0,
            int64_t nj, int64_t j_end, int64_t D, int64_t Dv, float* const* out) {
  static_assert(R * KB == 8);
  const int64_t kbytes = D * int64_t(sizeof(KT)), vbytes = Dv * int64_t(sizeof(VT));
  for (int64_t j = 0; j < nj; j += KB) {
    const int valid = nj - j < KB ? int(nj - j) : KB;
    const KT* k[KB];
    for (int i = 0; i < KB; ++i) {
      const int64_t row = j0 + j + (i < valid ? i : 0);
      k[i] = reinterpret_cast<const KT*>(kbase + row * ks);
      if (i < valid) {
        if (row + kAheadKeys < j_end) prefetch_row(kbase + (row + kAheadKeys) * ks, kbytes);
        prefetch_row(vbase + row * vs, vbytes);
      }
    }
    V acc[8];
    for (int i = 0; i < 8; ++i) acc[i] = vec::zero();
    for (int64_t d = 0; d < D; d += 8) {
      V x[R];
      for (int r = 0; r < R; ++r) x[r] = _mm256_loadu_ps(q[r] + d);
      for (int i = 0; i < KB; ++i) {
        const V kv = entries(k[i] + d);
        for (int r = 0; r < R; ++r) acc[r * KB + i] = _mm256_fmadd_ps(x[r], kv, acc[r * KB + i]);
      }
    }
    float sums[8];
    hsum8(acc, sums);
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < valid; ++i) out[r][j + i] = sums[r * KB + i];
  }
}

// Whether the few-row kernels take rows of width D.
inline bool fits(int64_t rows, int64_t D) { return rows >= 1 && rows <= 4 && D % 8 == 0; }

template <class KT, class VT>
void block(int64_t rows, const float* const* q, const char* kbase, int64_t ks, const char* vbase, int64_t vs,
           int64_t j0, int64_t nj, int64_t j_end, int64_t D, int64_t Dv, float* const* out) {
  switch (rows) {
    case 1: scores<1, 8, KT, VT>(q, kbase, ks, vbase, vs, j0, nj, j_end, D, Dv, out); break;
    case 2: scores<2, 4, KT, VT>(q, kbase, ks, vbase, vs, j0, nj, j_end, D, Dv, out); break;
    case 3: {
      // Three query heads per key head (a group of nine over three, as small Llama shapes
      // have): the four-row pass with its last row repeated, its sums left in a spare row.
      // Each row's sums are formed alone, so the three kept ones have the bits they have anywhere.
      float spare[kKeyBlock];
      const float* q4[4] = {q[0], q[1], q[2], q[2]};
      float* out4[4] = {out[0], out[1], out[2], spare};
      scores<4, 2, KT, VT>(q4, kbase, ks, vbase, vs, j0, nj, j_end, D, Dv, out4);
      break;
    }
    default: scores<4, 2, KT, VT>(q, kbase, ks, vbase, vs, j0, nj, j_end, D, Dv, out); break;
  }
}

}  // namespace few
#endif

// The largest score of a block, as max_f32 finds it (entries that are not numbers are passed
// over), eight lanes at a time. Which of +0 and -0 it returns when both are largest may differ,
// and no result depends on it: the largest score is only subtracted and compared.
inline float block_max(const float* x, int64_t n) {
#if TCR_ATTENTION_8_LANES
  __m256 m = _mm256_set1_ps(-INFINITY);
  int64_t i = 0;
  // max_ps keeps its second operand when the first is not a number.
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(_mm256_loadu_ps(x + i), m);
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  float r = _mm_cvtss_f32(h);
  for (; i < n; ++i) r = x[i] > r ? x[i] : r;
  return r;
#else
  return max_f32(x, n);
#endif
}

// Up to this many rows (decode) read each key and value once straight from the cache; more
// rows pay for f32 copies of the key and value blocks once and then run at arithmetic speed.
constexpr int64_t kFewRows = 4;

// The key and value blocks of every KV head in the f32 forms of key_tiles and value_tiles, made
// once per call when several tasks (query blocks) read each block: block kb of head bh at
// keys + (bh * blocks + kb) * key_block and values + (bh * blocks + kb) * value_block, its
// value tiles laid out for min(kKeyBlock, S - kb * kKeyBlock) keys.
struct KvTiles {
  const float* keys = nullptr;
  const float* values = nullptr;
  int64_t blocks = 0, key_block = 0, value_block = 0;
};

template <class KT, class VT>
void run_task(const Problem& p, int64_t b, int64_t hk, int64_t q0, int64_t q1, int64_t s0, int64_t s1,
              const TaskOut& out, const KvTiles* tiles) {
  const int64_t nq = q1 - q0, rows = p.G * nq;
  TaskScratch& ts = task_scratch();
  ts.scores.resize(size_t(rows * kKeyBlock));
  ts.mask_row.resize(size_t(kKeyBlock));
  ts.q.resize(size_t(rows * p.D));
  ts.qrow.resize(size_t(rows));
  ts.srow.resize(size_t(rows));
  ts.arow.resize(size_t(rows));
  const bool many = rows > kFewRows && p.D % vec::kLanes == 0;
#if TCR_ATTENTION_8_LANES
  const bool few_kernels = !many && few::fits(rows, p.D);
#endif
  if (many && tiles == nullptr) {
    ts.kt.resize(size_t(p.D * kKeyBlock));
    ts.vt.resize(size_t(p.Dv * kKeyBlock));
    ts.block.resize(size_t(p.D * kKeyBlock));
  }
  if (many) {
    ts.part.resize(size_t(vec::kLanes * kTileRows * 2 * vec::kLanes));
    ts.seen.resize(size_t(rows));
  }
  float* m_run = out.m;
  float* l_run = out.l;
  float* acc = out.acc;
  if (!out.partial()) {
    ts.m.resize(size_t(rows));
    ts.l.resize(size_t(rows));
    ts.acc.resize(size_t(rows * p.Dv));
    m_run = ts.m.data();
    l_run = ts.l.data();
    acc = ts.acc.data();
  }
  std::fill(m_run, m_run + rows, -INFINITY);
  std::fill(l_run, l_run + rows, 0.0f);
  std::fill(acc, acc + rows * p.Dv, 0.0f);

  const char* kbase = p.k.bytes() + (b * p.k.strides[0] + hk * p.k.strides[1]) * int64_t(p.k.itemsize());
  const char* vbase = p.v.bytes() + (b * p.v.strides[0] + hk * p.v.strides[1]) * int64_t(p.v.itemsize());
  const int64_t ks = p.k.strides[2] * int64_t(p.k.itemsize()), vs = p.v.strides[2] * int64_t(p.v.itemsize());
  // Row r is query head hk * G + r / nq at query position q0 + r % nq.
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t g = r / nq, qi = r % nq;
    // The task's own scaled f32 copy of its query rows.
    float* qr = ts.q.data() + r * p.D;
    const Tensor& q = *p.q;
    convert(q.dtype,
            q.bytes() + (b * q.strides[0] + (hk * p.G + g) * q.strides[1] + (q0 + qi) * q.strides[2]) *
                            int64_t(q.itemsize()),
            q.strides[3], DT::F32, qr, p.D);
    vec::scale(qr, p.scale, p.D);
    ts.qrow[size_t(r)] = qr;
    ts.srow[size_t(r)] = ts.scores.data() + r * kKeyBlock;
    ts.arow[size_t(r)] = acc + r * p.Dv;
  }
  // Causal: query i (of Lq) sees keys up to i + S - Lq.
  const int64_t causal_shift = p.S - p.Lq;
  int64_t s_limit = s1;
  if (p.mode == MaskMode::Causal) s_limit = std::min(s1, q1 - 1 + causal_shift + 1);
  if (!many && vec::kLanes >= 16) {
    // The value rows the first sums read before the rows ahead take over.
    for (int64_t j = s0; j < std::min(s_limit, s0 + kAheadValues); ++j)
      for (int64_t b = 0; b < p.Dv * int64_t(sizeof(VT)); b += 64) vec::prefetch(vbase + j * vs + b);
  }
  for (int64_t j0 = s0; j0 < s_limit; j0 += kKeyBlock) {
    const int64_t nj = std::min(kKeyBlock, s_limit - j0);
    // Keys of the block each row sees: a causal row sees a prefix of them.
    for (int64_t r = 0; r < (many ? rows : 0); ++r)
      ts.seen[size_t(r)] = p.mode == MaskMode::Causal
                               ? std::clamp<int64_t>(q0 + r % nq + causal_shift + 1 - j0, 0, nj)
                               : nj;
    const float* vf = nullptr;
    int64_t block_keys = nj;
    if (many) {
      const float* kf = nullptr;
      if (tiles) {
        const int64_t at = (b * p.Hkv + hk) * tiles->blocks + j0 / kKeyBlock;
        kf = tiles->keys + at * tiles->key_block;
        vf = tiles->values + at * tiles->value_block;
        block_keys = std::min(kKeyBlock, p.S - j0);
      } else {
        key_tiles<KT>(kbase, ks, j0, nj, p.D, ts.block.data(), ts.kt.data());
        value_tiles<VT>(vbase, vs, j0, nj, p.Dv, ts.vt.data());
        kf = ts.kt.data();
        vf = ts.vt.data();
      }
      scores_many(rows, ts.qrow.data(), kf, nj, p.D, ts.seen.data(), ts.part.data(), ts.srow.data());
    }
#if TCR_ATTENTION_8_LANES
    else if (few_kernels)
      few::block<KT, VT>(rows, ts.qrow.data(), kbase, ks, vbase, vs, j0, nj, s_limit, p.D, p.Dv, ts.srow.data());
#endif
    else
      vec::multi_dot<KT>(int(rows), ts.qrow.data(), kbase, ks, j0, nj, p.D, ts.srow.data());
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t g = r / nq, qi = r % nq;
      float* sc = ts.srow[size_t(r)];
      // Scores past what a causal row sees count as -inf: the largest score and the weights are
      // formed over the visible prefix alone, with the bits the whole masked row gives.
      int64_t visible = nj;
      if (p.mode == MaskMode::Causal) {
        visible = std::clamp<int64_t>(q0 + qi + causal_shift + 1 - j0, 0, nj);
      } else if (p.mode == MaskMode::Array) {
        const Tensor& mk = *p.mask;
        int64_t off = mk.offset + b * mk.strides[0] + (hk * p.G + g) * mk.strides[1] + (q0 + qi) * mk.strides[2] +
                      j0 * mk.strides[3];
        const char* mp = static_cast<const char*>(mk.buf->data()) + off * int64_t(mk.itemsize());
        convert(mk.dtype, mp, mk.strides[3], DT::F32, ts.mask_row.data(), nj);
        if (mk.dtype == DT::Bool)
          for (int64_t j = 0; j < nj; ++j) sc[j] = ts.mask_row[size_t(j)] != 0.0f ? sc[j] : -INFINITY;
        else
          for (int64_t j = 0; j < nj; ++j) sc[j] += ts.mask_row[size_t(j)];
      }
      const float bm = block_max(sc, visible);
      const float m_new = std::max(m_run[r], bm);
      if (m_new == -INFINITY) {
        for (int64_t j = 0; j < nj; ++j) sc[j] = 0.0f;
        continue;
      }
      const float corr = fast_exp(m_run[r] - m_new);
      l_run[r] = l_run[r] * corr + vec::exp_shifted_sum(sc, nj, m_new, visible);
      m_run[r] = m_new;
      if (corr != 1.0f) vec::scale(ts.arow[size_t(r)], corr, p.Dv);
    }
    const float* const* w = ts.srow.data();
    if (many)
      pv_many<VT>(rows, w, vf, block_keys, vbase, vs, j0, nj, p.Dv, ts.seen.data(), ts.arow.data());
    else
      pv_any<VT>(rows, w, vbase, vs, j0, nj, p.Dv, ts.arow.data(), s_limit);
  }
  if (out.partial()) return;
  const Tensor& o = *out.out;
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t g = r / nq, qi = r % nq;
    const float inv = l_run[r] > 0.0f ? 1.0f / l_run[r] : 0.0f;
    float* row = ts.arow[size_t(r)];
    vec::scale(row, inv, p.Dv);
    const int64_t h = hk * p.G + g;
    convert(DT::F32, row, 1, o.dtype, o.bytes() + (((b * p.Hq + h) * p.Lq + q0 + qi) * p.Dv) * int64_t(o.itemsize()),
            p.Dv);
  }
}

template <class F>
void with_kv_storage(DT t, F&& f) {
  switch (t) {
    case DT::F32: f(float{}); return;
    case DT::BF16: f(bf16_t{}); return;
    case DT::F16: f(f16_t{}); return;
    default: fail(std::string("[scaled_dot_product_attention] unsupported key/value type ") + dt_name(t));
  }
}

// Additive mask entries at or below this hide their key: with every score under 1e29 in
// magnitude the sum is far below where exp gives 0.
constexpr float kHiddenBelow = -1.0e29f;

// Whether a mask (a view broadcast to [B, Hq, Lq, S]) hides from each query exactly the keys the
// causal mode hides, query i seeing keys up to i + S - Lq (a prompt chunk after cached keys), the
// same for every batch and head: boolean true on the keys seen and false past them, or additive 0
// on them and at most kHiddenBelow past them. Such a mask gives the causal mode's weights (a
// hidden key's weight is 0 either way), and the causal mode skips the keys no query of a tile sees.
bool mask_is_causal(const Tensor& mask, int64_t Lq, int64_t S) {
  if (S < Lq || (mask.shape[0] > 1 && mask.strides[0] != 0) || (mask.shape[1] > 1 && mask.strides[1] != 0))
    return false;
  const bool flags = mask.dtype == DT::Bool;
  // The rows are read in parallel: a long chunk's mask is as large as its scores.
  std::atomic<bool> causal{true};
  parallel_for_independent(Lq, 16, [&](int64_t first, int64_t last) {
    std::vector<float>& row = task_scratch().mask_row;
    row.resize(static_cast<size_t>(S));
    for (int64_t i = first; i < last && causal.load(std::memory_order_relaxed); ++i) {
      const char* mp = static_cast<const char*>(mask.buf->data()) +
                       (mask.offset + i * mask.strides[2]) * int64_t(mask.itemsize());
      convert(mask.dtype, mp, mask.strides[3], DT::F32, row.data(), S);
      const int64_t seen = i + S - Lq + 1;
      int64_t wrong = 0;
      if (flags) {
        for (int64_t j = 0; j < seen; ++j) wrong += row[size_t(j)] == 0.0f;
        for (int64_t j = seen; j < S; ++j) wrong += row[size_t(j)] != 0.0f;
      } else {
        for (int64_t j = 0; j < seen; ++j) wrong += row[size_t(j)] != 0.0f;
        for (int64_t j = seen; j < S; ++j) wrong += !(row[size_t(j)] <= kHiddenBelow);
      }
      if (wrong > 0) causal.store(false, std::memory_order_relaxed);
    }
  });
  return causal.load();
}

Tensor last_axis_contiguous(const Tensor& t) { return t.strides.back() == 1 || t.shape.back() <= 1 ? t : contiguous_copy(t); }

// What a one-query step reads, for the threads to read ahead before it runs: item h * splits +
// s is split s of KV head h, its split_len rows of keys and of values.
ReadPlan decode_reads(const Problem& p, int64_t splits, int64_t split_len) {
  ReadPlan plan;
  const int64_t ks = p.k.strides[2] * int64_t(p.k.itemsize()), vs = p.v.strides[2] * int64_t(p.v.itemsize());
  plan.add(p.k.bytes(), split_len * ks, splits, p.k.strides[1] * int64_t(p.k.itemsize()));
  plan.add(p.v.bytes(), split_len * vs, splits, p.v.strides[1] * int64_t(p.v.itemsize()));
  plan.item_parts = ReadPlan::parts_for(split_len * (ks + vs));
  return plan;
}

// The reads of a position-major step (item i: head i % Hkv of split i / Hkv): a split's rows of
// every head are one stretch, which its Hkv items cover in equal parts.
ReadPlan position_reads(const Problem& p, int64_t split_len) {
  ReadPlan plan;
  const int64_t ks = p.k.strides[2] * int64_t(p.k.itemsize()), vs = p.v.strides[2] * int64_t(p.v.itemsize());
  const int64_t heads = p.Hkv;
  plan.add(p.k.bytes(), split_len * ks / heads, heads, split_len * ks);
  plan.add(p.v.bytes(), split_len * vs / heads, heads, split_len * vs);
  plan.item_parts = ReadPlan::parts_for(split_len * (ks + vs) / heads);
  return plan;
}

}  // namespace

Tensor scaled_dot_product_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, MaskMode mode,
                                    const Tensor* mask) {
  const char* op = "scaled_dot_product_attention";
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    fail(std::string("[") + op + "] queries, keys and values must be 4 dimensional [batch, heads, length, dim].");
  Problem p;
  p.B = q.shape[0];
  p.Hq = q.shape[1];
  p.Lq = q.shape[2];
  p.D = q.shape[3];
  p.Hkv = k.shape[1];
  p.S = k.shape[2];
  p.Dv = v.shape[3];
  if (k.shape[0] != p.B || v.shape[0] != p.B || v.shape[1] != p.Hkv || v.shape[2] != p.S || k.shape[3] != p.D)
    fail(std::string("[") + op + "] Shapes of queries " + shape_text(q.shape) + ", keys " + shape_text(k.shape) +
         " and values " + shape_text(v.shape) + " do not agree.");
  if (p.Hkv == 0 || p.Hq % p.Hkv != 0)
    fail(std::string("[") + op + "] The number of query heads must be a multiple of the number of key/value heads, "
         "got " + std::to_string(p.Hq) + " and " + std::to_string(p.Hkv) + ".");
  p.G = p.Hq / p.Hkv;
  DT out_type = promote(promote(q.dtype, k.dtype), v.dtype);
  if (!dt_is_float(out_type) || out_type == DT::F64)
    fail(std::string("[") + op + "] Received unsupported type " + dt_name(out_type) + ".");
  if (mode == MaskMode::Causal && p.Lq > p.S)
    fail(std::string("[") + op + "] causal mask needs at least as many keys as queries.");
  Tensor mask_view;
  if (mode == MaskMode::Array) {
    if (!mask) fail(std::string("[") + op + "] mask mode \"array\" needs a mask array.");
    mask_view = broadcast_view(*mask, {p.B, p.Hq, p.Lq, p.S}, op);
    p.mask = &mask_view;
    if (p.Lq > 1 && mask_is_causal(mask_view, p.Lq, p.S)) {
      mode = MaskMode::Causal;
      p.mask = nullptr;
    }
  } else {
    p.mask = nullptr;
  }
  p.mode = mode;
  Tensor out = new_tensor(out_type, {p.B, p.Hq, p.Lq, p.Dv});
  if (out.size() == 0) return out;
  p.k = last_axis_contiguous(dt_is_half_or_single(k.dtype) ? k : astype(k, out_type));
  p.v = last_axis_contiguous(dt_is_half_or_single(v.dtype) ? v : astype(v, out_type));

  p.q = &q;
  p.scale = scale;

  const int threads = current_thread_budget();
  // Prefill tasks of about 48 rows: whole row tiles for the usual group sizes. A verify pass's
  // few query positions take a task each, as many tasks as its KV heads times positions for
  // the pool instead of one per KV head, each on the few-row kernels of a decode step.
  constexpr int64_t kFewPositions = 8;
  const int64_t q_block = p.Lq <= kFewPositions ? 1 : std::max<int64_t>(1, 8 * kTileRows / p.G);
  const int64_t q_blocks = (p.Lq + q_block - 1) / q_block;
  const int64_t base_tasks = p.B * p.Hkv * q_blocks;
  // Split long key ranges when there are too few tasks to feed the pool (decode).
  int64_t splits = 1;
  if (base_tasks < 2 * threads && p.S >= 2 * kKeyBlock * 4) {
    splits = std::min<int64_t>((2 * threads + base_tasks - 1) / base_tasks, p.S / (kKeyBlock * 4));
    splits = std::max<int64_t>(1, splits);
  }
  // A one-query step over keys and values laid out position by position (the heads side by side
  // in each position's row, as a decoded store's view has them) reads memory in order when each
  // thread takes every head of a short run of positions, the run's rows staying in the cache from
  // the first head to the last, rather than one head's rows with the other heads' rows between
  // them.
  const bool by_position = p.Lq == 1 && p.B == 1 && p.Hkv > 1 && p.k.strides[1] < p.k.strides[2] &&
                           p.v.strides[1] < p.v.strides[2] && p.S >= 2 * kPositionRun;
  if (by_position) splits = std::max<int64_t>(splits, p.S / kPositionRun);
  const int64_t split_len = ((p.S + splits - 1) / splits + kKeyBlock - 1) / kKeyBlock * kKeyBlock;
  const int64_t rows_per_task = p.G * q_block;
  // Partials of split tasks: per task rows of (max, sum) and rows x Dv of weighted values.
  Scratch partials(splits > 1 ? base_tasks * splits * rows_per_task * (2 + p.Dv) : 0);
  // Splits of each task finished so far: the thread that finishes the last one merges them.
  std::vector<std::atomic<int32_t>> finished(splits > 1 ? size_t(base_tasks) : 0);
  // Merges the splits of a task in order and writes its output rows.
  auto merge = [&](int64_t task) {
    const int64_t qb = task % q_blocks, bh = task / q_blocks;
    const int64_t b = bh / p.Hkv, hk = bh % p.Hkv;
    const int64_t q0 = qb * q_block, q1 = std::min(p.Lq, q0 + q_block), nq = q1 - q0;
    auto part = [&](int64_t s) { return partials.data() + (task * splits + s) * rows_per_task * (2 + p.Dv); };
    std::vector<float>& row = task_scratch().merged;
    row.resize(size_t(p.Dv));
    for (int64_t r = 0; r < p.G * nq; ++r) {
      float m = -INFINITY;
      for (int64_t s = 0; s < splits; ++s) m = std::max(m, part(s)[r]);
      std::fill(row.begin(), row.end(), 0.0f);
      float l = 0.0f;
      if (m != -INFINITY) {
        for (int64_t s = 0; s < splits; ++s) {
          const float* pt = part(s);
          if (pt[r] == -INFINITY) continue;
          const float c = fast_exp(pt[r] - m);
          l += pt[rows_per_task + r] * c;
          vec::axpy(row.data(), c, pt + 2 * rows_per_task + r * p.Dv, p.Dv);
        }
      }
      const float inv = l > 0.0f ? 1.0f / l : 0.0f;
      for (auto& x : row) x *= inv;
      const int64_t g = r / nq, qi = q0 + r % nq;
      const int64_t h = hk * p.G + g;
      convert(DT::F32, row.data(), 1, out_type,
              out.bytes() + (((b * p.Hq + h) * p.Lq + qi) * p.Dv) * int64_t(out.itemsize()), p.Dv);
    }
  };
  with_kv_storage(p.k.dtype, [&](auto kt) {
    with_kv_storage(p.v.dtype, [&](auto vt) {
      using KT = decltype(kt);
      using VT = decltype(vt);
      const int64_t heads = p.B * p.Hkv, tasks = base_tasks * splits;
      // Every query block's task reads the same key and value blocks: with several of them the
      // blocks are turned into their f32 tile forms once for all, while those fit a share of the
      // last-level cache (past that, reading the f32 copies back from memory costs more than each
      // task turning the 16-bit rows it reads anyway).
      KvTiles tiles;
      std::optional<Scratch> tile_store;
      const int64_t blocks = (p.S + kKeyBlock - 1) / kKeyBlock;
      const int64_t key_block = p.D * kKeyBlock, value_block = p.Dv / kColumnTile * kColumnTile * kKeyBlock;
      const bool share_tiles = q_blocks > 1 && rows_per_task > kFewRows && p.D % vec::kLanes == 0 &&
                               heads * blocks * (key_block + value_block) * int64_t(sizeof(float)) <= kSharedTileBytes;
      if (share_tiles) {
        tile_store.emplace(heads * blocks * (key_block + value_block));
        tiles = KvTiles{tile_store->data(), tile_store->data() + heads * blocks * key_block, blocks, key_block,
                        value_block};
        const int64_t ks = p.k.strides[2] * int64_t(p.k.itemsize()), vs = p.v.strides[2] * int64_t(p.v.itemsize());
        parallel_for_independent(heads * blocks, 1, [&](int64_t first, int64_t last) {
          std::vector<float>& rowbuf = task_scratch().block;
          rowbuf.resize(size_t(key_block));
          for (int64_t item = first; item < last; ++item) {
            const int64_t bh = item / blocks, j0 = item % blocks * kKeyBlock, nj = std::min(kKeyBlock, p.S - j0);
            const int64_t b = bh / p.Hkv, hk = bh % p.Hkv;
            const char* kbase = p.k.bytes() + (b * p.k.strides[0] + hk * p.k.strides[1]) * int64_t(p.k.itemsize());
            const char* vbase = p.v.bytes() + (b * p.v.strides[0] + hk * p.v.strides[1]) * int64_t(p.v.itemsize());
            key_tiles<KT>(kbase, ks, j0, nj, p.D, rowbuf.data(), tile_store->data() + item * key_block);
            value_tiles<VT>(vbase, vs, j0, nj, p.Dv, tile_store->data() + heads * blocks * key_block + item * value_block);
          }
        });
      }
      auto run_one = [&](int64_t i) {
        const int64_t split = i / base_tasks, rank = i % base_tasks / heads, bh = i % heads;
        const int64_t qb = p.mode == MaskMode::Causal ? q_blocks - 1 - rank : rank;
        const int64_t task = bh * q_blocks + qb, t = task * splits + split;
        const int64_t b = bh / p.Hkv, hk = bh % p.Hkv;
        const int64_t q0 = qb * q_block, q1 = std::min(p.Lq, q0 + q_block);
        const int64_t s0 = std::min(p.S, split * split_len), s1 = std::min(p.S, s0 + split_len);
        TaskOut to;
        if (splits > 1) {
          float* base = partials.data() + t * rows_per_task * (2 + p.Dv);
          to = TaskOut{base, base + rows_per_task, base + 2 * rows_per_task, nullptr};
        } else {
          to.out = &out;
        }
        run_task<KT, VT>(p, b, hk, q0, q1, s0, s1, to, share_tiles ? &tiles : nullptr);
        if (splits > 1 && finished[size_t(task)].fetch_add(1, std::memory_order_acq_rel) + 1 == splits) merge(task);
      };
      if (by_position) {
        // Item i is head i % heads of split i / heads: a thread's share is a run of positions of
        // every head, one stretch of memory.
        const ReadPlan reads = position_reads(p, split_len);
        parallel_for_independent(tasks, 1, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) run_one(i);
        }, &reads);
        return;
      }
      if (p.Lq == 1 && p.B == 1) {
        // Decode: thread t runs the splits of KV head t in order (the keys and values it read
        // ahead while the step's q/k/v product ran), and threads done early take over the rest.
        // Item i is split i % splits of head i / splits.
        const ReadPlan reads = decode_reads(p, splits, split_len);
        parallel_for_independent(tasks, 1, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) run_one(i % splits * base_tasks + i / splits);
        }, &reads);
        return;
      }
      // Each thread takes the next task until none are left, longest first so the short ones
      // fill the gaps at the end: a split before the last covers more keys than the last one,
      // and a causal block of later query rows sees more keys than an earlier one.
      std::atomic<int64_t> next{0};
      parallel_for(std::min<int64_t>(threads, tasks), 1, [&](int64_t, int64_t) {
        for (int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < tasks;
             i = next.fetch_add(1, std::memory_order_relaxed))
          run_one(i);
      });
    });
  });
  return out;
}

}  // namespace tessel::tcr::detail
