/*
 * Cuts the corpus into windows, runs the model on each one and turns the summed negative
 * log-likelihoods into a perplexity. The entry point validates the configuration, then hands one
 * tally to the window loop of the model's family. That loop fetches host logits for a window,
 * skips the positions whose targets an earlier window covered, and scores the rest into the tally.
 * A failed forward pass ends the run without a report, while a single unusable position is only
 * logged and left out.
 */
#include "tessel/models/ppl/ppl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/half.h"
#include "common/lazy_log.h"
#include "common/log.h"

namespace tessel::models {
namespace {

constexpr const char* kTarget = "tessel_models::ppl";
constexpr uint32_t kGemmaBos = 2;

// Accumulates over the whole run, so the final mean weighs each scored token equally and a short
// last window counts only for its own tokens. The running mean is 0 before the first score, which
// avoids 0 / 0.
struct Tally {
  double sum = 0.0;
  uint64_t count = 0;
  double running_mean() const { return count > 0 ? sum / static_cast<double>(count) : 0.0; }
};

// Computes the target's log-softmax as row[target] - log(sum(exp(row))). A row {0, 0} gives s = 2
// and an NLL of log 2, about 0.693. A skipped position changes neither sum nor count, so the mean
// covers scored positions only.
void score_position(std::span<const float> row, uint32_t target, size_t t, Tally& tally) {
  const size_t vocab = row.size();
  if (target >= vocab) {
    common::log(common::LogLevel::Warn, kTarget, "ppl: token id out of vocab range -- skipping position",
                {{"token_id", std::to_string(target)}, {"vocab", std::to_string(vocab)}});
    return;
  }
  // Subtracting the maximum keeps each exponent at or below 0, so large finite logits cannot
  // overflow exp. NaN is passed over here but still enters the sum below, which makes logp NaN and
  // gets the position skipped.
  float m = -std::numeric_limits<float>::infinity();
  for (float v : row) {
    if (!std::isnan(v) && v > m) m = v;
  }
  double s = 0.0;
  for (float v : row) s += std::exp(static_cast<double>(v - m));
  const auto logp = static_cast<float>(static_cast<double>(row[target]) - (std::log(s) + static_cast<double>(m)));
  const float nll = -logp;
  // Also catches a target logit of minus infinity, whose infinite NLL would swamp the sum for the
  // whole run.
  if (!std::isfinite(logp)) {
    common::log(common::LogLevel::Warn, kTarget, "ppl: non-finite NLL at position -- skipping",
                {{"t", std::to_string(t)}, {"token_id", std::to_string(target)}, {"nll", std::to_string(nll)}});
    return;
  }
  tally.sum += nll;
  tally.count += 1;
}

// Runs one window and returns its host logits (len × vocab).
common::Result<std::vector<float>, PplError> run_window(PplModel& model, const std::vector<uint32_t>& input,
                                                        mlx::Device device, size_t& vocab) {
  // The model takes I32 ids, so the unsigned corpus ids are converted before their bytes are
  // viewed, four per id.
  std::vector<int32_t> ids(input.begin(), input.end());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 4);
  auto array = mlx::Array::from_bytes(bytes, {1, static_cast<int32_t>(ids.size())}, mlx::Dtype::I32);
  if (!array.ok()) return common::fail(PplError::forward(std::move(array).error()));
  auto logits = model.forward_seq_logits_all(*array, device);
  if (!logits.ok()) return common::fail(PplError::forward(std::move(logits).error()));
  const auto shape = logits->shape();
  // The callers index the host logits as t * vocab with t below the window length, so both
  // dimensions must hold before anything is read. The sign check also protects the conversion of
  // vocab to size_t.
  if (shape.size() != 3 || shape[1] != static_cast<int32_t>(ids.size()) || shape[2] <= 0) {
    return common::fail(PplError::forward(Error::other("ppl: logits must be [1, window, vocab]")));
  }
  vocab = static_cast<size_t>(shape[2]);
  auto host = logits_3d_to_host_f32(*logits, ids.size(), vocab);
  if (!host.ok()) return common::fail(PplError::forward(std::move(host).error()));
  return std::move(host).value();
}

// win_len is logged only when given: the Gemma loop passes it because its input is one token
// longer than the corpus range start..end.
void log_window(uint64_t index, size_t start, size_t end, size_t warmup, std::optional<size_t> win_len,
                const Tally& tally) {
  std::vector<common::LogField> fields = {{"window_idx", std::to_string(index)},
                                          {"start", std::to_string(start)},
                                          {"end", std::to_string(end)},
                                          {"warmup", std::to_string(warmup)}};
  if (win_len) fields.push_back({"win_len", std::to_string(*win_len)});
  fields.push_back({"scored_so_far", std::to_string(tally.count)});
  fields.push_back({"mean_nll_running", std::to_string(tally.running_mean())});
  COMMON_LOG(common::LogLevel::Debug, kTarget, "ppl: window scored", std::move(fields));
}

// Windows are plain corpus slices; position t predicts tokens[start + t + 1]. Later windows
// resume right after the previous window's last target, so every target from the second token
// on is scored exactly once while stride < ctx_window.
common::Result<uint64_t, PplError> run_qwen3(PplModel& model, std::span<const uint32_t> tokens, size_t ctx_window,
                                             size_t stride, mlx::Device device, Tally& tally) {
  // With 10 tokens, a window of 4 and a stride of 2, windows start at 0, 2, 4 and 6. The first
  // scores 3 targets and the others 2 each, 9 in all; token 0 has no predecessor and is never a
  // target.
  const size_t n = tokens.size();
  uint64_t windows = 0;
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t end = std::min(n, start + ctx_window);
    const size_t len = end - start;
    // A single token has nothing to predict.
    if (len < 2) break;
    size_t vocab = 0;
    const std::vector<uint32_t> input(tokens.begin() + static_cast<ptrdiff_t>(start),
                                      tokens.begin() + static_cast<ptrdiff_t>(end));
    auto logits = run_window(model, input, device, vocab);
    if (!logits.ok()) return common::fail(std::move(logits).error());
    windows += 1;
    // The previous window's last target is its token ctx_window - 1. Seen from a start moved by
    // stride, the first new target belongs to position ctx_window - stride - 1, which is 1 for a
    // window of 4 and a stride of 2. The comparison keeps the unsigned subtraction from wrapping.
    const size_t overlap = ctx_window > stride + 1 ? ctx_window - stride - 1 : 0;
    const size_t warmup = first ? 0 : std::min(len - 1, overlap);
    // The last position's target lies outside the window, so t stops at len - 2; writing it as a
    // sum avoids an unsigned wrap.
    for (size_t t = warmup; t + 2 <= len; ++t) {
      score_position(std::span<const float>(logits->data() + t * vocab, vocab), tokens[start + t + 1], t, tally);
    }
    log_window(windows - 1, start, end, warmup, std::nullopt, tally);
    // A further window would cost a forward pass and be counted, yet have no new target to score.
    if (end == n) break;
    start += stride;
    first = false;
    if (start >= n) break;
  }
  return windows;
}

