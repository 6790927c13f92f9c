/*
 * Turns one step's logits into a token id. The host paths copy the logits to floats, apply the
 * mask and then the penalties, and either take the maximum or build a filtered distribution and
 * draw from it. The masked device path instead adds a mask array and leaves the arg-max to the
 * runtime. Speculative acceptance works on two ready distributions and shares the index walk with
 * normal sampling. The caller's generator is the only state kept between calls, so the number and
 * order of draws decide whether a seed repeats its tokens.
 */
#include "tessel/models/sampler/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "common/half.h"
#include "tessel/mlx/ops.h"

namespace tessel::models {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr size_t kInsertionSortLimit = 20;

std::optional<size_t> last_dim(const mlx::Array& logits) {
  const auto shape = logits.shape();
  if (shape.empty() || shape.back() <= 0) return std::nullopt;
  return static_cast<size_t>(shape.back());
}

std::string mask_len_message(const char* op, size_t mask_len, size_t vocab) {
  return std::string(op) + ": mask len " + std::to_string(mask_len) + " != vocab " + std::to_string(vocab);
}

// Reads one mask byte per value, so the lengths must match; both callers check this first.
void apply_mask(std::span<float> values, TokenMask mask) {
  for (size_t i = 0; i < values.size(); ++i) {
    if ((mask[i] & 1u) == 0) values[i] = kNegInf;
  }
}

// Orders ids by probability. Up to 20 entries an insertion sort keeps equal values in index
// order; above that the order of equal values is free. A NaN is never "less", and in the long
// sort it is given a fixed place (last) so the comparison stays a strict weak order.
void sort_indices(std::vector<uint32_t>& order, std::span<const float> probs, bool ascending) {
  auto less = [&](uint32_t a, uint32_t b) {
    return ascending ? probs[a] < probs[b] : probs[b] < probs[a];
  };
  if (order.size() <= kInsertionSortLimit) {
    for (size_t i = 1; i < order.size(); ++i) {
      const uint32_t v = order[i];
      size_t j = i;
      // The strict comparison stops at an equal value, which is what keeps ties in index order.
      while (j > 0 && less(v, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = v;
    }
    return;
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const bool a_nan = std::isnan(probs[a]), b_nan = std::isnan(probs[b]);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return less(a, b);
  });
}

// Zeroes the least likely ids while their total stays within 1 − top_p. For [0.5, 0.3, 0.2] and
// top_p 0.7, 0.2 is dropped; adding 0.3 would pass the limit of 0.3, so 0.3 and 0.5 remain.
void filter_top_p(std::span<float> probs, float top_p) {
  std::vector<uint32_t> order(probs.size());
  std::iota(order.begin(), order.end(), 0u);
  sort_indices(order, probs, /*ascending=*/true);
  const float drop_mass = 1.0f - top_p;
  float cumulative = 0.0f;
  for (uint32_t id : order) {
    cumulative += probs[id];
    if (!(cumulative <= drop_mass)) break;
    probs[id] = 0.0f;
  }
}

void filter_top_k(std::span<float> probs, uint32_t top_k) {
  std::vector<uint32_t> order(probs.size());
  std::iota(order.begin(), order.end(), 0u);
  sort_indices(order, probs, /*ascending=*/false);
  // Everything after the first top_k places is cleared. In lists of up to 20 entries, a tie at the
  // cut keeps the lower index.
  for (size_t i = top_k; i < order.size(); ++i) probs[order[i]] = 0.0f;
}

void renormalise(std::span<float> probs) {
  float sum = -0.0f;
  for (float p : probs) sum += p;
  // A sum of zero or NaN leaves the values as they are, which avoids dividing by it.
  if (sum > 0.0f) {
    const float inv = 1.0f / sum;
    for (float& p : probs) p *= inv;
  }
}

// The index walk shared by sampling and the speculative replacement draw.
uint32_t walk_index(std::span<const float> probs, float u) {
  if (probs.empty()) return 0;
  float total = -0.0f;
  for (float p : probs) total += p;
  // Written as a negated test so that a NaN total also ends here, as a zero total does.
  if (!(total > 0.0f)) return 0;
  const float target = u * total;
  float cumulative = 0.0f;
  uint32_t last_positive = 0;
  for (size_t i = 0; i < probs.size(); ++i) {
    // Filtered ids are passed over, so a draw of exactly 0 cannot land on a leading zero entry.
    if (!(probs[i] > 0.0f)) continue;
    cumulative += probs[i];
    last_positive = static_cast<uint32_t>(i);
    // The comparison is strict: for [0.5, 0, 0.5] and u = 0.5 the target is 0.5, the first sum
    // only equals it, and index 2 is returned.
    if (cumulative > target) return last_positive;
  }
  // Reached when no running sum passed the target; the last id with a positive probability is
  // used.
  return last_positive;
}

Result<mlx::Array> id_array(uint32_t id, const char* op) {
  const auto value = static_cast<int32_t>(id);
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  auto array = mlx::Array::from_bytes(bytes, {1}, mlx::Dtype::I32);
  if (!array.ok()) return common::fail(Error::other(std::string(op) + ": id array build failed: " + array.error().display()));
  return std::move(array).value();
}

}  // namespace

Result<std::vector<float>> logits_to_host_f32(const mlx::Array& logits, size_t count) {
  // The array has to be evaluated before its bytes are read.
  TRY_VOID(logits.eval());
  const auto bytes = TRY(logits.to_bytes());
  std::vector<float> out(count);
  switch (logits.dtype()) {
    case mlx::Dtype::F32: {
      // A buffer longer than needed is accepted and only its first count values are used; a
      // shorter one is refused before the copy can read past its end.
      if (bytes.size() < count * 4) {
        return common::fail(Error::other("sample_token: F32 logit buffer too small (" + std::to_string(bytes.size()) +
                                         " < " + std::to_string(count * 4) + ")"));
      }
      std::memcpy(out.data(), bytes.data(), count * 4);
      return out;
    }
    case mlx::Dtype::Bf16: {
      if (bytes.size() < count * 2) {
        return common::fail(Error::other("sample_token: BF16 logit buffer too small (" +
                                         std::to_string(bytes.size()) + " < " + std::to_string(count * 2) + ")"));
      }
      for (size_t i = 0; i < count; ++i) {
        // Each BF16 value is put together from two bytes, low byte first.
        out[i] = common::bf16_to_f32(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
      }
      return out;
    }
    default:
      return common::fail(Error::other("sample_token: unsupported logit dtype " +
                                       std::string(mlx::dtype_debug_name(logits.dtype())) + "; expected F32 or BF16"));
  }
}

Result<std::vector<float>> sampling_distribution(const mlx::Array& logits, const SamplingParams& params,
                                                 std::optional<TokenMask> mask, const PenaltyParams& penalties,
                                                 std::span<const uint32_t> history) {
  const auto vocab_opt = last_dim(logits);
  if (!vocab_opt) {
    return common::fail(Error::other("sampling_distribution: logits_flat must be [1, vocab] with vocab > 0"));
  }
  const size_t vocab = *vocab_opt;
  auto x = TRY(logits_to_host_f32(logits, vocab));
  if (mask) {
    if (mask->size() != vocab) return common::fail(Error::other(mask_len_message("sampling_distribution", mask->size(), vocab)));
    // Masking comes first and survives the penalties: −inf stays −inf under a finite bias and a
    // positive repetition penalty.
    apply_mask(x, *mask);
  }
  if (penalties.active()) {
    apply_penalties(x, history, penalties.logit_bias, penalties.repetition_penalty, penalties.presence_penalty,
                    penalties.frequency_penalty);
  }

  // Needs a temperature above 0, as the settings treat other values as greedy.
  const float inv_t = 1.0f / params.temperature;
  float m = kNegInf;
  for (float v : x) {
    const float scaled = inv_t * v;
    if (!std::isnan(scaled) && scaled > m) m = scaled;
  }
  // If every logit is masked, m is still −inf, and subtracting it would give NaN; with 0 the
  // exponentials become plain zeros.
  if (!std::isfinite(m)) m = 0.0f;
  float sum = 0.0f;
  for (float& v : x) {
    // Subtracting the maximum makes the largest exponential 1, so big logits do not overflow.
    // Logits 1000 and 999 at temperature 1 give 1 and about 0.368.
    v = std::exp(inv_t * v - m);
    sum += v;
  }
  if (sum > 0.0f) {
    const float inv = 1.0f / sum;
    for (float& v : x) v *= inv;
  }

  // The filters run in a fixed order, top-p, min-p, top-k, each on what the one before left.
  // Values are not rescaled between them; renormalise does that once at the end.
  if (params.top_p > 0.0f && params.top_p < 1.0f) filter_top_p(x, params.top_p);
  if (params.min_p > 0.0f) {
    float mx = 0.0f;
    for (float v : x) {
      if (!std::isnan(v) && v > mx) mx = v;
    }
    if (mx > 0.0f) {
      // The threshold is relative to the likeliest id: min_p 0.1 with a maximum of 0.6 drops
      // everything below 0.06.
      const float floor = params.min_p * mx;
      for (float& v : x) {
        if (v < floor) v = 0.0f;
      }
    }
  }
  if (params.top_k > 0 && params.top_k < vocab) filter_top_k(x, params.top_k);
  renormalise(x);
  return x;
}

uint32_t sample_index(std::span<const float> probs, Pcg32& rng) {
  // The draw happens before probs is looked at, so the generator advances by one step even for an
  // empty list.
  const float u = rng.next_unit();
  return walk_index(probs, u);
}

Result<mlx::Array> sample_token_array(const mlx::Array& logits, const SamplingParams& params,
                                      std::optional<TokenMask> mask, const PenaltyParams& penalties,
                                      std::span<const uint32_t> history, Pcg32& rng) {
  // sampling_distribution makes the same check; doing it here first lets the message name this
  // operation.
  if (!last_dim(logits)) {
    return common::fail(Error::other("sample_token: logits_flat must be [1, vocab] with vocab > 0"));
  }
  const auto probs = TRY(sampling_distribution(logits, params, mask, penalties, history));
  return id_array(sample_index(probs, rng), "sample_token");
}

Result<mlx::Array> argmax_with_penalties(const mlx::Array& logits, std::optional<TokenMask> mask,
                                         const PenaltyParams& penalties, std::span<const uint32_t> history) {
  const auto vocab_opt = last_dim(logits);
  if (!vocab_opt) return common::fail(Error::other("argmax_with_penalties: logits_flat must be [1, vocab]"));
  const size_t vocab = *vocab_opt;
  auto x = TRY(logits_to_host_f32(logits, vocab));
  if (mask) {
    if (mask->size() != vocab) return common::fail(Error::other(mask_len_message("argmax_with_penalties", mask->size(), vocab)));
    apply_mask(x, *mask);
  }
  // Needs no active() test, because apply_penalties changes nothing when there is no bias and the
  // penalties are neutral.
  apply_penalties(x, history, penalties.logit_bias, penalties.repetition_penalty, penalties.presence_penalty,
                  penalties.frequency_penalty);
  uint32_t best = 0;
  for (size_t i = 1; i < vocab; ++i) {
    // Replacing the best unless it is strictly greater moves ties to the later index: [2, 5, 5]
    // gives 2.
    if (!(x[best] > x[i])) best = static_cast<uint32_t>(i);
  }
  return id_array(best, "argmax_with_penalties");
}

Result<mlx::Array> apply_mask_argmax(const mlx::Array& logits, TokenMask mask, mlx::Device device) {
  const auto dtype = logits.dtype();
  if (dtype != mlx::Dtype::F32 && dtype != mlx::Dtype::Bf16) {
    return common::fail(Error::other("apply_mask_argmax: unsupported logit dtype " +
                                     std::string(mlx::dtype_debug_name(dtype)) + "; expected F32 or BF16"));
  }
  std::vector<float> additive(mask.size());
  // Adding 0 keeps an allowed logit and adding −inf rules the id out, so one addition applies the
  // whole mask on the device.
  for (size_t i = 0; i < mask.size(); ++i) additive[i] = (mask[i] & 1u) ? 0.0f : kNegInf;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(additive.data()), additive.size() * 4);
  auto mask_array = TRY(mlx::Array::from_bytes(bytes, {1, static_cast<int32_t>(mask.size())}, mlx::Dtype::F32));
  auto masked = mlx::ops::arith::add(logits, mask_array, device);
  if (!masked.ok()) return common::fail(Error::other("apply_mask_argmax: add failed: " + masked.error().display()));
  auto best = mlx::ops::arith::argmax(*masked, -1, device);
  if (!best.ok()) return common::fail(Error::other("apply_mask_argmax: argmax failed: " + best.error().display()));
  return std::move(best).value();
}

Result<std::optional<uint32_t>> stochastic_accept(std::span<const float> p, std::span<const float> q,
                                                  uint32_t token, Pcg32& rng) {
  if (p.size() != q.size() || token >= p.size()) {
    return common::fail(Error::other("stochastic_accept: token id " + std::to_string(token) +
                                     " out of range or p/q length mismatch (" + std::to_string(p.size()) + " vs " +
                                     std::to_string(q.size()) + ")"));
  }
  // With p 0.2 and q 0.5 the draft token is accepted 40% of the time. A q of 0 gives ratio 1,
  // which avoids the division.
  const float ratio = q[token] > 0.0f ? std::min(p[token] / q[token], 1.0f) : 1.0f;
  // Draws are below 1, so a ratio of 1 is certain to accept. Acceptance uses one draw and
  // rejection two.
  if (rng.next_unit() < ratio) return std::optional<uint32_t>{};

  std::vector<float> residual(p.size());
  float mass = -0.0f;
  for (size_t i = 0; i < p.size(); ++i) {
    // A rejected token is replaced from the part of p that q did not cover, which keeps the
    // overall result distributed as p. For p [0.2, 0.8] and q [0.5, 0.5] the residual is [0, 0.3],
    // so id 1 is chosen.
    const float r = std::max(p[i] - q[i], 0.0f);
    residual[i] = std::isnan(r) ? 0.0f : r;
    mass += residual[i];
  }
  const float u2 = rng.next_unit();
  if (mass > 0.0f) {
    const float inv = 1.0f / mass;
    for (float& r : residual) r *= inv;
    return std::optional<uint32_t>(walk_index(residual, u2));
  }
  // With no residual mass to draw from, the replacement comes from p itself, using the same second
  // draw.
  return std::optional<uint32_t>(walk_index(p, u2));
}

}  // namespace tessel::models
