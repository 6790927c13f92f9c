// Few-row products whose batch entries share B matrices, in one job over the whole batch. A
// decode step's probabilities times a KV head's values (f32 rows against bf16 rows) used to run
// one query head at a time: the head's values were read once per query head that uses them, and
// each query head's product woke the pool on its own.

#include "tcr-shared-b-product.h"

#include <algorithm>
#include <map>
#include <vector>

#include "tcr-kernels.h"
#include "tcr-thread-pool.h"
#include "tcr-vec.h"

namespace tessel::tcr::detail {
namespace {

// Rows of A (over all the entries that share one B) the kernel takes at most.
constexpr int64_t kMaxRows = 16;
// Depths per band: the unit of the split and of the summation order.
constexpr int64_t kBand = 512;
// Below this depth the per-entry products are as good.
constexpr int64_t kMinDepth = 1024;
// Widest rows of B (elements): one band's partial sums of all the rows stay in the L1/L2 cache.
constexpr int64_t kMaxWidth = 512;
// Vectors of B's row held per pass: with four rows of A, 16 accumulators.
constexpr int kTile = 4;

// One B and the rows of A (f32, contiguous, K apart) and of the output that use it.
struct Group {
  const char* b;
  std::vector<const float*> a;
  std::vector<int64_t> out_rows;
};

// Depths per pass of the tiles over a band: their rows of B (at most kMaxWidth * 2 bytes each
// in bf16) stay in the L1 cache from the first tile to the last, and the next pass's rows are
// asked for ahead, so B streams from memory row after row instead of one tile's column of cache
// lines at a time.
constexpr int64_t kPass = 16;

// acc[r][n0..n0+T*kLanes) = sum over depths k in [k0, k1) of a[r][k] * B[k][n0..], added to
// what acc holds unless `first` (each sum runs in depth order either way), for R rows; the
// counts are compile-time so the sums stay in registers.
template <int R, int T, class W>
void band_tile(const float* const* a, const char* b, int64_t b_row_bytes, int64_t k0, int64_t k1, int64_t n0,
               bool first, float* const* acc) {
  vec::V sums[R][T];
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < T; ++t) sums[r][t] = first ? vec::zero() : vec::load(acc[r] + n0 + t * vec::kLanes);
  for (int64_t k = k0; k < k1; ++k) {
    const W* row = reinterpret_cast<const W*>(b + k * b_row_bytes) + n0;
    vec::V w[T];
    for (int t = 0; t < T; ++t) w[t] = vec::load(row + t * vec::kLanes);
    for (int r = 0; r < R; ++r) {
      const vec::V x = vec::set1(a[r][k]);
      for (int t = 0; t < T; ++t) sums[r][t] = vec::fma(x, w[t], sums[r][t]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < T; ++t) vec::store(acc[r] + n0 + t * vec::kLanes, sums[r][t]);
}

template <int R, class W>
void band_tiles(const float* const* a, const char* b, int64_t b_row_bytes, int64_t k0, int64_t k1, int64_t N,
                bool first, float* const* acc) {
  const int64_t step = int64_t(kTile) * vec::kLanes;
  for (int64_t n0 = 0; n0 < N; n0 += step) {
    switch (std::min<int64_t>(kTile, (N - n0) / vec::kLanes)) {
      case 1: band_tile<R, 1, W>(a, b, b_row_bytes, k0, k1, n0, first, acc); break;
      case 2: band_tile<R, 2, W>(a, b, b_row_bytes, k0, k1, n0, first, acc); break;
      case 3: band_tile<R, 3, W>(a, b, b_row_bytes, k0, k1, n0, first, acc); break;
      default: band_tile<R, kTile, W>(a, b, b_row_bytes, k0, k1, n0, first, acc); break;
    }
  }
}

template <class W>
void band_sums(const Group& g, int64_t b_row_bytes, int64_t k0, int64_t k1, int64_t N, float* partial) {
  const int64_t rows = int64_t(g.a.size());
  const int64_t row_bytes = N * int64_t(sizeof(W));
  for (int64_t p0 = k0; p0 < k1; p0 += kPass) {
    const int64_t p1 = std::min(k1, p0 + kPass);
    for (int64_t k = p1; k < std::min(k1, p1 + kPass); ++k)
      for (int64_t line = 0; line < row_bytes; line += 64) __builtin_prefetch(g.b + k * b_row_bytes + line);
    const bool first = p0 == k0;
    for (int64_t r0 = 0; r0 < rows; r0 += 4) {
      float* acc[4];
      const int count = int(std::min<int64_t>(4, rows - r0));
      for (int r = 0; r < count; ++r) acc[r] = partial + (r0 + r) * N;
      const float* const* a = g.a.data() + r0;
      switch (count) {
        case 1: band_tiles<1, W>(a, g.b, b_row_bytes, p0, p1, N, first, acc); break;
        case 2: band_tiles<2, W>(a, g.b, b_row_bytes, p0, p1, N, first, acc); break;
        case 3: band_tiles<3, W>(a, g.b, b_row_bytes, p0, p1, N, first, acc); break;
        default: band_tiles<4, W>(a, g.b, b_row_bytes, p0, p1, N, first, acc); break;
      }
    }
  }
}

}  // namespace

bool shared_b_products(const Tensor& av, const Tensor& bv, int64_t M, int64_t K, int64_t N, Tensor& out) {
  const int nd = av.ndim() - 2;
  if (K < kMinDepth || N <= 0 || N > kMaxWidth || N % vec::kLanes != 0 || M <= 0) return false;
  if (bv.strides[nd + 1] != 1 || !dt_is_half_or_single(av.dtype) || !dt_is_half_or_single(bv.dtype)) return false;
  if (!dt_is_half_or_single(out.dtype)) return false;
  const int64_t nb = shape_size(Shape(av.shape.begin(), av.shape.begin() + nd));
  // Entries grouped by the B they read, in the order of their first entry.
  std::map<int64_t, size_t> group_of;
  std::vector<std::pair<int64_t, std::vector<int64_t>>> entries;  // (B offset, batch entries)
  for (int64_t i = 0; i < nb; ++i) {
    int64_t ob = bv.offset, rem = i;
    for (int d = nd - 1; d >= 0; --d) {
      ob += (rem % av.shape[d]) * bv.strides[d];
      rem /= av.shape[d];
    }
    auto [it, fresh] = group_of.emplace(ob, entries.size());
    if (fresh) entries.push_back({ob, {}});
    entries[it->second].second.push_back(i);
  }
  for (const auto& e : entries)
    if (int64_t(e.second.size()) * M > kMaxRows) return false;

  // A's rows as contiguous f32 (a copy unless they already are).
  const bool a_direct = av.dtype == DT::F32 && av.strides[nd + 1] == 1;
  Scratch a_copy(a_direct ? 0 : nb * M * K);
  std::vector<Group> groups;
  const size_t bes = bv.itemsize();
  for (const auto& [ob, members] : entries) {
    Group g;
    g.b = static_cast<const char*>(bv.buf->data()) + ob * int64_t(bes);
    for (int64_t i : members) {
      int64_t oa = av.offset, rem = i;
      for (int d = nd - 1; d >= 0; --d) {
        oa += (rem % av.shape[d]) * av.strides[d];
        rem /= av.shape[d];
      }
      for (int64_t m = 0; m < M; ++m) {
        const char* src = static_cast<const char*>(av.buf->data()) + (oa + m * av.strides[nd]) * int64_t(av.itemsize());
        if (a_direct) {
          g.a.push_back(reinterpret_cast<const float*>(src));
        } else {
          float* dst = a_copy.data() + (i * M + m) * K;
          convert(av.dtype, src, av.strides[nd + 1], DT::F32, dst, K);
          g.a.push_back(dst);
        }
        g.out_rows.push_back(i * M + m);
      }
    }
    groups.push_back(std::move(g));
  }

  const int64_t bands = (K + kBand - 1) / kBand;
  const int64_t b_row_bytes = bv.strides[nd] * int64_t(bes);
  // partial[group][band][row][n]; rows of a group padded to kMaxRows.
  Scratch partial_buf(int64_t(groups.size()) * bands * kMaxRows * N);
  float* partial = partial_buf.data();
  const int64_t per_band = kMaxRows * N;
  parallel_for(int64_t(groups.size()) * bands, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const Group& g = groups[size_t(t / bands)];
      const int64_t band = t % bands, k0 = band * kBand, k1 = std::min(K, k0 + kBand);
      float* p = partial + t * per_band;
      switch (bv.dtype) {
        case DT::BF16: band_sums<bf16_t>(g, b_row_bytes, k0, k1, N, p); break;
        case DT::F16: band_sums<f16_t>(g, b_row_bytes, k0, k1, N, p); break;
        default: band_sums<float>(g, b_row_bytes, k0, k1, N, p); break;
      }
    }
  });
  // Each output row: its bands summed in order, stored in the output's type.
  const int64_t rows_total = nb * M;
  const size_t oes = out.itemsize();
  parallel_for(rows_total, 1, [&](int64_t r0, int64_t r1) {
    std::vector<float> sum(size_t(N), 0.0f);
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      const Group& g = groups[gi];
      for (size_t r = 0; r < g.out_rows.size(); ++r) {
        const int64_t row = g.out_rows[r];
        if (row < r0 || row >= r1) continue;
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (int64_t band = 0; band < bands; ++band) {
          const float* p = partial + (int64_t(gi) * bands + band) * per_band + int64_t(r) * N;
          for (int64_t n = 0; n < N; ++n) sum[size_t(n)] += p[n];
        }
        convert(DT::F32, sum.data(), 1, out.dtype, out.bytes() + row * N * int64_t(oes), N);
      }
    }
  });
  return true;
}

}  // namespace tessel::tcr::detail
