// Batched decode products over shared quantized matrices in one job. The batch used to run one
// entry at a time, each waking the pool for its own pass over its matrix, so a KV head's packed
// keys were read once per query head that uses them.

#include "tcr-qmm-shared.h"

#include <algorithm>

#include "tcr-qmm-keys.h"
#include "tcr-qmv-int.h"
#include "tcr-qmv-vnni4.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {

#if defined(TCR_QMV_INT16) || defined(TCR_QMV_INT8)
namespace {

// Rows of x sharing one matrix the kernels take at once.
constexpr int kRows = 4;
// Weight rows per task.
constexpr int64_t kTaskRows = 512;
// Below this many weight rows per matrix the per-entry products are as good.
constexpr int64_t kMinRows = 1024;

// The rows of x that read one matrix: their prepared views and their outputs.
struct Readers {
  std::vector<qint::XView> views;
  std::vector<float*> ys;
};

template <int Bits>
void rows_of(const QMatrix& m, const qint::XView* xv, int rows, int64_t n0, int64_t n1, float* const* ys) {
#ifdef TCR_QMV_INT16
  qint::rows_of_codes<Bits>(m, xv, rows, n0, n1, ys, 0);
#endif
}

// job(matrix, r0, count, n0, n1) over every matrix's weight rows in pieces of kTaskRows and its
// readers in runs of up to `run` rows, all in one job on the pool.
template <class Job>
void over_pieces(size_t matrices, const std::vector<size_t>& readers, size_t run, int64_t N, const Job& job) {
  const int64_t chunks = (N + kTaskRows - 1) / kTaskRows;
  const auto body = [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const size_t mi = size_t(t / chunks);
      const int64_t n0 = t % chunks * kTaskRows, n1 = std::min(N, n0 + kTaskRows);
      for (size_t r0 = 0; r0 < readers[mi]; r0 += run) job(mi, r0, int(std::min(run, readers[mi] - r0)), n0, n1);
    }
  };
  // Each task writes only its own outputs, so the split does not change them: contiguous shares
  // with stealing keep the threads busy to the end of a long context.
  parallel_for_independent(int64_t(matrices) * chunks, 1, body);
}

template <int Bits>
void run(const std::vector<QMatrix>& mats, const std::vector<Readers>& readers, int64_t N) {
  std::vector<size_t> counts;
  for (const Readers& r : readers) counts.push_back(r.views.size());
  over_pieces(mats.size(), counts, kRows, N, [&](size_t mi, size_t r0, int rows, int64_t n0, int64_t n1) {
    rows_of<Bits>(mats[mi], readers[mi].views.data() + r0, rows, n0, n1, readers[mi].ys.data() + r0);
  });
}

#ifdef TCR_QMM_KEYS
// The products through the short-key kernel; false when the matrices do not suit it.
bool keys_products(const std::vector<QMatrix>& mats, const std::vector<int64_t>& of, const float* x, int64_t M,
                   int64_t K, float* y, int64_t N) {
  if (!qkeys::fits(mats[0])) return false;
  const int64_t nb = int64_t(of.size()), rows = nb * M;
  qint::XBuffers buffers;
  std::vector<qint::XView> views(static_cast<size_t>(rows));
  // The key kernel reads x's hi and lo parts, which it arranges itself.
  qint::prepare_layout(rows, K, 64, qint::XLayout::Pairs, buffers, views.data());
  std::vector<qkeys::PreparedRow> prepared(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    qint::prepare_groups(x + r * K, DT::F32, K, 64, r, 0, K / 64, qint::XLayout::Pairs, buffers);
    qkeys::prepare(mats[0], views[size_t(r)], prepared[size_t(r)]);
  }
  std::vector<std::vector<const qkeys::PreparedRow*>> readers(mats.size());
  std::vector<std::vector<float*>> outs(mats.size());
  for (int64_t i = 0; i < nb; ++i)
    for (int64_t m = 0; m < M; ++m) {
      readers[size_t(of[size_t(i)])].push_back(&prepared[size_t(i * M + m)]);
      outs[size_t(of[size_t(i)])].push_back(y + (i * M + m) * N);
    }
  std::vector<size_t> counts;
  for (const auto& r : readers) counts.push_back(r.size());
  // Short rows (a head's keys): a block of them at a time.
  over_pieces(mats.size(), counts, qkeys::kMaxRows, N, [&](size_t mi, size_t r0, int rows, int64_t n0, int64_t n1) {
    qkeys::keys_rows(mats[mi], readers[mi].data() + r0, rows, n0, n1, outs[mi].data() + r0);
  });
  return true;
}
#endif

}  // namespace

bool qmm_shared_matrices(const std::vector<QMatrix>& mats, const std::vector<int64_t>& of, const float* x, int64_t M,
                         int64_t K, float* y, int64_t N) {
  if (mats.empty() || N < kMinRows) return false;
  const QMatrix& first = mats[0];
  const int bits = first.fmt.bits;
  if (first.fmt.kind != QKind::Affine || (bits != 4 && bits != 8)) return false;
  std::vector<Readers> readers(mats.size());
  const int64_t nb = int64_t(of.size()), rows = nb * M;
  std::vector<int64_t> count(mats.size(), 0);
  for (int64_t i = 0; i < nb; ++i) count[size_t(of[size_t(i)])] += M;
  for (int64_t c : count)
    if (c > 3 * kRows) return false;

#ifdef TCR_QMM_KEYS
  if (keys_products(mats, of, x, M, K, y, N)) return true;
#endif
  if (!qint::supported(first, bits)) return false;
  // Each row of x prepared once, as the one-matrix product prepares it.
  qint::XBuffers buffers;
  std::vector<qint::XView> views(static_cast<size_t>(rows));
  qint::prepare_layout(rows, K, first.fmt.group, qint::layout_for(bits), buffers, views.data());
  for (int64_t r = 0; r < rows; ++r)
    qint::prepare_groups(x + r * K, DT::F32, K, first.fmt.group, r, 0, K / first.fmt.group, qint::layout_for(bits),
                         buffers);
  for (int64_t i = 0; i < nb; ++i)
    for (int64_t m = 0; m < M; ++m) {
      Readers& r = readers[size_t(of[size_t(i)])];
      r.views.push_back(views[size_t(i * M + m)]);
      r.ys.push_back(y + (i * M + m) * N);
    }
  if (bits == 4) run<4>(mats, readers, N);
  else run<8>(mats, readers, N);
  return true;
}

#else

bool qmm_shared_matrices(const std::vector<QMatrix>&, const std::vector<int64_t>&, const float*, int64_t, int64_t,
                         float*, int64_t) {
  return false;
}

#endif

}  // namespace tessel::tcr::detail
