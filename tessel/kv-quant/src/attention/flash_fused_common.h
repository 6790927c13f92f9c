#pragma once
// What the fused split-K tiles share at every vector width: each block family's decode as a
// linear map of its scaled codebook values, the queries turned once through that map, and the
// walk over a tile's rows in store order.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "flash_decode_p1.h"
#include "simd_width.h"
#include "tessel/kv-quant/flash_decode.h"

namespace tessel::kv_quant::flash_kernels::fused {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// How far ahead a walk over one KV head's strided rows fetches.
constexpr int32_t kRowsAhead = 4;

// out[o] of a block = Σ_c a(o, c) · y_c over the block's scaled codebook values y_c (before the
// token's norm). Lanes run over blocks: component c of block g sits at c · pg + g.
struct LaneMap {
  int32_t comps = 0, outs = 0, groups = 0, pg = 0;
  std::vector<float> a;  // [outs][comps][pg]; zero for blocks and outputs past the row

  float* lane(int32_t o, int32_t c) { return a.data() + (int64_t{o} * comps + c) * pg; }
  const float* lane(int32_t o, int32_t c) const { return a.data() + (int64_t{o} * comps + c) * pg; }
};

inline namespace TESSEL_KV_WIDTH {

// The iso decoder's product with the fixed quaternion's conjugate.
LaneMap iso_map(int32_t head_dim);

// R̃ m R keeps grades apart, so the vector outputs come from the vector codes m[1..3] alone: a
// 3 × 3 map per block, read off the decoder's own sandwich.
LaneMap rotor_map(const flash_rows::RotorLanes& lanes, int32_t head_dim);

// Per query row (qp_row floats each) the query turned into the key blocks' coordinates
// (q'_c = Σ_o a(o, c) · q_o), times the scale; planar rows split into their pairs' first and
// second values, sixteen each per group of 32.
std::vector<float> turned_queries(const P1Inputs& in, const LaneMap& kmap, int32_t qp_row);

}  // namespace TESSEL_KV_WIDTH

// One tile of one sequence, walked in store order (token by token, each token's KV heads side by
// side), so the packed rows stream through memory once. Per-head arrays are indexed by the query
// head within the sequence (kv · heads_per_kv + r).
struct Walk {
  int64_t first;         // the tile's first store row (its first token, KV head 0)
  int32_t n, kv_h, hpk;  // tokens, KV heads, query heads per KV head
  int32_t r0;            // the run of query heads (r0 .. r0 + R - 1 of each KV head)
  int32_t head(int32_t kv, int r) const { return kv * hpk + r0 + r; }
};

// One tile of a sequence: its tokens [t0, t1) (n of them), the head size, the sequence's query
// heads and the first of them.
struct TileSpan {
  int64_t t0, t1;
  int32_t n, hd;
  int64_t nq, bh0;
};
inline TileSpan tile_span(const P1Dims& d, int64_t batch, int64_t tile_index) {
  const int64_t t0 = tile_index * kFlashTileSize, t1 = std::min(t0 + kFlashTileSize, d.kv_seq);
  return {t0, t1, static_cast<int32_t>(t1 - t0), static_cast<int32_t>(d.head_dim), d.n_q_heads,
          batch * d.n_q_heads};
}

// The buffers every form of the tile keeps per thread, grown to hold nq heads' scores and softmax
// steps and acc_row floats of value sums a head.
template <class Scratch>
void fit_tile_scratch(Scratch& s, int64_t nq, int32_t acc_row) {
  const size_t rows = size_t(kFlashTileSize) * nq;
  for (auto* buf : {&s.scores, &s.corr, &s.es, &s.lead, &s.gap})
    if (buf->size() < rows) buf->resize(rows);
  if (s.acc.size() < size_t(acc_row) * nq) s.acc.resize(size_t(acc_row) * nq);
  if (s.turned.size() < size_t(acc_row)) s.turned.resize(acc_row);
}

// The dense value rows the tile reads next, fetched while its keys are scored: the value pass then
// finds them in cache instead of waiting on memory row by row.
// Packed value rows sit at the keys' store positions and are fetched the same way.
struct Ahead {
  const char* base = nullptr;  // dense: KV head 0's first row
  int64_t row_bytes = 0, head_bytes = 0;
  const PackedStore* packed = nullptr;
  int32_t groups = 0;
  // Every cache line the span touches, the last one included where the span starts mid-line.
  static void fetch(const char* at, int64_t bytes) {
    const auto start = reinterpret_cast<uintptr_t>(at) & ~uintptr_t{63};
    const auto end = reinterpret_cast<uintptr_t>(at) + static_cast<uintptr_t>(bytes);
    for (uintptr_t line = start; line < end; line += 64) __builtin_prefetch(reinterpret_cast<const char*>(line), 0, 3);
  }
  // A span whose size is known when compiled, without a loop. Rows start on a line as the stores
  // are allocated; one that does not has its last line left to the hardware.
  template <int64_t Bytes>
  static void fetch_fixed(const void* at) {
    for (int64_t off = 0; off < Bytes; off += 64) __builtin_prefetch(static_cast<const char*>(at) + off, 0, 3);
  }
  // As `at`, packed rows being G blocks.
  template <int32_t G>
  void at_fixed(int32_t kv, int32_t i, int64_t tok) const {
    if (base != nullptr) fetch(base + kv * head_bytes + i * row_bytes, row_bytes);
    if (packed != nullptr) {
      fetch_fixed<int64_t{G} * 4>(packed->codes + tok * G);
      fetch_fixed<int64_t{G} * 4>(packed->scales + tok * G);
    }
  }
  // As `at` for dense rows of Bytes bytes, without a loop.
  template <int64_t Bytes>
  void dense_fixed(int32_t kv, int32_t i) const {
    fetch_fixed<Bytes>(base + kv * head_bytes + i * row_bytes);
  }
  void at(int32_t kv, int32_t i, int64_t tok) const {
    if (base != nullptr) fetch(base + kv * head_bytes + i * row_bytes, row_bytes);
    if (packed != nullptr) {
      fetch(reinterpret_cast<const char*>(packed->codes + tok * groups), groups * 4);
      fetch(reinterpret_cast<const char*>(packed->scales + tok * groups), groups * 4);
    }
  }
};

}  // namespace tessel::kv_quant::flash_kernels::fused
