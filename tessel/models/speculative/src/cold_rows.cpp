// The cold rows are kept as int8 codes with one f32 scale per 64 columns and, per group, the
// largest error of its codes. For a row h the copy's score a_j of row j then lies within
//   b_j = sum_g err_jg * |h_g|_1 + 2 * gamma * |h|_1 * max_j
// of the head's own f32 sum (the first term the codes' error, the second the rounding of both
// sums, gamma = (K + 2) u / (1 - (K + 2) u), max_j bounding |w| and |code * scale| on the row).
// A row whose a_j + b_j stays below the best lower end a_k - b_k (or the best hot logit) by a
// margin wider than the head's output rounding cannot reach the arg-max, nor tie it, so only the
// rows within reach are multiplied in the head's type, and their logits are the head's own: the
// same product of the same hidden row with the same weight rows.

#include "tessel/models/speculative/cold_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "tessel/mlx/ops.h"
#include "tessel/mlx/runtime.h"
#include "tessel/models/qwen3_5_moe/model.h"

namespace tessel::models::speculative {
namespace {

constexpr int64_t kGroup = 64;
// Rows of the head converted at a time while the copy is built.
constexpr int32_t kBuildRows = 4096;
// The host loops' thread budget: every worker (the CPU device's budget is half of them), as
// nothing else runs while a round waits for them.
constexpr mlx::Device kAllWorkers = mlx::Device::Gpu;
// How far ahead of the row it scores a scan asks for the codes.
constexpr int64_t kRowsAhead = 4;
// Past this many rows within reach the full head is the cheaper pass.
constexpr size_t kMaxExactRows = 4096;

struct ColdCopy {
  const void* head = nullptr;  // the head weight it was made from
  std::vector<uint32_t> hot_ids;
  std::vector<uint32_t> ids;  // the cold rows, ascending
  int64_t cols = 0, groups = 0;
  std::vector<int8_t> codes;   // [ids, cols]
  std::vector<float> scales;   // [ids, groups]
  std::vector<float> errors;   // [ids, groups]: largest |w - scale * code| in the group, rounded up
  std::vector<float> row_max;  // [ids]: bounds |w| and |scale * code| over the row
};

float round_up(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

Result<std::vector<float>> host_floats(const mlx::Array& a, mlx::Device device) {
  mlx::Array f = TRY(a.astype(mlx::Dtype::F32, device));
  TRY_VOID(f.eval());
  const std::vector<uint8_t> bytes = TRY(f.to_bytes());
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// The head's dense weight [vocabulary, hidden]: the separate head's, else the tied embedding's;
// null for quantized heads.
const mlx::Array* dense_head(const qwen3_5_moe::Qwen3_5MoeText& model) {
  if (model.lm_head) {
    const auto* dense = std::get_if<layers::Linear::Dense>(&model.lm_head->kind);
    return dense != nullptr ? &dense->weight : nullptr;
  }
  const auto* dense = std::get_if<layers::Embedding::Dense>(&model.embed_tokens.kind);
  return dense != nullptr ? &dense->table : nullptr;
}

// One row's codes, scales, group errors and bound from its f32 values.
void quantize_row(const float* w, int64_t cols, int64_t groups, int8_t* codes, float* scales, float* errors,
                  float* row_max) {
  double row_bound = 0.0;
  for (int64_t g = 0; g < groups; ++g) {
    const int64_t c0 = g * kGroup, c1 = std::min(cols, c0 + kGroup);
    double amax = 0.0;
    for (int64_t c = c0; c < c1; ++c) amax = std::max(amax, std::fabs(static_cast<double>(w[c])));
    const float scale = static_cast<float>(amax / 127.0);
    double err = 0.0, qmax = 0.0;
    for (int64_t c = c0; c < c1; ++c) {
      const int code = scale > 0.0f ? static_cast<int>(std::clamp(std::nearbyint(w[c] / scale), -127.0f, 127.0f)) : 0;
      codes[c] = static_cast<int8_t>(code);
      const double approx = static_cast<double>(scale) * code;
      err = std::max(err, std::fabs(static_cast<double>(w[c]) - approx));
      qmax = std::max(qmax, std::fabs(approx));
    }
    scales[g] = scale;
    errors[g] = round_up(err);
    row_bound = std::max({row_bound, amax, qmax});
  }
  *row_max = round_up(row_bound);
}

Result<ColdCopy> build_copy(const mlx::Array& head, std::span<const uint32_t> hot_ids, mlx::Device device) {
  ColdCopy copy;
  copy.head = head.raw();
  copy.hot_ids.assign(hot_ids.begin(), hot_ids.end());
  const int32_t vocab = head.shape().at(0), cols = head.shape().at(1);
  copy.cols = cols;
  copy.groups = (cols + kGroup - 1) / kGroup;
  std::vector<bool> hot(static_cast<size_t>(vocab), false);
  for (uint32_t id : hot_ids)
    if (id < hot.size()) hot[id] = true;
  for (uint32_t id = 0; id < static_cast<uint32_t>(vocab); ++id)
    if (!hot[id]) copy.ids.push_back(id);
  copy.codes.resize(copy.ids.size() * static_cast<size_t>(cols));
  copy.scales.resize(copy.ids.size() * static_cast<size_t>(copy.groups));
  copy.errors.resize(copy.scales.size());
  copy.row_max.resize(copy.ids.size());
  size_t next = 0;  // index in ids of the first cold row of the chunk
  for (int32_t r0 = 0; r0 < vocab; r0 += kBuildRows) {
    const int32_t r1 = std::min(vocab, r0 + kBuildRows);
    const std::vector<float> rows = TRY(host_floats(TRY(head.slice({r0, 0}, {r1, cols}, {1, 1}, device)), device));
    const size_t first = next;
    while (next < copy.ids.size() && copy.ids[next] < static_cast<uint32_t>(r1)) ++next;
    mlx::parallel_for("speculative.cold_rows_copy", kAllWorkers, static_cast<int64_t>(next - first), 64,
                      [&](int64_t a, int64_t b) {
      for (int64_t i = a; i < b; ++i) {
        const size_t j = first + static_cast<size_t>(i);
        quantize_row(rows.data() + (copy.ids[j] - static_cast<uint32_t>(r0)) * static_cast<size_t>(cols), cols,
                     copy.groups, copy.codes.data() + j * cols, copy.scales.data() + j * copy.groups,
                     copy.errors.data() + j * copy.groups, &copy.row_max[j]);
      }
    });
  }
  return copy;
}

// h[0, n) . q[0, n) in f32; the order of the sums does not matter, the bound covers any.
inline float dot_codes(const float* h, const int8_t* q, int64_t n) {
  int64_t c = 0;
  float tail = 0.0f;
#if defined(__AVX512F__)
  __m512 acc = _mm512_setzero_ps();
  for (; c + 16 <= n; c += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + c));
    acc = _mm512_fmadd_ps(_mm512_loadu_ps(h + c), _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes)), acc);
  }
  tail = _mm512_reduce_add_ps(acc);
#elif defined(__AVX2__) && defined(__FMA__)
  __m256 acc = _mm256_setzero_ps();
  for (; c + 8 <= n; c += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + c));
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(h + c), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)), acc);
  }
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
  tail = _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
