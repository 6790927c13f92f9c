#pragma once
// Token choice from one step's logits: greedy on the device (plain or under a constraint
// mask), greedy on the host after logit bias and penalties, and temperature sampling on the
// host with top-p, min-p and top-k. Also the generation's random generator and the acceptance
// test of stochastic speculative decoding. Everything here runs on the generation's thread.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models {

// A generation's sampling settings, read only.
struct SamplingParams {
  std::optional<uint64_t> seed;
  float temperature = 0.0f;  // <= 0 or NaN: greedy
  float top_p = 1.0f;        // active when 0 < top_p < 1
  uint32_t top_k = 0;        // active when 0 < top_k < vocab
  float min_p = 0.0f;        // active when > 0
  uint32_t top_logprobs = 0;  // alternatives captured per step; 0 = none
};

// Logit bias and penalties of a generation, read only.
struct PenaltyParams {
  std::vector<std::pair<uint32_t, float>> logit_bias;  // in request order
  float repetition_penalty = 1.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;

  bool active() const {
    return repetition_penalty != 1.0f || presence_penalty != 0.0f || frequency_penalty != 0.0f ||
           !logit_bias.empty();
  }
};

// The records of a generation that sets none: greedy, no log-probabilities, no penalties.
inline const SamplingParams kGreedySampling{};
inline const PenaltyParams kNoPenalties{};

// PCG32 (XSH-RR) of one generation. Seeded from the request seed, or 42919 without one, so
// that the same request and seed always draw the same tokens.
struct Pcg32 {
  static constexpr uint64_t kDefaultSeed = 42919;
  static constexpr uint64_t kMultiplier = 0x5851F42D4C957F2DULL;
  static constexpr uint64_t kIncrement = 0x3C6EF372FE94F82BULL;

  uint64_t state = 0;
  uint64_t increment = kIncrement;  // always odd

  static Pcg32 seeded(std::optional<uint64_t> seed);
  // One 32-bit output; advances the state.
  uint32_t next_u32();
  // One uniform value in [0, 1) with 24 bits of precision; one draw.
  float next_unit();
};

// Constraint mask: one byte per vocabulary id, bit 0 set = allowed.
using TokenMask = std::span<const uint8_t>;

// The first `count` logits as host f32 (F32 or BF16 arrays only).
Result<std::vector<float>> logits_to_host_f32(const mlx::Array& logits, size_t count);

// Adds the logit bias, then applies repetition, presence and frequency penalties once per
// distinct id of the history window.
void apply_penalties(std::span<float> values, std::span<const uint32_t> history,
                     std::span<const std::pair<uint32_t, float>> logit_bias, float repetition, float presence,
                     float frequency);

// The filtered, renormalised probability distribution of one step's logits [1, vocab].
Result<std::vector<float>> sampling_distribution(const mlx::Array& logits, const SamplingParams& params,
                                                 std::optional<TokenMask> mask, const PenaltyParams& penalties,
                                                 std::span<const uint32_t> history);

// One draw from rng, then the index whose running sum first exceeds u × total.
uint32_t sample_index(std::span<const float> probs, Pcg32& rng);

// A sampled token id as an I32 array of shape [1].
Result<mlx::Array> sample_token_array(const mlx::Array& logits, const SamplingParams& params,
                                      std::optional<TokenMask> mask, const PenaltyParams& penalties,
                                      std::span<const uint32_t> history, Pcg32& rng);

// Host arg-max after mask and penalties (the highest index wins among equal maxima), as an
// I32 array of shape [1].
Result<mlx::Array> argmax_with_penalties(const mlx::Array& logits, std::optional<TokenMask> mask,
                                         const PenaltyParams& penalties, std::span<const uint32_t> history);

// Device arg-max over the logits plus an additive 0 / −inf mask; nothing is read back.
Result<mlx::Array> apply_mask_argmax(const mlx::Array& logits, TokenMask mask, mlx::Device device);

// Speculative acceptance of one draft token: nullopt when accepted, else the replacement id.
Result<std::optional<uint32_t>> stochastic_accept(std::span<const float> p, std::span<const float> q,
                                                  uint32_t token, Pcg32& rng);

}  // namespace tessel::models
