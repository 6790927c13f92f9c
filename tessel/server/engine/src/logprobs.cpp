#include "tessel/server/engine/logprobs.h"

namespace tessel::server::engine {
namespace {

std::vector<uint8_t> utf8_bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

ChatLogprobContent resolve_logprobs(const models::StepLogprobs& step, std::string_view chosen_text,
                                    const tokenizer::Tokenizer& tokenizer) {
  ChatLogprobContent entry;
  entry.token = chosen_text;
  entry.logprob = step.logprob;
  entry.bytes = utf8_bytes(chosen_text);
  entry.top_logprobs.reserve(step.top.size());
  for (const auto& [id, logprob] : step.top) {
    TopLogprob candidate;
    candidate.token = models::resolve_piece(&tokenizer, true, id);
    candidate.logprob = logprob;
    candidate.bytes = utf8_bytes(candidate.token);
    entry.top_logprobs.push_back(std::move(candidate));
  }
  return entry;
}

}  // namespace tessel::server::engine
