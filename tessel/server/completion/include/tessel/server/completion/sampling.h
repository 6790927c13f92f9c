#pragma once
// The sampling of a generation request: what the client asked for, held as both protocols'
// bodies read it, and its one resolution into the sampler's records of the request, which the
// engine hands to the decode loop by reference.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/server/engine/types.h"
#include "tessel/server/generation_config_io/generation_config_io.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server::completion {

// The sampling keys of a request body, read straight into this struct (a protocol without one
// of them leaves it absent); an absent value falls back.
struct SamplingAsked {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> top_k;
  std::optional<float> min_p;
  std::optional<float> repetition_penalty;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<uint64_t> seed;
};

// Token id and bias, in request order.
using LogitBias = std::vector<std::pair<uint32_t, float>>;

// What the defaults of one request come from.
struct SamplingDefaults {
  std::optional<float> server_temperature;  // --default-temperature
  const GenerationConfig* model = nullptr;  // the model's generation_config.json; may be null
};

// Fills `request.sampling` and `request.penalties`, every value once: temperature from the
// request, then the server's default, then the model's; top_p, top_k and repetition_penalty
// from the request, then the model's; the rest from the request; then the sampler's own
// defaults (temperature and top_p 1, top_k 0, min_p 0, penalties off). `top_logprobs` and
// `logit_bias` are what the protocol's checks made of its own keys. Logged once at debug level
// as "{route}: resolved sampling params", with where temperature and top_p came from.
void resolve_sampling(const SamplingAsked& asked, const SamplingDefaults& defaults, uint32_t top_logprobs,
                      LogitBias logit_bias, engine::GenerationRequest& request, std::string_view route,
                      const char* log_target);

// The refusal of a bias whose token id the model's vocabulary does not hold: such a bias
// would otherwise do nothing at all, silently.
std::optional<std::string> logit_bias_outside_vocabulary(const LogitBias& bias, const tokenizer::Tokenizer& tokenizer);

}  // namespace tessel::server::completion
