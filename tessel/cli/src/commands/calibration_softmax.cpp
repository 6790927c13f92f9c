// The softmax-mass sink: per layer and query head, the fewest keys that carry the mass
// threshold of the last query's attention, kept as a running maximum over the prompt set.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/half.h"
#include "tessel/cli/commands/kv_calibrate.h"
#include "calibration_text.h"

namespace tessel::commands {
namespace {

// Scores of one query against every key of a head, each a single-precision dot product summed
// in order of the channel with every product rounded before it is added (this file is built
// without contracting them into fused multiply-adds). The keys come transposed, [d][T], so the
// sums of many keys advance side by side, each in its own lane and in its own order.
constexpr size_t kKeyBlock = 512;

void scores_of(const float* query, const float* keys_t, size_t t, size_t head_dim, float scale, float* scores) {
  for (size_t j0 = 0; j0 < t; j0 += kKeyBlock) {
    const size_t n = std::min(kKeyBlock, t - j0);
    float acc[kKeyBlock] = {};
    for (size_t d = 0; d < head_dim; ++d) {
      const float qd = query[d];
      const float* row = keys_t + d * t + j0;
      for (size_t j = 0; j < n; ++j) acc[j] += qd * row[j];
    }
    for (size_t j = 0; j < n; ++j) scores[j0 + j] = acc[j] * scale;
  }
}

}  // namespace

SoftmaxMassSink::SoftmaxMassSink(size_t layers, size_t n_q_heads, size_t n_kv_heads, size_t head_dim,
                                 float mass_threshold, uint32_t floor)
    : budgets_(layers, std::vector<uint32_t>(n_q_heads, std::max<uint32_t>(floor, 1))),
      n_q_heads_(n_q_heads),
      n_kv_heads_(n_kv_heads),
      head_dim_(head_dim),
      mass_threshold_(mass_threshold),
      floor_(std::max<uint32_t>(floor, 1)),
      scale_(1.0f / std::sqrt(static_cast<float>(head_dim))) {}

uint32_t SoftmaxMassSink::budget_for_distribution(std::span<const float> scores, float mass_threshold, uint32_t floor) {
  const uint32_t least = std::max<uint32_t>(floor, 1);
  if (scores.empty()) return least;
  float m = -std::numeric_limits<float>::infinity();
  for (float s : scores)
    if (s > m) m = s;  // a NaN never wins
  if (std::isinf(m)) return least;
  std::vector<float> p(scores.size());
  double sum = 0.0;
  for (size_t j = 0; j < scores.size(); ++j) {
    p[j] = std::exp(scores[j] - m);
    sum += p[j];
  }
  if (!std::isfinite(sum) || !(sum > 0.0)) return least;
  const auto inv = static_cast<float>(1.0 / sum);
  for (float& v : p) v *= inv;
  // Equal values keep their order; a NaN compares equal to everything.
  std::stable_sort(p.begin(), p.end(), [](float a, float b) { return a > b; });
  uint32_t k = static_cast<uint32_t>(scores.size());
  float running = 0.0f;
  for (size_t j = 0; j < p.size(); ++j) {
    running += p[j];
    if (running >= mass_threshold) {
      k = static_cast<uint32_t>(j + 1);
      break;
    }
  }
  return std::max({k, floor, 1u});
}

Result<void> SoftmaxMassSink::record(size_t layer, const mlx::Array& q, const mlx::Array& k) {
  const std::vector<int32_t> qs = q.shape(), ks = k.shape();
  if (qs.size() != 4 || ks.size() != 4) {
    return common::fail(
        Error::config("SoftmaxMassSink: unexpected shapes q=" + calibration_text::shape_list(qs) + " k=" + calibration_text::shape_list(ks)));
  }
  if (static_cast<size_t>(qs[1]) != n_q_heads_ || static_cast<size_t>(ks[1]) != n_kv_heads_ ||
      static_cast<size_t>(qs[3]) != head_dim_ || static_cast<size_t>(ks[3]) != head_dim_) {
    return common::fail(Error::config("SoftmaxMassSink: shape mismatch \u2014 expected n_q_heads=" +
                                      std::to_string(n_q_heads_) + ", n_kv_heads=" + std::to_string(n_kv_heads_) +
                                      ", head_dim=" + std::to_string(head_dim_) + "; got q=" + calibration_text::shape_list(qs) +
                                      " k=" + calibration_text::shape_list(ks)));
  }
  // The table has one row per layer; a layer beyond it would write outside.
  if (layer >= budgets_.size()) {
    return common::fail(Error::config("SoftmaxMassSink: layer " + std::to_string(layer) + " outside the " +
                                      std::to_string(budgets_.size()) + "-layer budget table"));
  }
  const auto t = static_cast<uint32_t>(ks[2]);
  if (t == 0) return {};
  const auto lq = static_cast<size_t>(qs[2]);
  max_seq_len_ = std::max(max_seq_len_, t);
  const std::vector<float> qh = TRY(array_to_host_f32(q));
  const std::vector<float> kh = TRY(array_to_host_f32(k));

  const size_t group = n_q_heads_ / n_kv_heads_;
  std::vector<float> scores(t);
  std::vector<float> keys_t(static_cast<size_t>(t) * head_dim_);
  std::vector<uint32_t>& row = budgets_[layer];
  for (size_t g = 0; g < n_kv_heads_; ++g) {
    const float* keys = kh.data() + g * t * head_dim_;
    for (size_t j = 0; j < t; ++j)
      for (size_t d = 0; d < head_dim_; ++d) keys_t[d * t + j] = keys[j * head_dim_ + d];
    uint32_t widest = 0;
    for (size_t h = g * group; h < (g + 1) * group; ++h) {
      scores_of(qh.data() + head_dim_ * (h * lq + lq - 1), keys_t.data(), t, head_dim_, scale_, scores.data());
      widest = std::max(widest, budget_for_distribution(scores, mass_threshold_, floor_));
    }
    for (size_t h = g * group; h < (g + 1) * group; ++h) row[h] = std::max(row[h], widest);
  }
  return {};
}

Result<std::vector<float>> array_to_host_f32(const mlx::Array& array) {
  if (auto evaluated = array.eval(); !evaluated.ok())
    return common::fail(Error::mlx("SoftmaxMassSink: array eval: " + evaluated.error().display()));
  // to_bytes answers the logical row-major order, so a strided view (the last-position slice of
  // the queries) reads as its shape says.
  auto bytes = array.to_bytes();
  if (!bytes.ok()) return common::fail(Error::mlx("SoftmaxMassSink: to_bytes: " + bytes.error().display()));
  const std::vector<int32_t> shape = array.shape();
  uint64_t n = 1;
  for (int32_t d : shape) {
    if (d < 0) {
      return common::fail(Error::config("SoftmaxMassSink: negative shape component " + std::to_string(d) + " in " +
                                        calibration_text::shape_list(shape)));
    }
    if (d != 0 && n > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d))
      return common::fail(Error::config("SoftmaxMassSink: shape product overflow on " + calibration_text::shape_list(shape)));
    n *= static_cast<uint64_t>(d);
  }
  std::vector<float> out;
  switch (array.dtype()) {
    case mlx::Dtype::F32:
      if (bytes->size() < 4 * n) {
        return common::fail(Error::config("SoftmaxMassSink: F32 buffer too small: " + std::to_string(bytes->size()) +
                                          " < " + std::to_string(4 * n)));
      }
      out.resize(n);
      if (n != 0) std::memcpy(out.data(), bytes->data(), 4 * n);
      return out;
    case mlx::Dtype::Bf16:
      if (bytes->size() < 2 * n) {
        return common::fail(Error::config("SoftmaxMassSink: BF16 buffer too small: " + std::to_string(bytes->size()) +
                                          " < " + std::to_string(2 * n)));
      }
      out.resize(n);
      for (size_t i = 0; i < n; ++i)
        out[i] = common::bf16_to_f32(static_cast<uint16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8)));
      return out;
    default:
      return common::fail(Error::config(std::string("SoftmaxMassSink: unsupported dtype ") + calibration_text::dtype_name(array.dtype())));
  }
}

}  // namespace tessel::commands
