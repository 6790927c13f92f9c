#pragma once
// The load-time smoke probe: a fixed question, the BOS token resolved from the model folder,
// a few greedy tokens, and a verdict that refuses a model whose first steps show NaN logits or
// a degenerate loop on one token or one single-character piece.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::models::arch {

inline constexpr std::string_view kSmokeSeed = "What is the capital of France?";

// The BOS candidates of a folder, in order: tokenizer_config.json's bos_token (a text, or an
// object's "content" text), "<bos>", "<|im_start|>", its eos_token, "<|endoftext|>"; and the
// first one its tokenizer maps to an id, when any does.
struct BosLookup {
  std::vector<std::string> tried;
  std::optional<std::string> token;
  uint32_t id = 0;  // of `token`
};
// Fails (Error::Model) when tokenizer_config.json or tokenizer.json cannot be read.
Result<BosLookup> find_bos_token(const std::filesystem::path& model_dir);
// The candidates as error texts list them: ["<bos>", "<|im_start|>"].
std::string candidate_list_text(const std::vector<std::string>& candidates);

// The first of bos_token, "<bos>", "<|im_start|>", eos_token, "<|endoftext|>" the folder's
// tokenizer knows.
Result<uint32_t> resolve_bos_id(const std::filesystem::path& model_dir);
// The BOS id followed by the seed question encoded without special tokens.
Result<std::vector<uint32_t>> smoke_prompt_ids(const tokenizer::Tokenizer& tokenizer, uint32_t bos_id);

uint64_t count_distinct_ids(std::span<const ProbeStep> steps);
SmokeVerdict classify_smoke(std::span<const ProbeStep> steps);

// The steps of 8 greedy tokens from the prompt. A generation stopped by NaN logits yields the
// steps it emitted before stopping, the NaN step last.
Result<std::vector<ProbeStep>> run_smoke_steps(const Architecture& model, const tokenizer::Tokenizer& tokenizer,
                                               std::span<const uint32_t> prompt, mlx::Device device,
                                               std::optional<kv_quant::KvQuant> kv_quant,
                                               std::optional<int32_t> max_ctx, uint64_t prompt_cache_slots);

// Resolves BOS, seeds the prompt (the chat-template prompt when given and not empty), runs 8
// greedy tokens and classifies them. A generation stopped by NaN logits is judged by the steps
// it emitted before stopping. The decode goes through the family's process-wide prompt cache,
// which takes `prompt_cache_slots` as its size: a probe beside a running server passes the
// server's count, so that it leaves the server's cache as it is.
Result<SmokeVerdict> run_smoke_probe(const Architecture& model, const std::filesystem::path& model_dir,
                                     mlx::Device device, std::optional<kv_quant::KvQuant> kv_quant,
                                     std::optional<int32_t> max_ctx, std::optional<std::vector<uint32_t>> templated,
                                     uint64_t prompt_cache_slots);

}  // namespace tessel::models::arch
