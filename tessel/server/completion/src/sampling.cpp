/*
 * Settles the sampling values of a request and checks its logit bias against the vocabulary. Each
 * value falls through a chain of sources until one is set, ending in a fixed neutral default. The
 * vocabulary check reads the bias map that resolve_sampling() later takes over, so it has to run
 * first.
 */
#include "tessel/server/completion/sampling.h"

#include "common/float_format.h"
#include "common/log.h"

namespace tessel::server::completion {

void resolve_sampling(const SamplingAsked& asked, const SamplingDefaults& defaults, uint32_t top_logprobs,
                      LogitBias logit_bias, engine::GenerationRequest& request, std::string_view route,
                      const char* log_target) {
  // May be null, so each use below tests the pointer before the field.
  const GenerationConfig* model = defaults.model;
  models::SamplingParams& s = request.sampling;
  models::PenaltyParams& p = request.penalties;
  const char* temperature_source = "hard_coded";
  s.temperature = 1.0f;
  // Order for the temperature: request, server, model, then 1.0. With no value in the request, 0.7
  // from the server and 0.6 from the model, the result is 0.7 and the source reads
  // "server_default".
  if (asked.temperature) {
    s.temperature = *asked.temperature;
    temperature_source = "request";
  } else if (defaults.server_temperature) {
    s.temperature = *defaults.server_temperature;
    temperature_source = "server_default";
  } else if (model && model->temperature) {
    s.temperature = *model->temperature;
    temperature_source = "model_defaults";
  }
  const char* top_p_source = "hard_coded";
  s.top_p = 1.0f;
  // The server has no default for top_p, so the model's value comes right after the request's.
  if (asked.top_p) {
    s.top_p = *asked.top_p;
    top_p_source = "request";
  } else if (model && model->top_p) {
    s.top_p = *model->top_p;
    top_p_source = "model_defaults";
  }
  // Same order as top_p; 0 when neither source sets it.
  s.top_k = asked.top_k ? *asked.top_k : model && model->top_k ? *model->top_k : 0;
  // The model's configuration is not consulted for min_p, nor for the frequency and presence
  // penalties: unset means 0.
  s.min_p = asked.min_p.value_or(0.0f);
  s.seed = asked.seed;
  s.top_logprobs = top_logprobs;
  p.repetition_penalty = asked.repetition_penalty           ? *asked.repetition_penalty
                         : model && model->repetition_penalty ? *model->repetition_penalty
                                                               : 1.0f;
  p.frequency_penalty = asked.frequency_penalty.value_or(0.0f);
  p.presence_penalty = asked.presence_penalty.value_or(0.0f);
  p.logit_bias = std::move(logit_bias);
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, log_target, std::string(route) + ": resolved sampling params",
                {{"model_id", request.model_id},
                 {"temperature", common::format_f32_plain(s.temperature)},
                 {"temperature_source", temperature_source},
                 {"top_p", common::format_f32_plain(s.top_p)},
                 {"top_p_source", top_p_source},
                 {"top_k", std::to_string(s.top_k)},
                 {"min_p", common::format_f32_plain(s.min_p)},
                 {"repetition_penalty", common::format_f32_plain(p.repetition_penalty)},
                 {"frequency_penalty", common::format_f32_plain(p.frequency_penalty)},
                 {"presence_penalty", common::format_f32_plain(p.presence_penalty)},
                 {"logit_bias_count", std::to_string(p.logit_bias.size())}});
  }
}

// Returns the message for the client, naming the first unknown id met; an empty map passes.
std::optional<std::string> logit_bias_outside_vocabulary(const LogitBias& bias, const tokenizer::Tokenizer& tokenizer) {
  for (const auto& [id, value] : bias) {
    if (!tokenizer.id_to_token(id)) {
      return "logit_bias token id " + std::to_string(id) + " is not in the model's vocabulary";
    }
  }
  return std::nullopt;
}

}  // namespace tessel::server::completion
