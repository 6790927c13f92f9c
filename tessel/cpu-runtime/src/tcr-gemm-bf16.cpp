#include "tcr-gemm-bf16.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "tcr-tensor.h"
#include "tcr-thread-pool.h"
#include "tessel/core/kernel_switches.h"

#if defined(__AVX512BF16__) && defined(__AVX512F__)
#include <immintrin.h>
#define TCR_BF16_DOT 1
#endif

namespace tessel::tcr::detail {

#ifdef TCR_BF16_DOT

namespace {

constexpr int64_t kTileRows = 8;   // rows of A in a micro-tile
constexpr int64_t kTileCols = 32;  // weight rows (columns of C) in a micro-tile: two vectors
// A task packs its weight rows at full depth; they stay in L2 beside a chunk of A's rows.
constexpr int64_t kPanelBytes = int64_t(256) << 10;
constexpr int64_t kChunkBytes = int64_t(256) << 10;
constexpr int64_t kMaxPanelCols = 256;
// Tasks per thread when the columns allow: a thread slowed by another process holds up less.
constexpr int64_t kTasksPerThread = 4;

// Two adjacent depths of a row as one 32-bit lane (the earlier depth low); past the row's end
// the depth reads as zero.
inline uint32_t pair_at(const uint16_t* row, int64_t K, int64_t p) {
  const uint32_t lo = row[2 * p];
  const uint32_t hi = 2 * p + 1 < K ? row[2 * p + 1] : 0;
  return lo | hi << 16;
}

// A's rows by blocks of kTileRows (rows past M are zeros): block b's pair p of row r at
// (b * pairs + p) * kTileRows + r.
std::vector<uint32_t> pack_rows(int64_t M, int64_t K, const uint16_t* A, int64_t lda) {
  const int64_t pairs = (K + 1) / 2, blocks = (M + kTileRows - 1) / kTileRows;
  std::vector<uint32_t> packed(size_t(blocks * pairs * kTileRows), 0);
  parallel_for(blocks, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b)
      for (int64_t r = 0; r < kTileRows && b * kTileRows + r < M; ++r) {
        const uint16_t* row = A + (b * kTileRows + r) * lda;
        uint32_t* out = packed.data() + b * pairs * kTileRows + r;
        for (int64_t p = 0; p < pairs; ++p) out[p * kTileRows] = pair_at(row, K, p);
      }
  });
  return packed;
}

// Weight rows [n0, n0 + panels * kTileCols) as micro-panels: panel j's pair p of its row i at
// (j * pairs + p) * kTileCols + i; rows past N are zeros.
void pack_weight(const uint16_t* W, int64_t ldw, int64_t N, int64_t K, int64_t n0, int64_t panels,
                 std::vector<uint32_t>& out) {
  const int64_t pairs = (K + 1) / 2;
  out.assign(size_t(panels * pairs * kTileCols), 0);
  for (int64_t j = 0; j < panels; ++j)
    for (int64_t i = 0; i < kTileCols; ++i) {
      const int64_t n = n0 + j * kTileCols + i;
      if (n >= N) break;
      const uint16_t* row = W + n * ldw;
      uint32_t* dst = out.data() + j * pairs * kTileCols + i;
      for (int64_t p = 0; p < pairs; ++p) dst[p * kTileCols] = pair_at(row, K, p);
    }
}

// One micro-tile over the whole depth: a block of A's rows against one micro-panel, into
// out [kTileRows][kTileCols].
void tile(const uint32_t* a, const uint32_t* w, int64_t pairs, float* out) {
  __m512 c[kTileRows][2];
  for (auto& row : c) row[0] = row[1] = _mm512_setzero_ps();
  for (int64_t p = 0; p < pairs; ++p, a += kTileRows, w += kTileCols) {
    const __m512bh w0 = (__m512bh)_mm512_loadu_si512(w);
    const __m512bh w1 = (__m512bh)_mm512_loadu_si512(w + 16);
    for (int64_t r = 0; r < kTileRows; ++r) {
      const __m512bh x = (__m512bh)_mm512_set1_epi32(int32_t(a[r]));
      c[r][0] = _mm512_dpbf16_ps(c[r][0], x, w0);
      c[r][1] = _mm512_dpbf16_ps(c[r][1], x, w1);
    }
  }
  for (int64_t r = 0; r < kTileRows; ++r) {
    _mm512_storeu_ps(out + r * kTileCols, c[r][0]);
    _mm512_storeu_ps(out + r * kTileCols + 16, c[r][1]);
  }
}

}  // namespace