// Windows are the beginning-of-sequence token followed by a corpus slice; position t predicts
// tokens[start + t]. Each window resumes scoring right after the previous window's last
// target, and windows never start past that target, so every corpus token is scored exactly
// once whatever the stride (a stride of ctx_window would otherwise step over one token per
// window: a window holds only ctx_window - 1 corpus tokens).
common::Result<uint64_t, PplError> run_gemma4(PplModel& model, std::span<const uint32_t> tokens, size_t ctx_window,
                                              size_t stride, mlx::Device device, Tally& tally) {
  const size_t n = tokens.size();
  // ctx_window is at least 2 and stride at least 1 once the entry point has checked them, so the
  // step is never 0 and the loop advances.
  const size_t step = std::min(stride, ctx_window - 1);
  uint64_t windows = 0;
  size_t start = 0;
  size_t next_target = 0;  // the first corpus token no window has scored yet
  while (true) {
    const size_t len = std::min(ctx_window - 1, n - start);
    if (len == 0) break;
    // The leading token gives position 0 something to predict from, so even the first corpus token
    // is scored. It also shifts the input by one: input[t + 1] is tokens[start + t].
    std::vector<uint32_t> input{kGemmaBos};
    input.insert(input.end(), tokens.begin() + static_cast<ptrdiff_t>(start),
                 tokens.begin() + static_cast<ptrdiff_t>(start + len));
    size_t vocab = 0;
    auto logits = run_window(model, input, device, vocab);
    if (!logits.ok()) return common::fail(std::move(logits).error());
    windows += 1;
    // The difference cannot wrap, because the step never exceeds the corpus tokens of a full
    // window. With a window of 4 and a stride of 2, the first window covers tokens 0 to 2; the
    // second starts at 2, warms up over one position and scores 3 and 4.
    const size_t warmup = std::min(len, next_target - start);
    for (size_t t = warmup; t < len; ++t) {
      score_position(std::span<const float>(logits->data() + t * vocab, vocab), input[t + 1], t, tally);
    }
    next_target = start + len;
    log_window(windows - 1, start, start + len, warmup, len + 1, tally);
    // The comparison is strict, so a full window ending exactly at the corpus end does not stop
    // the loop. With 7 tokens, a window of 3 and a stride of 1, a seventh window holds token 6
    // alone; it scores nothing but is counted.
    if (n - start < ctx_window - 1) break;
    start += step;
    if (start >= n) break;
  }
  return windows;
}

}  // namespace

