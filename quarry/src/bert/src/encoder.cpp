/*
 * Turns token sequences into hidden states and those into one vector per sequence. For each layer,
 * forward runs attention and then a feed-forward step, each closed by a residual add and a layer
 * norm, and leaves the result in scratch buffers that the next pass overwrites. That is why
 * hidden_states and embed take the mutex before calling it and hold it until they have copied or
 * pooled the rows. The tasks of one pool step write separate rows or columns, so they need no
 * locking among themselves.
 */
#include "quarry/bert/encoder.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "fast_math.h"

namespace quarry::bert {

namespace {

struct Sequence {
  size_t offset = 0;  // first row in the packed batch
  size_t length = 0;
};

// OpenBLAS keeps its thread count for the whole process, so one call covers every encoder and also
// affects other users of the library in the process.
void limit_blas_threads() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Splits [0, total) into at most `parts` ranges whose sizes are multiples of `align` (but the last).
std::vector<std::pair<size_t, size_t>> split(size_t total, size_t parts, size_t align) {
  std::vector<std::pair<size_t, size_t>> ranges;
  // Both divisions round up: 100 rows in 4 parts aligned to 32 give a step of 25, raised to 32,
  // and the ranges 0-32, 32-64, 64-96 and 96-100. Small totals can give fewer ranges than parts.
  // The lower bound of align keeps the step above zero, and a total of 0 gives no ranges.
  size_t step = (total + parts - 1) / parts;
  step = std::max(align, (step + align - 1) / align * align);
  for (size_t begin = 0; begin < total; begin += step) ranges.emplace_back(begin, std::min(total, begin + step));
  return ranges;
}

// y[rows, out] = x[rows, in] · w[out, in]ᵀ + b, then `finish` on each finished block of y.
template <class Finish>
void linear(ParallelFor& pool, const float* x, size_t rows, size_t in, const float* w, const float* b, size_t out,
            float* y, Finish finish) {
  // Few rows (a query): split the weight's rows instead, so each worker streams a slice of it.
  bool by_rows = rows >= 32 * pool.size();
  size_t tasks = pool.size() == 1 ? 1 : 4 * pool.size();
  // With 8 workers, 256 rows or more are split by rows; a query of 10 rows with 384 outputs
  // becomes 8 column ranges of 48.
  auto ranges = by_rows ? split(rows, tasks, 32) : split(out, pool.size(), 16);
  pool.run(ranges.size(), [&](size_t task) {
    auto [begin, end] = ranges[task];
    size_t r0 = by_rows ? begin : 0, r1 = by_rows ? end : rows;
    size_t c0 = by_rows ? 0 : begin, c1 = by_rows ? out : end;
    // The weights hold one row per output, so w + c0 * in starts at output c0. A beta of zero
    // overwrites y, so values left from an earlier pass do not matter.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(r1 - r0), static_cast<int>(c1 - c0),
                static_cast<int>(in), 1.0f, x + r0 * in, static_cast<int>(in), w + c0 * in, static_cast<int>(in), 0.0f,
                y + r0 * out + c0, static_cast<int>(out));
    for (size_t r = r0; r < r1; ++r) {
      float* row = y + r * out;
      for (size_t c = c0; c < c1; ++c) row[c] += b[c];
      // In a column split this sees only part of a row, so finish must work element by element
      // within c0 to c1. Layer norm needs the whole row and therefore runs after linear has
      // returned.
      finish(r, c0, c1);
    }
  });
}

void layer_norm(float* row, size_t n, const float* gamma, const float* beta, float eps) {
  float mean = 0;
#pragma omp simd reduction(+ : mean)
  for (size_t i = 0; i < n; ++i) mean += row[i];
  mean /= static_cast<float>(n);
  float var = 0;
#pragma omp simd reduction(+ : var)
  for (size_t i = 0; i < n; ++i) var += (row[i] - mean) * (row[i] - mean);
  var /= static_cast<float>(n);
  // With eps under the root, a row of equal values does not divide by zero: its deviations are 0
  // and the result is beta.
  float scale = 1.0f / std::sqrt(var + eps);
  for (size_t i = 0; i < n; ++i) row[i] = (row[i] - mean) * scale * gamma[i] + beta[i];
}

void layer_norm_rows(ParallelFor& pool, float* x, size_t rows, size_t n, const float* gamma, const float* beta,
                     float eps) {
  auto ranges = split(rows, 4 * pool.size(), 16);
  pool.run(ranges.size(), [&](size_t task) {
    for (size_t r = ranges[task].first; r < ranges[task].second; ++r) layer_norm(x + r * n, n, gamma, beta, eps);
  });
}

// ctx rows of one head of one sequence: softmax(q·kᵀ/√d)·v, from the packed [rows, 3H] projections.
void attend(const float* qkv, float* ctx, const Sequence& seq, size_t head, const BertConfig& config,
            std::vector<float>& scores) {
  const size_t H = config.hidden_size, d = config.head_dim(), L = seq.length;
  const int ld = static_cast<int>(3 * H);
  // Each packed row holds all queries, then all keys, then all values, H floats each. With H 384
  // and d 32, head 2 starts at column 64 for q, 448 for k and 832 for v; the stride of 3H steps to
  // the same columns of the next token.
  const float* q = qkv + seq.offset * 3 * H + head * d;
  const float* k = q + H;
  const float* v = q + 2 * H;
  scores.resize(L * L);
  float scale = 1.0f / std::sqrt(static_cast<float>(d));
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(L), static_cast<int>(L), static_cast<int>(d),
              scale, q, ld, k, ld, 0.0f, scores.data(), static_cast<int>(L));
  for (size_t i = 0; i < L; ++i) {
    float* row = scores.data() + i * L;
    float top = row[0];
#pragma omp simd reduction(max : top)
    for (size_t j = 1; j < L; ++j) top = std::max(top, row[j]);
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (size_t j = 0; j < L; ++j) {
      // Subtracting the row's maximum leaves the softmax unchanged but keeps the exponents at 0 or
      // below, so large scores cannot overflow.
      row[j] = fast_exp(row[j] - top);
      sum += row[j];
    }
    float inv = 1.0f / sum;
    for (size_t j = 0; j < L; ++j) row[j] *= inv;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(L), static_cast<int>(d), static_cast<int>(L),
              1.0f, scores.data(), static_cast<int>(L), v, ld, 0.0f, ctx + seq.offset * H + head * d,
              static_cast<int>(H));
}

}  // namespace