#endif
  for (; c < n; ++c) tail += h[c] * static_cast<float>(q[c]);
  return tail;
}

// The copy's score of each cold row and its bound, for h (f32, cols) with group L1 norms hg.
void score_rows(const ColdCopy& copy, const std::vector<float>& h, const std::vector<float>& hg, float slack,
                std::vector<float>& score, std::vector<float>& bound) {
  const int64_t cols = copy.cols, groups = copy.groups;
  score.resize(copy.ids.size());
  bound.resize(copy.ids.size());
  mlx::parallel_for("speculative.cold_rows_score", kAllWorkers, static_cast<int64_t>(copy.ids.size()), 256,
                    [&](int64_t a, int64_t b) {
    for (int64_t j = a; j < b; ++j) {
      const int8_t* q = copy.codes.data() + j * cols;
      // The codes of the row a few ahead are asked for now: the scan is a read of the whole
      // copy, and the hardware prefetcher alone left it about a tenth short of a plain read.
      if (j + kRowsAhead < b)
        for (int64_t c = 0; c < cols; c += 64) __builtin_prefetch(q + kRowsAhead * cols + c);
      const float* s = copy.scales.data() + j * groups;
      const float* e = copy.errors.data() + j * groups;
      float sum = 0.0f, err = 0.0f;
      for (int64_t g = 0; g < groups; ++g) {
        const int64_t c0 = g * kGroup;
        sum += s[g] * dot_codes(h.data() + c0, q + c0, std::min(cols, c0 + kGroup) - c0);
        err += e[g] * hg[g];
      }
      score[j] = sum;
      // The bound's own sum of a few non-negative terms is widened well past its rounding.
      bound[j] = (err + slack * copy.row_max[j]) * (1.0f + 1e-4f) + 1e-30f;
    }
  });
}