bool gemm_bf16_built() { return true; }

void gemm_bf16(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda, const uint16_t* W, int64_t ldw,
               DT c_type, void* C, int64_t ldc) {
  if (M <= 0 || N <= 0) return;
  const int64_t pairs = (K + 1) / 2, row_blocks = (M + kTileRows - 1) / kTileRows;
  const std::vector<uint32_t> rows = pack_rows(M, K, A, lda);
  const int64_t threads = current_thread_budget();
  const int64_t pair_bytes = pairs * 4;
  const int64_t by_cache =
      std::clamp<int64_t>(kPanelBytes / std::max<int64_t>(1, pair_bytes) / kTileCols * kTileCols, kTileCols, kMaxPanelCols);
  const int64_t by_threads = (N + kTasksPerThread * threads - 1) / (kTasksPerThread * threads);
  const int64_t panel_cols =
      std::min(by_cache, std::max(kTileCols, (by_threads + kTileCols - 1) / kTileCols * kTileCols));
  const int64_t tasks = (N + panel_cols - 1) / panel_cols;
  // Row blocks that run against the task's micro-panels before the next ones.
  const int64_t chunk = std::max<int64_t>(1, kChunkBytes / (kTileRows * std::max<int64_t>(1, pair_bytes)));
  const int64_t c_size = int64_t(dt_size(c_type));
  std::atomic<int64_t> next{0};
  parallel_for(std::min(threads, tasks), 1, [&](int64_t, int64_t) {
    thread_local std::vector<uint32_t> panel;
    alignas(64) float out[kTileRows * kTileCols];
    for (int64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
      const int64_t n0 = t * panel_cols, cols = std::min(panel_cols, N - n0);
      const int64_t panels = (cols + kTileCols - 1) / kTileCols;
      pack_weight(W, ldw, N, K, n0, panels, panel);
      for (int64_t cb = 0; cb < row_blocks; cb += chunk)
        for (int64_t j = 0; j < panels; ++j) {
          const int64_t n = n0 + j * kTileCols, live_cols = std::min(kTileCols, N - n);
          for (int64_t rb = cb; rb < std::min(row_blocks, cb + chunk); ++rb) {
            tile(rows.data() + rb * pairs * kTileRows, panel.data() + j * pairs * kTileCols, pairs, out);
            for (int64_t r = 0; r < kTileRows && rb * kTileRows + r < M; ++r)
              convert(DT::F32, out + r * kTileCols, 1, c_type,
                      static_cast<char*>(C) + ((rb * kTileRows + r) * ldc + n) * c_size, live_cols);
          }
        }
    }
  });
}

bool bf16_prefill_enabled() { return kernel_switches::current().bf16_prefill.value_or(true); }

#else

bool gemm_bf16_built() { return false; }

void gemm_bf16(int64_t, int64_t, int64_t, const uint16_t*, int64_t, const uint16_t*, int64_t, DT, void*, int64_t) {
  fail("[matmul] the bf16 dot products need AVX-512 BF16");
}

bool bf16_prefill_enabled() { return false; }

#endif

bool set_bf16_prefill_enabled(bool enabled) {
  const bool before = bf16_prefill_enabled();
  kernel_switches::set(&kernel_switches::KernelSwitches::bf16_prefill, std::optional<bool>(enabled));
  return before;
}

}  // namespace tessel::tcr::detail