void normalize_l2(std::vector<float>& vector) {
  // Squares are summed in double to limit rounding; {3, 4} sums to 25 and is scaled by 0.2 to
  // {0.6, 0.8}.
  double sum = 0;
  for (float v : vector) sum += static_cast<double>(v) * v;
  if (sum <= 0) return;
  auto inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& v : vector) v *= inv;
}

BertEncoder::BertEncoder(BertWeights weights, size_t threads)
    : weights_(std::move(weights)), pool_(std::make_unique<ParallelFor>(threads)) {
  limit_blas_threads();
}

// The caller must already hold mutex_; it is not recursive, so locking it here as well would
// deadlock.
const float* BertEncoder::forward(const std::vector<std::vector<int32_t>>& sequences) const {
  const BertConfig& c = weights_.config;
  const size_t H = c.hidden_size, I = c.intermediate_size;
  ParallelFor& pool = *pool_;

  std::vector<Sequence> seqs;
  size_t rows = 0;
  for (const auto& ids : sequences) {
    // Lengths 3, 0 and 2 give offsets 0, 3 and 3 and 5 rows. An empty sequence keeps its entry, so
    // seqs and sequences share the same index.
    size_t length = std::min(ids.size(), c.max_positions);
    seqs.push_back({rows, length});
    rows += length;
  }
  // Grown, never shrunk: fresh buffers per batch cost more in page faults than the pass itself.
  auto& x = scratch_.x;
  auto& qkv = scratch_.qkv;
  auto& ctx = scratch_.ctx;
  auto& sum = scratch_.sum;
  auto& inter = scratch_.inter;
  for (auto [buffer, width] : {std::pair{&x, H}, {&qkv, 3 * H}, {&ctx, H}, {&sum, H}, {&inter, I}})
    if (buffer->size() < rows * width) buffer->resize(rows * width);
  if (rows == 0) return x.data();

  pool.run(seqs.size(), [&](size_t s) {
    for (size_t pos = 0; pos < seqs[s].length; ++pos) {
      auto id = static_cast<size_t>(sequences[s][pos]);
      // A negative id becomes a huge value in the cast, so this one test keeps both kinds of bad
      // id inside the table by using row 0.
      if (id >= c.vocab_size) id = 0;
      float* row = x.data() + (seqs[s].offset + pos) * H;
      const float* word = weights_.word_embeddings.data() + id * H;
      const float* position = weights_.position_embeddings.data() + pos * H;
      for (size_t i = 0; i < H; ++i) row[i] = word[i] + position[i] + weights_.token_type_embedding[i];
      layer_norm(row, H, weights_.embed_norm_weight.data(), weights_.embed_norm_bias.data(), c.layer_norm_eps);
    }
  });

  auto no_finish = [](size_t, size_t, size_t) {};
  for (const BertLayerWeights& l : weights_.layers) {
    linear(pool, x.data(), rows, H, l.qkv_weight.data(), l.qkv_bias.data(), 3 * H, qkv.data(), no_finish);

    pool.run(seqs.size() * c.num_heads, [&](size_t task) {
      // Each thread reuses its own score buffer, so heads running at the same time do not share
      // one.
      thread_local std::vector<float> scores;
      // With 12 heads, task 26 is head 2 of sequence 2.
      const Sequence& seq = seqs[task / c.num_heads];
      // An empty sequence would pass cblas_sgemm a leading dimension of 0, which it does not
      // accept.
      if (seq.length > 0) attend(qkv.data(), ctx.data(), seq, task % c.num_heads, c, scores);
    });

    // Captures x and sum by reference, so after the swap below the same lambda adds the attention
    // step's output to the feed-forward result.
    auto add_residual = [&](size_t r, size_t c0, size_t c1) {
      for (size_t i = c0; i < c1; ++i) sum[r * H + i] += x[r * H + i];
    };
    linear(pool, ctx.data(), rows, H, l.attn_out_weight.data(), l.attn_out_bias.data(), H, sum.data(), add_residual);
    layer_norm_rows(pool, sum.data(), rows, H, l.attn_norm_weight.data(), l.attn_norm_bias.data(), c.layer_norm_eps);
    // Exchanges the buffers without copying: x again holds the current states, and the old ones
    // become space for the next result.
    std::swap(x, sum);

    linear(pool, x.data(), rows, H, l.inter_weight.data(), l.inter_bias.data(), I, inter.data(),
           [&](size_t r, size_t c0, size_t c1) {
             float* row = inter.data() + r * I;
             for (size_t i = c0; i < c1; ++i) row[i] = gelu(row[i]);
           });
    linear(pool, inter.data(), rows, I, l.out_weight.data(), l.out_bias.data(), H, sum.data(), add_residual);
    layer_norm_rows(pool, sum.data(), rows, H, l.out_norm_weight.data(), l.out_norm_bias.data(), c.layer_norm_eps);
    std::swap(x, sum);
  }
  return x.data();
}

