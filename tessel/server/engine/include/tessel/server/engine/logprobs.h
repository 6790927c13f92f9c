#pragma once
// The log-probability entry of one generated token as it travels with the token to the API
// layers: the chosen token's text and log-probability and the step's most likely
// alternatives, each with the UTF-8 bytes of its text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/server/detokenizer/detokenizer.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server::engine {

struct TopLogprob {
  std::string token;
  float logprob = 0.0f;
  std::optional<std::vector<uint8_t>> bytes;
};

struct ChatLogprobContent {
  std::string token;
  float logprob = 0.0f;
  std::optional<std::vector<uint8_t>> bytes;
  std::vector<TopLogprob> top_logprobs;
};

// The entry of one decoding step: the chosen token and the step's candidates in their order,
// each as the text it adds to the answer (through the tokenizer's decoder, whose kind says
// whether it drops a first token's leading space) with those bytes; a
// token the decoder gives nothing for is named by its added-token or vocabulary entry, else
// "<unk:{id}>".
ChatLogprobContent resolve_logprobs(const models::StepLogprobs& step, uint32_t chosen_id,
                                    const tokenizer::Tokenizer& tokenizer, TokenizerKind kind = TokenizerKind::Other);

}  // namespace tessel::server::engine
