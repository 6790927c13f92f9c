/*
 * Turns one step's logits into a token and, on request, into log-probabilities and log text. The
 * sampling settings, penalties and mask decide whether the choice is an arg-max or a sample.
 * Log-probabilities are computed separately from the row passed in, so a mask or penalty that
 * steered the choice does not show in them.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "tessel/mlx/ops.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/decode_loop/top_ids.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::models {

Result<mlx::Array> choose_token(DecodeContext& ctx, const mlx::Array& logits, bool mask_wanted) {
  const auto& history = *ctx.history;
  // With 25 ids in history the window starts at index 5 and covers the last 20; a shorter history
  // is used whole.
  const size_t window_start = history.size() > kPenaltyWindow ? history.size() - kPenaltyWindow : 0;
  const std::span<const uint32_t> window(history.data() + window_start, history.size() - window_start);
  const auto vocab = static_cast<size_t>(ctx.vocab_size);
  auto mask = [&]() -> std::optional<TokenMask> {
    if (!mask_wanted) return std::nullopt;
    return ctx.constraint->step_mask(vocab);
  };

  // The negated test sends a NaN temperature down the arg-max path too.
  if (!(ctx.sampling->temperature > 0.0f)) {
    if (ctx.penalties->active()) return argmax_with_penalties(logits, mask(), *ctx.penalties, window);
    if (mask_wanted) return apply_mask_argmax(logits, ctx.constraint->step_mask(vocab), ctx.device);
    return mlx::ops::arith::argmax(logits, -1, ctx.device);
  }
  return sample_token_array(logits, *ctx.sampling, mask(), *ctx.penalties, window, *ctx.rng);
}

std::optional<StepLogprobs> capture_logprobs(const mlx::Array& row, const mlx::Array& chosen, uint32_t n) {
  auto chosen_bytes = chosen.to_bytes();
  if (!chosen_bytes.ok() || chosen_bytes->size() < 4) return std::nullopt;
  uint32_t chosen_id = 0;
  std::memcpy(&chosen_id, chosen_bytes->data(), 4);

  const auto shape = row.shape();
  if (shape.empty() || shape.back() <= 0) return std::nullopt;
  const auto vocab = static_cast<size_t>(shape.back());
  auto host = logits_to_host_f32(row, vocab);
  if (!host.ok()) return std::nullopt;
  const auto& x = *host;

  // Subtracting the maximum keeps the exponents of finite logits at or below 0, so exp cannot
  // overflow. For logits {2, 2}, m = 2, sum = 2 and lse = ln 2 + 2, about 2.693, giving each id a
  // log-probability of about -0.693.
  float m = -std::numeric_limits<float>::infinity();
  for (float v : x) {
    if (!std::isnan(v) && v > m) m = v;
  }
  double sum = 0.0;
  for (float v : x) sum += std::exp(static_cast<double>(v - m));
  const double lse = std::log(sum) + static_cast<double>(m);
  auto logprob = [&](size_t i) { return static_cast<float>(static_cast<double>(x[i]) - lse); };

  StepLogprobs out;
  out.token_id = chosen_id;
  out.logprob = chosen_id < vocab ? logprob(chosen_id) : -std::numeric_limits<float>::infinity();
  for (uint32_t id : top_ids_by_selection(x, n)) out.top.emplace_back(id, logprob(id));
  return out;
}

std::string resolve_piece(const tokenizer::Tokenizer* tokenizer, bool resolve, uint32_t id) {
  if (!resolve) return {};
  // A null tokenizer and an id without stored text both fall through to the placeholder.
  if (tokenizer != nullptr) {
    if (auto text = tokenizer->id_to_token(id)) return std::move(*text);
  }
  return "<unk:" + std::to_string(id) + ">";
}

}  // namespace tessel::models