std::vector<float> BertEncoder::hidden_states(const std::vector<std::vector<int32_t>>& sequences) const {
  std::lock_guard lock(mutex_);
  size_t rows = 0;
  for (const auto& ids : sequences) rows += std::min(ids.size(), weights_.config.max_positions);
  // The pointer leads into scratch memory, so the copy must be finished before the lock is
  // released.
  const float* states = forward(sequences);
  return std::vector<float>(states, states + rows * weights_.config.hidden_size);
}

std::vector<std::vector<float>> BertEncoder::embed(const std::vector<std::vector<int32_t>>& sequences,
                                                   Pooling pooling) const {
  const size_t H = weights_.config.hidden_size;
  std::lock_guard lock(mutex_);
  const float* states = forward(sequences);
  std::vector<std::vector<float>> out;
  out.reserve(sequences.size());
  size_t offset = 0;
  for (const auto& ids : sequences) {
    // Must be the same cut as in forward, or offset would drift away from the packed rows of later
    // sequences.
    size_t length = std::min(ids.size(), weights_.config.max_positions);
    std::vector<float> vector(H, 0.0f);
    if (length > 0) {
      const float* first = states + offset * H;
      if (pooling == Pooling::Cls) {
        std::copy(first, first + H, vector.begin());
      } else {
        for (size_t t = 0; t < length; ++t)
          for (size_t i = 0; i < H; ++i) vector[i] += first[t * H + i];
        for (float& v : vector) v /= static_cast<float>(length);
      }
    }
    normalize_l2(vector);
    out.push_back(std::move(vector));
    offset += length;
  }
  return out;
}

}  // namespace quarry::bert