std::string PplError::display() const {
  switch (kind_) {
    case Kind::UnsupportedArch:
      return "ppl: architecture '" + text_ + "' is not supported (supported: Qwen3, Gemma4)";
    case Kind::InvalidConfig:
      return "ppl: invalid window config: " + text_;
    case Kind::Forward:
      // Dereferencing is valid because the only factory that yields this kind also fills forward_.
      return "ppl: forward failed: " + forward_->display();
  }
  return {};
}

// Returns len * vocab floats in row-major order. The shape comes from the caller; only the byte
// count is checked here, and bytes beyond the expected count are ignored.
Result<std::vector<float>> logits_3d_to_host_f32(const mlx::Array& logits, size_t len, size_t vocab) {
  // MLX arrays are lazy, so the values must be computed before their bytes are read.
  TRY_VOID(logits.eval());
  const auto bytes = TRY(logits.to_bytes());
  const size_t count = len * vocab;
  std::vector<float> out(count);
  switch (logits.dtype()) {
    case mlx::Dtype::F32:
      if (bytes.size() < count * 4) {
        return common::fail(Error::other("ppl: F32 logits buffer too small (" + std::to_string(bytes.size()) + " < " +
                                         std::to_string(count * 4) + ")"));
      }
      std::memcpy(out.data(), bytes.data(), count * 4);
      return out;
    case mlx::Dtype::Bf16:
      if (bytes.size() < count * 2) {
        return common::fail(Error::other("ppl: BF16 logits buffer too small (" + std::to_string(bytes.size()) + " < " +
                                         std::to_string(count * 2) + ")"));
      }
      for (size_t i = 0; i < count; ++i) {
        // Each BF16 value is assembled low byte first.
        out[i] = common::bf16_to_f32(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
      }
      return out;
    default:
      return common::fail(Error::other("ppl: unsupported logits dtype " +
                                       std::string(mlx::dtype_debug_name(logits.dtype())) + "; expected F32 or BF16"));
  }
}

common::Result<PplReport, PplError> compute_ppl(PplModel& model, std::span<const uint32_t> tokens,
                                                uint32_t ctx_window, uint32_t stride, mlx::Device device) {
  const auto family = model.ppl_family();
  if (family == PplFamily::Unsupported) return common::fail(PplError::unsupported_arch(model.arch_name()));
  if (ctx_window < 2) {
    return common::fail(PplError::invalid_config("ctx_window must be >= 2, got " + std::to_string(ctx_window)));
  }
  // A stride of 0 would rerun the same window forever, and one above the window would jump over
  // corpus tokens.
  if (stride == 0 || stride > ctx_window) {
    return common::fail(PplError::invalid_config("stride must be in 1..=" + std::to_string(ctx_window) + ", got " +
                                                 std::to_string(stride)));
  }
  Tally tally;
  auto windows = family == PplFamily::Qwen3 ? run_qwen3(model, tokens, ctx_window, stride, device, tally)
                                            : run_gemma4(model, tokens, ctx_window, stride, device, tally);
  if (!windows.ok()) return common::fail(std::move(windows).error());
  // Guards the division below. An empty corpus gets here, as does a single token in the Qwen3
  // layout, or a run in which each position was skipped.
  if (tally.count == 0) {
    return common::fail(PplError::invalid_config("no scored positions -- corpus shorter than ctx_window?"));
  }
  PplReport report;
  report.mean_nll = tally.sum / static_cast<double>(tally.count);
  // Perplexity is the exponential of the mean: a model uniform over 16 tokens has a mean NLL of
  // log 16 and a perplexity of 16.
  report.ppl = std::exp(report.mean_nll);
  report.scored_tokens = tally.count;
  report.windows = *windows;
  common::log(common::LogLevel::Info, kTarget, "ppl: run complete",
              {{"ppl", std::to_string(report.ppl)},
               {"mean_nll", std::to_string(report.mean_nll)},
               {"scored_tokens", std::to_string(report.scored_tokens)},
               {"windows", std::to_string(report.windows)}});
  return report;
}

}  // namespace tessel::models
