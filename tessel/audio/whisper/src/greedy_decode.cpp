// One window's tokens: greedy decoding under the decode filters.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/log.h"
#include "tessel/audio/decode_filters.h"
#include "tessel/audio/whisper_model.h"
#include "tessel/audio/whisper_tokens.h"

namespace tessel::audio {
namespace {

using common::LogField;
using common::LogLevel;
constexpr const char* kTarget = "tessel_audio::whisper";

// The decoder takes ids as I32 of shape [1, T], so the unsigned ids are converted first.
WhisperResult<Array> token_array(std::span<const uint32_t> ids) {
  std::vector<int32_t> values(ids.begin(), ids.end());
  return TRY(Array::from_bytes({reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(int32_t)},
                               {1, int32_t(values.size())}, mlx::Dtype::I32));
}

// log(sum(exp(row))) over the finite values, in double; negative infinity for none.
double log_sum_exp(std::span<const float> row) {
  // Taking the maximum out first keeps every exponential at or below 1, so large logits cannot
  // overflow the sum.
  double top = -std::numeric_limits<double>::infinity();
  for (float v : row)
    if (std::isfinite(v)) top = std::max(top, double(v));
  if (!std::isfinite(top)) return top;
  double sum = 0;
  for (float v : row)
    if (std::isfinite(v)) sum += std::exp(double(v) - top);
  return top + std::log(sum);
}

// The chosen id's log-probability under the masked row.
double chosen_logprob(std::span<const float> row, uint32_t id) {
  // Returning early for a masked id also covers a fully masked row, where the subtraction below
  // would be infinity minus infinity, a NaN.
  if (id >= row.size() || !std::isfinite(row[id])) return -std::numeric_limits<double>::infinity();
  return double(row[id]) - log_sum_exp(row);
}

}  // namespace

WhisperResult<DecodedWindow> WhisperModel::greedy_decode(const Array& audio_features, std::span<const uint32_t> prompt,
                                                         const DecodeFilters& filters, Device device,
                                                         std::stop_token stop) const {
  const size_t ctx = config.n_text_ctx;
  // With a context of 448, a prompt of 4 gives min(444, 224) = 224 and a prompt of 300 gives 148.
  // The comparison keeps the unsigned subtraction from wrapping when the prompt fills the context.
  const size_t max_new = std::min(ctx > prompt.size() ? ctx - prompt.size() : 0, ctx / 2);
  const size_t n_vocab = config.n_vocab;
  DecodedWindow window;
  // An alias of the result's tokens: the filters read the same vector that is returned.
  std::vector<uint32_t>& sampled = window.tokens;
  sampled.reserve(max_new);

  Array ids = TRY(token_array(prompt));
  const auto start = std::find(prompt.rbegin(), prompt.rend(), filters.vocab.start_of_transcript);
  TextDecoder::Output out;
  if (start != prompt.rend()) {
    // Turns the reverse iterator into a forward index: in a prompt of 4 with the token at index 1,
    // rend - start is 2, so the row is 1.
    const auto row = int32_t(prompt.rend() - start) - 1;
    out = TRY(decoder.forward_last_and_row(ids, audio_features, 0, {}, {}, row, device));
    const std::vector<float> at_start = TRY(logits_to_f32(out.row_logits, n_vocab, device));
    // Softmax of a single entry, exp(logit - log_sum_exp), read before any filter touches the
    // logits.
    if (filters.vocab.no_speech < at_start.size())
      window.no_speech_prob = float(std::exp(double(at_start[filters.vocab.no_speech]) - log_sum_exp(at_start)));
  } else {
    out = TRY(decoder.forward_last(ids, audio_features, 0, {}, {}, device));
  }
  std::vector<float> row = TRY(logits_to_f32(out.logits, n_vocab, device));
  filters.apply(row, sampled, true);
  uint32_t next = greedy_choice(row);
  double sum_logprob = chosen_logprob(row, next);
  if (common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "prefill first token (after filters)",
                {LogField::number("next_tok", next), LogField::number("tok_eot", filters.vocab.end_of_text),
                 LogField::number("tok_nospeech", filters.vocab.no_speech),
                 LogField::number("tok_ts_begin", filters.vocab.first_timestamp)});
  sampled.push_back(next);

  // The prompt took positions 0 to size - 1, so the first sampled token is fed at position size.
  int32_t offset = int32_t(prompt.size());
  const uint32_t end_of_text = filters.vocab.end_of_text;
  while (sampled.size() < max_new && next != end_of_text) {
    // Checked before each decoder pass; a stop drops the tokens gathered so far and returns only
    // the error.
    if (stop.stop_requested()) return common::fail(WhisperError::cancelled());
    ids = TRY(token_array({&next, 1}));
    // The pass reads the caches in out, so its result is held apart and replaces out only once the
    // call has succeeded.
    TextDecoder::Output step = TRY(decoder.forward(ids, audio_features, offset, out.self_kv, out.cross_kv, device));
    out = std::move(step);
    ++offset;
    row = TRY(logits_to_f32(out.logits, n_vocab, device));
    // The filters look at the tokens up to the previous step; the new one is appended only after
    // it has been chosen.
    filters.apply(row, sampled, false);
    next = greedy_choice(row);
    sum_logprob += chosen_logprob(row, next);
    sampled.push_back(next);
  }
  while (!sampled.empty() && sampled.back() == end_of_text) sampled.pop_back();
  // Three tokens and an end of text sum four log-probabilities and divide by 4. The end of text
  // was popped above but its share stays in the sum; the extra one also keeps the divisor from
  // being zero.
  window.avg_logprob = float(sum_logprob / double(sampled.size() + 1));
  if (common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "greedy decode done",
                {LogField::number("n_tokens", sampled.size()), LogField::number("no_speech_prob", window.no_speech_prob),
                 LogField::number("avg_logprob", window.avg_logprob)});
  return window;
}

}  // namespace tessel::audio