Result<uint32_t> full_head_argmax(const arch::Architecture& verifier, const mlx::Array& hidden, mlx::Device device,
                                  ColdRowsStats* stats) {
  if (stats != nullptr) stats->full_head = true;
  mlx::Array logits = TRY(verifier.logits_from_hidden(hidden, device));
  mlx::Array id = TRY(TRY(mlx::ops::arith::argmax(logits, -1, device)).astype(mlx::Dtype::I32, device));
  TRY_VOID(id.eval());
  const std::vector<uint8_t> bytes = TRY(id.to_bytes());
  int32_t out = 0;
  if (bytes.size() < sizeof out) return common::fail(Error::model("full_vocab_argmax: empty logits"));
  std::memcpy(&out, bytes.data(), sizeof out);
  return static_cast<uint32_t>(out);
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

struct ColdRowsSlot {
  std::mutex mutex;
  std::optional<ColdCopy> copy;
};

namespace {

// The slot's copy for this head and hot list, made when it holds another or none; the caller
// holds the slot's lock.
Result<const ColdCopy*> copy_for(ColdRowsSlot& slot, const mlx::Array& head, std::span<const uint32_t> hot_ids,
                                        mlx::Device device) {
  if (!slot.copy || slot.copy->head != head.raw() ||
      !std::equal(hot_ids.begin(), hot_ids.end(), slot.copy->hot_ids.begin(), slot.copy->hot_ids.end())) {
    slot.copy.reset();
    slot.copy = TRY(build_copy(head, hot_ids, device));
  }
  return &*slot.copy;
}

}  // namespace

Result<void> prepare_cold_rows(const arch::Architecture& verifier, ColdRowsSlot& slot,
                               std::span<const uint32_t> hot_ids, mlx::Device device) {
  const auto* model = verifier.model_if<qwen3_5_moe::Qwen3_5MoeText>();
  const mlx::Array* head = model != nullptr ? dense_head(*model) : nullptr;
  if (head == nullptr || head->ndim() != 2) return {};
  std::lock_guard lock(slot.mutex);
  TRY_VOID(copy_for(slot, *head, hot_ids, device));
  return {};
}

std::shared_ptr<ColdRowsSlot> new_cold_rows_slot() { return std::make_shared<ColdRowsSlot>(); }

Result<uint32_t> full_vocab_argmax(const arch::Architecture& verifier, ColdRowsSlot& slot,
                                   std::span<const uint32_t> hot_ids, std::span<const float> hot_logits,
                                   const mlx::Array& hidden, mlx::Device device, ColdRowsStats* stats) {
  const auto* model = verifier.model_if<qwen3_5_moe::Qwen3_5MoeText>();
  const mlx::Array* head = model != nullptr ? dense_head(*model) : nullptr;
  if (head == nullptr || head->ndim() != 2 || hot_ids.size() != hot_logits.size() ||
      !all_finite(hot_logits)) {
    return full_head_argmax(verifier, hidden, device, stats);
  }
  const std::vector<float> h = TRY(host_floats(hidden, device));
  if (static_cast<int64_t>(h.size()) != head->shape().at(1) || !all_finite(h)) {
    return full_head_argmax(verifier, hidden, device, stats);
  }
  std::lock_guard lock(slot.mutex);
  const ColdCopy& copy = *TRY(copy_for(slot, *head, hot_ids, device));

  // The best hot logit, the lowest id among equals.
  float best_value = -std::numeric_limits<float>::infinity();
  uint32_t best_id = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < hot_ids.size(); ++i)
    if (hot_logits[i] > best_value || (hot_logits[i] == best_value && hot_ids[i] < best_id)) {
      best_value = hot_logits[i];
      best_id = hot_ids[i];
    }
  if (copy.ids.empty()) return best_id;

  std::vector<float> hg(static_cast<size_t>(copy.groups), 0.0f);
  double l1 = 0.0;
  for (int64_t c = 0; c < copy.cols; ++c) {
    hg[static_cast<size_t>(c / kGroup)] += std::fabs(h[static_cast<size_t>(c)]);
    l1 += std::fabs(h[static_cast<size_t>(c)]);
  }
  for (float& v : hg) v = round_up(static_cast<double>(v) * (1.0 + 1e-5));
  const double u = std::ldexp(1.0, -24), n = static_cast<double>(copy.cols + 2);
  const float slack = round_up(2.0 * (n * u / (1.0 - n * u)) * l1 * (1.0 + 1e-5));
  std::vector<float> score, bound;
  score_rows(copy, h, hg, slack, score, bound);

  float floor_value = best_value;  // no logit beyond reach of the best can reach this
  for (size_t j = 0; j < score.size(); ++j) floor_value = std::max(floor_value, score[j] - bound[j]);
  if (!std::isfinite(floor_value)) return full_head_argmax(verifier, hidden, device, stats);
  // Wider than the rounding of any 16-bit or f32 logit near the best, so a row outside it ends
  // strictly below the best even after the head rounds both.
  const float reach = floor_value - (std::ldexp(std::fabs(floor_value), -5) + 1e-5f);
  std::vector<int32_t> within;
  for (size_t j = 0; j < score.size(); ++j)
    if (score[j] + bound[j] >= reach) within.push_back(static_cast<int32_t>(copy.ids[j]));
  if (within.size() > kMaxExactRows) return full_head_argmax(verifier, hidden, device, stats);
  if (stats != nullptr) stats->exact_rows = within.size();
  if (within.empty()) return best_id;

  const std::span<const uint8_t> index_bytes(reinterpret_cast<const uint8_t*>(within.data()),
                                             within.size() * sizeof(int32_t));
  const mlx::Array index =
      TRY(mlx::Array::from_bytes(index_bytes, {static_cast<int32_t>(within.size())}, mlx::Dtype::I32));
  const layers::Linear rows = layers::Linear::dense(TRY(head->take(index, 0, device)));
  const std::vector<float> exact = TRY(host_floats(TRY(rows.forward(hidden, device)), device));
  if (exact.size() != within.size() || !all_finite(exact)) return full_head_argmax(verifier, hidden, device, stats);
  for (size_t i = 0; i < within.size(); ++i) {
    const auto id = static_cast<uint32_t>(within[i]);
    if (exact[i] > best_value || (exact[i] == best_value && id < best_id)) {
      best_value = exact[i];
      best_id = id;
    }
  }
  return best_id;
}

}  // namespace tessel::models::speculative
