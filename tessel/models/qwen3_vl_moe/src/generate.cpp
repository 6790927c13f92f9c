/*
 * Runs token-by-token decoding for this model and hands its forward passes to the shared text
 * generation. A text request wraps the model in a family of callbacks and leaves prefill and
 * caches to the shared runner, which gets decode_from as its decode loop. That loop feeds one
 * token, picks the next from the logits, records and reports it, then checks the stop conditions.
 * It takes the forward pass as a parameter, so a caller with other position rules can use the same
 * loop.
 */
#include "tessel/models/qwen3_vl_moe/generate.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "tessel/models/qwen3_vl_moe/loader.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::models::qwen3_vl_moe {
namespace {

constexpr const char* kTarget = "tessel_models::qwen3_vl_moe::generate";

// Copies the id's four bytes unchanged into an I32 array of shape [1], the form forward_token
// takes.
Result<mlx::Array> token_array(uint32_t id) {
  uint8_t bytes[4];
  std::memcpy(bytes, &id, 4);
  return mlx::Array::from_bytes(bytes, {1}, mlx::Dtype::I32);
}

}  // namespace

// The logits must hold exactly one row of vocab_size values, or the reshape fails. The
// constraint's mask is requested only when the constraint says it needs one. This does not touch
// the history or advance the constraint; the caller does both.
Result<PickedToken> pick_token(DecodeContext& ctx, const mlx::Array& logits) {
  const mlx::Array row = TRY(logits.reshape({1, ctx.vocab_size}, ctx.device));
  const bool mask_wanted = ctx.constraint != nullptr && ctx.constraint->needs_mask();
  const mlx::Array chosen = TRY(choose_token(ctx, row, mask_wanted));
  // Arrays are lazy: the forward pass and the choice are computed here, so their errors can
  // surface at this point.
  TRY_VOID(chosen.eval());
  const auto bytes = TRY(chosen.to_bytes());
  if (bytes.size() < 4) return common::fail(Error::mlx("pick_token: fewer than 4 bytes read back"));
  PickedToken picked;
  std::memcpy(&picked.id, bytes.data(), 4);
  if (ctx.sampling != nullptr && ctx.sampling->top_logprobs > 0)
    picked.logprobs = capture_logprobs(row, chosen, ctx.sampling->top_logprobs);
  return picked;
}

std::string piece_for(uint32_t id, const tokenizer::Tokenizer* tokenizer) {
  if (tokenizer == nullptr) return {};
  std::string text = tokenizer->id_to_token(id).value_or("");
  static constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581
  // The three-byte mark shrinks to a one-byte space, so the search resumes just past that space.
  for (size_t at = text.find(kWordStart); at != std::string::npos; at = text.find(kWordStart, at + 1)) {
    text.replace(at, kWordStart.size(), " ");
  }
  return text;
}

// The caller has already recorded and reported `first`, so k starts at 1: with n_tokens = 5 at
// most four more tokens follow. first_forced replaces `first` as the model's input without
// changing what was recorded.
Result<DecodeStats> decode_from(DecodeContext& ctx, uint32_t first, std::vector<ProbeStep>& steps,
                                const ForwardStep& forward, std::optional<uint32_t> first_forced) {
  DecodeStats stats;
  uint32_t input = first_forced.value_or(first);
  for (uint32_t k = 1; k < ctx.n_tokens; ++k) {
    auto logits = forward(TRY(token_array(input)));
    if (!logits.ok()) {
      common::log(common::LogLevel::Error, kTarget, "decode step failed, aborting generation",
                  {{"arch", ctx.arch}, {"step", std::to_string(k)}, {"emitted", std::to_string(steps.size())},
                   {"error", logits.error().display()}});
      return common::fail(std::move(logits).error());
    }
    PickedToken picked = TRY(pick_token(ctx, *logits));
    const uint32_t token = picked.id;
    stats.n_steps += 1;
    ctx.history->push_back(token);
    ProbeStep step;
    step.token_id = token;
    step.piece = piece_for(token, ctx.tokenizer);
    step.logprobs = std::move(picked.logprobs);
    steps.push_back(std::move(step));
    const std::optional<uint32_t> replacement = (*ctx.on_step)(steps.back());
    // The end token is already in the history, the steps and the callback by now, but the
    // constraint does not advance over it.
    if (std::find(ctx.eos_ids.begin(), ctx.eos_ids.end(), token) != ctx.eos_ids.end()) break;
    if (ctx.constraint != nullptr) ctx.constraint->advance(token);
    if (ctx.cancelled()) break;
    // Only the model's next input takes the replacement.
    input = replacement.value_or(token);
  }
  return stats;
}

// The callbacks hold the model by reference, so it must outlive the returned family. The device is
// copied into them.
TextFamily text_family(const Qwen3VlMoeText& model, mlx::Device device) {
  TextFamily family;
  family.family = family::Family::Qwen3VlMoe;
  family.arch = kArch;
  family.word = "qwen3_vl_moe";
  family.target = kTarget;
  family.num_layers = model.layers.size();
  family.vocab_size = static_cast<int32_t>(model.config.vocab_size);
  family.max_position_embeddings = model.config.max_position_embeddings;
  family.routes_experts = model.config.num_experts > 0;
  family.forward_chunk = [&model, device](std::span<const uint32_t> ids, LayerCaches& caches) {
    return model.forward_seq_with_cache(ids, &caches.kv, device);
  };
  family.forward_token = [&model, device](const mlx::Array& token, LayerCaches& caches) {
    return model.forward_token(token, &caches.kv, device);
  };
  family.decode = decode_from;
  // The key comes from the weights signature, which keeps one model's cached prompts apart from
  // another's.
  bind_prompt_cache(family, model_identity_key(model.model_id));
  return family;
}

Result<std::vector<ProbeStep>> generate_greedy(const Qwen3VlMoeText& model, GenerateArgs& args) {
  common::log(common::LogLevel::Info, kTarget, "qwen3_vl_moe::generate_greedy (text)",
              {{"arch", kArch}, {"kv_quant", args.kv_quant.debug()},
               {"prompt_len", std::to_string(args.prompt.size())}, {"n_tokens", std::to_string(args.max_tokens)}});
  const TextFamily family = text_family(model, args.device);
  return run_text_generation(family, args);
}

}  // namespace tessel::models::qwen3_vl_moe
