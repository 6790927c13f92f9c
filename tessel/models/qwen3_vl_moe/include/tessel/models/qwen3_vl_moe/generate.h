#pragma once
// Qwen3-VL-MoE text generation over the shared text generation driver, with the family's own
// token loop. Its snapshots live in the family's process-wide prompt cache (family_prompt_cache.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/qwen3_vl_moe/model.h"
#include "tessel/models/text_generation/family_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::tokenizer {
class Tokenizer;
}

namespace tessel::models::qwen3_vl_moe {

// The next token of last-position logits [1, vocab] (or [1, 1, vocab]), read back, with its
// log-probabilities when the run asks for them.
struct PickedToken {
  uint32_t id = 0;
  std::optional<StepLogprobs> logprobs;
};
Result<PickedToken> pick_token(DecodeContext& ctx, const mlx::Array& logits);

// The token's text: an added token first, then the vocabulary; every U+2581 becomes a space;
// empty for an id the tokenizer does not know.
std::string piece_for(uint32_t id, const tokenizer::Tokenizer* tokenizer);

// The token loop after `first` was emitted: the model is fed the callback's replacement id
// when it gave one (first_forced for `first`), else the emitted token; history, end test and
// constraint see the chosen token. Emits at most ctx.n_tokens − 1 further tokens.
Result<DecodeStats> decode_from(DecodeContext& ctx, uint32_t first, std::vector<ProbeStep>& steps,
                                const ForwardStep& forward, std::optional<uint32_t> first_forced);

// The family as the shared driver runs it (forwards bound to `model`, which must outlive the run).
TextFamily text_family(const Qwen3VlMoeText& model, mlx::Device device);
Result<std::vector<ProbeStep>> generate_greedy(const Qwen3VlMoeText& model, GenerateArgs& args);

}  // namespace tessel::models::qwen3_vl_moe
