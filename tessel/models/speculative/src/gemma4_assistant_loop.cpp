/*
 * Generates text greedily by letting a drafter propose tokens and a verifier check them in one
 * pass. The prompt except its last token goes into the caches, resumed from a stored snapshot
 * where possible; the last token then yields the first output token, a hidden state and the shared
 * keys and values. Each round drafts, verifies, emits the agreed tokens plus one from the
 * verifier, and rolls the caches back past rejected drafts. Emitted tokens are the verifier's own
 * arg-max picks, so a poor drafter costs speed, not choice of token. The caches, last token,
 * hidden state, keys, values and offset must describe the same position when a round starts.
 */
#include <chrono>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/gemma4/generate.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/speculative/gemma4_assistant.h"
#include "tessel/models/speculative/rollback.h"
#include "tessel/models/speculative/round_state.h"

namespace tessel::models::speculative {
namespace {

constexpr const char* kTarget = "tessel_models::speculative::gemma4_assistant";
constexpr const char* kName = "mtp_assistant_generate_greedy";

using Clock = std::chrono::steady_clock;
using mlx::Array;

// Uses the steady clock, so changes to the system time do not disturb the figures.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Error refuse(const std::string& text) { return Error::model(std::string(kName) + ": " + text); }

// Caches a stored snapshot offers for the prompt less its last token, and how many tokens they
// hold. Snapshots whose sliding layers keep window rings cannot be cut back after a rejected
// draft, so they count as a miss.
struct Resumed {
  std::vector<kv_quant::KvCache> caches;
  // Counts from the start of the prompt; the caller prefills from this index on.
  size_t reused = 0;
};

// The lookup takes the prompt without its last token, because the verifier must still run that
// token to produce the hidden state and the shared keys and values.
std::optional<Resumed> consume_prompt_cache(const gemma4::Gemma4Text& text, std::span<const uint32_t> head,
                                            const kv_quant::KvQuant& quant, uint64_t slots) {
  auto& cache = prompt_cache(family::Family::Gemma4);
  cache.ensure(static_cast<size_t>(slots));
  auto consumed = cache.consume(head, KvQuantKey{quant}, model_identity_key(text.model_id), false);
  if (!consumed.entry) return std::nullopt;
  Resumed out;
  // A full match covers all of head, while a prefix match covers only consumed.length tokens. If
  // 50 of 80 tokens match, the caller has 30 left to prefill.
  switch (consumed.kind) {
    case Consumed<TextCacheEntry>::Kind::Exact:
      out.reused = head.size();
      break;
    case Consumed<TextCacheEntry>::Kind::PrefixExact:
      out.reused = consumed.length;
      break;
    case Consumed<TextCacheEntry>::Kind::Prefix:
      out.reused = consumed.length;
      break;
    case Consumed<TextCacheEntry>::Kind::Miss:
      return std::nullopt;
  }
  for (const auto& c : consumed.entry->caches)
    if (c.rotating()) return std::nullopt;
  out.caches = std::move(consumed.entry->caches);
  return out;
}

// Stores the caches of the whole prompt for later requests; failures only skip the store.
void store_prompt_snapshot(const gemma4::Gemma4Text& text, std::span<const uint32_t> prompt,
                           const std::vector<kv_quant::KvCache>& caches, const kv_quant::KvQuant& quant,
                           uint32_t token, const std::string& piece) {
  TextCacheEntry entry;
  entry.caches.reserve(caches.size());
  // Generation keeps extending and cutting the live caches, so the snapshot needs deep copies of
  // its own.
  for (const auto& c : caches) {
    auto copy = c.try_deep_clone();
    if (!copy.ok()) {
      common::log(common::LogLevel::Warn, kTarget,
                  std::string(kName) + ": KV deep-clone failed, skipping prompt-cache store",
                  {{"error", copy.error().display()}});
      return;
    }
    entry.caches.push_back(std::move(copy).value());
  }
  // MLX arrays are lazy; evaluating the copies here computes them, and lets a failure show, before
  // the entry is put in the shared store.
  for (const auto& c : entry.caches) {
    auto evaluated = c.eval_gpu_state();
    if (!evaluated.ok()) {
      common::log(common::LogLevel::Warn, kTarget,
                  std::string(kName) + ": KV pre-eval failed, skipping prompt-cache store",
                  {{"error", evaluated.error().display()}});
      return;
    }
  }
  auto& cache = prompt_cache(family::Family::Gemma4);
  entry.token_ids.assign(prompt.begin(), prompt.end());
  // Hashes are computed from the ids just assigned, with a seed taken from the quantisation key,
  // the same kind of key that consume_prompt_cache looks up with.
  entry.hashes = chained_block_hashes_seeded(entry.token_ids, cache.seed_for(KvQuantKey{quant}));
  entry.quant = KvQuantKey{quant};
  entry.first_token = token;
  entry.first_piece = piece;
  entry.model = model_identity_key(text.model_id);
  cache.with_inner_mut([&](PromptCache<TextCacheEntry>& inner) {
    // The entry is moved from here on, so the log fields below use prompt and token instead.
    if (inner.push(std::move(entry))) {
      COMMON_LOG(common::LogLevel::Debug, kTarget, std::string(kName) + ": full-prompt snapshot saved",
                 {common::LogField::number("prompt_len", prompt.size()),
                  common::LogField::number("token_id", token)});
    }
  });
}

// Row j of hidden states [1, L, H] as [1, 1, H].
Result<Array> hidden_row(const Array& hidden, int32_t j, mlx::Device device) {
  const int32_t width = hidden.shape().back();
  Array row = TRY(hidden.slice({0, j, 0}, {1, j + 1, width}, {1, 1, 1}, device));
  return row.reshape({1, 1, width}, device);
}

}  // namespace

// Returns the emitted steps, at most max_tokens of them. An error from the models ends the call
// and the collected steps are not returned.
Result<std::vector<ProbeStep>> mtp_assistant_generate_greedy(const arch::Architecture& verifier,
                                                             const Gemma4AssistantDrafter& drafter,
                                                             const AssistantRequest& request,
                                                             mlx::Device device) {
  const SpecRequest& base = request.base;
  // One token is held back for the first verifier pass, and at least one more must remain to
  // prefill.
  if (base.prompt.size() < 2) return common::fail(refuse("prompt must have >=2 tokens"));
  // A block counts the last token as well as the drafts, so a size of 1 would leave nothing to
  // draft.
  if (request.block_size < 2) return common::fail(refuse("block_size must be >= 2"));
  Emitter out{base.tokenizer, base.on_step, base.eos_ids, base.cancel, {}};
  // Answered before any model work is done or the prompt cache is touched.
  if (base.max_tokens == 0) return std::move(out.steps);
  const auto* text = verifier.model_if<gemma4::Gemma4Text>();
  if (text == nullptr)
    return common::fail(Error::model("forward_hidden_states_shared_kv: Gemma4 only (assistant MTP)"));
  out.steps.reserve(base.max_tokens);
  const kv_quant::KvQuant quant = resolve_kv_quant(base.kv_quant);
  const uint32_t max_seq = resolve_max_seq(base.max_ctx, verifier);
  const auto head = base.prompt.first(base.prompt.size() - 1);

  std::vector<kv_quant::KvCache> caches;
  size_t reused = 0;
  if (auto resumed = consume_prompt_cache(*text, head, quant, request.prompt_cache_slots)) {
    caches = std::move(resumed->caches);
    reused = resumed->reused;
  } else {
    caches = TRY(make_model_caches(verifier, quant, max_seq)).kv;
  }
  COMMON_LOG(common::LogLevel::Debug, kTarget, std::string(kName) + ": prompt-cache consume",
             {common::LogField::number("prompt_len", base.prompt.size()),
              common::LogField::number("reused_prefix", reused),
              common::LogField::number("tail_len", head.size() - reused)});
  const auto started = Clock::now();
  // Three cases: nothing reused prefills all of head, a partial match runs only the remaining
  // tokens, and a full match needs no prefill at all.
  if (reused == 0) {
    TRY_VOID(prefill_chunked(verifier, head, caches, nullptr, device));
  } else if (reused < head.size()) {
    // At least 1, since a chunk of zero would never advance the loop.
    const size_t chunk = std::max<size_t>(prefill_chunk_for("gemma4"), 1);
    for (size_t start = reused; start < head.size();) {
      // With a chunk of 512, a tail of 1200 tokens runs as 512, 512 and 176.
      const size_t len = std::min(chunk, head.size() - start);
      TRY(verifier.forward_seq_last_k_with_cache(head.subspan(start, len), 1, caches, nullptr, device));
      start += len;
      // Evaluating between chunks keeps lazy work from piling up over the whole tail. The last
      // chunk is left to the verifier pass that follows.
      if (start < head.size())
        for (const auto& c : caches) TRY_VOID(c.eval_gpu_state());
    }
  }
  // A snapshot of raw prefill rows goes on as the prefill it came from and leaves prefill here.
  if (reused > 0 && holds_raw_rows(caches))
    for (auto& c : caches) TRY_VOID(c.exit_prefill(device));

  // The last prompt token gives the first token, the drafter's hidden state and the shared K/V.
  const uint32_t last_prompt = base.prompt.back();
  // The caches now hold everything before this token, so a single-token pass completes the prompt.
  gemma4::SharedKvCapture capture =
      TRY(verifier.forward_hidden_states_shared_kv(std::span(&last_prompt, 1), 1, caches, device));
  int32_t kv_offset = capture.offset;
  uint32_t last_token =
      TRY(argmax_ids(TRY(verifier.logits_from_hidden(capture.hidden, device)), device)).at(0);
  // The drafter is fed the hidden state after the final norm, here and at the end of each round,
  // while logits_from_hidden takes the captured state as it is.
  Array last_hidden = TRY(verifier.apply_final_norm(capture.hidden, device));
  // Stored before the first round, while the caches hold exactly the prompt, and before emit, so a
  // request that ends at its first token still leaves a snapshot.
  store_prompt_snapshot(*text, base.prompt, caches, quant, last_token,
                        resolve_piece(base.tokenizer, true, last_token));
  // A true result from emit ends generation.
  if (out.emit(last_token)) return std::move(out.steps);
  common::log(common::LogLevel::Info, kTarget, std::string(kName) + ": starting (Gemma4-assistant MTP)",
              {common::LogField::number("block_size", request.block_size),
               common::LogField::number("prompt_len", base.prompt.size()),
               common::LogField::number("n_tokens", base.max_tokens),
               {"kv_quant", quant.fmt()}});

  Array sliding_k = std::move(capture.sliding_k), sliding_v = std::move(capture.sliding_v);
  Array full_k = std::move(capture.full_k), full_v = std::move(capture.full_v);
  size_t rounds = 0, total_draft = 0, total_accept = 0;
  double draft_ms = 0.0, verify_ms = 0.0;
  // Captures by reference, so each call reports the counters as they stand at that moment. The
  // rate is 0 when nothing was drafted.
  auto summary = [&] {
    const double rate = total_draft == 0 ? 0.0 : static_cast<double>(total_accept) / total_draft;
    return std::vector<common::LogField>{common::LogField::number("rounds", rounds),
                                         common::LogField::number("emitted", out.steps.size()),
                                         common::LogField::number("total_draft", total_draft),
                                         common::LogField::number("total_accept", total_accept),
                                         common::LogField::number("accept_rate", rate),
                                         common::LogField::number("elapsed_ms", ms_since(started)),
                                         common::LogField::number("draft_ms", draft_ms),
                                         common::LogField::number("verifier_ms", verify_ms),
                                         common::LogField::number("block_size", request.block_size)};
  };

  // Cancellation is tested here once per round, between complete rounds.
  while (out.steps.size() < base.max_tokens && !out.cancelled()) {
    ++rounds;
    // Near the limit the block shrinks to what can still be emitted. With block size 4 and 2
    // tokens left, n is 3, giving 2 drafts and at most 3 outputs, which the emit loop trims to 2.
    const size_t n =
        std::max<size_t>(2, std::min(request.block_size, base.max_tokens - out.steps.size() + 1));
    auto draft_start = Clock::now();
    const std::vector<uint32_t> drafts = TRY(drafter.draft_n(verifier, last_token, last_hidden, sliding_k,
                                                             sliding_v, full_k, full_v, kv_offset, n));
    draft_ms += ms_since(draft_start);
    if (drafts.empty()) break;
    total_draft += drafts.size();

    const auto verify_start = Clock::now();
    // Begins with last_token because it was chosen but never run, so the caches do not hold it
    // yet. predicted[i] is then the verifier's choice after input[i].
    std::vector<uint32_t> input{last_token};
    input.insert(input.end(), drafts.begin(), drafts.end());
    gemma4::SharedKvCapture round =
        TRY(verifier.forward_hidden_states_shared_kv(input, input.size(), caches, device));
    const std::vector<uint32_t> predicted =
        TRY(argmax_ids(TRY(verifier.logits_from_hidden(round.hidden, device)), device));
    // argmax_ids has returned plain ids by now, so the lazy verifier work behind them is included
    // in the time.
    verify_ms += ms_since(verify_start);
    // accepted can reach drafts.size(), and predicted is indexed with it below, so one id per
    // input token is required.
    if (predicted.size() < input.size()) return common::fail(refuse("verifier read-back too short"));
    // Stops at the first mismatch, as later predictions were made after a wrong token. Drafts 5,
    // 9, 3 against predictions 5, 9, 7, 2 give accepted = 2.
    size_t accepted = 0;
    while (accepted < drafts.size() && predicted[accepted] == drafts[accepted]) ++accepted;
    total_accept += accepted;
    // Goes one past the accepted drafts: in that example 5, 9 and 7 are emitted, and 2 is dropped
    // because it followed the rejected 3. Each round thus emits at least one token, even with no
    // draft accepted.
    for (size_t i = 0; i <= accepted && out.steps.size() < base.max_tokens; ++i) {
      // Returning here skips the rollback, which is only needed for another round.
      if (out.emit(predicted[i])) {
        common::log(common::LogLevel::Info, kTarget, std::string(kName) + ": done", summary());
        return std::move(out.steps);
      }
    }

    const int32_t v_before = held_tokens(caches);
    // Keeps last_token and the accepted drafts, accepted + 1 tokens of input. If the caches held
    // 100 tokens before the round, the four inputs make 104 and accepting 2 brings them back to
    // 103.
    TRY_VOID(restore_and_replay_lin(verifier, caches, nullptr, std::nullopt, input, accepted + 1, device));
    const int32_t v_target = held_tokens(caches);
    // Row accepted is the state that predicted the new last_token, the same pairing the first
    // round starts with.
    last_hidden = TRY(verifier.apply_final_norm(
        TRY(hidden_row(round.hidden, static_cast<int32_t>(accepted), device)), device));
    // The verifier's pick after the last accepted draft. It is not in the caches, so it opens the
    // next round's input.
    last_token = predicted[accepted];
    // The round's keys and values were captured before the rollback and still cover rejected
    // drafts. Cutting them to the caches' new length keeps the drafter from attending to those.
    std::tie(sliding_k, sliding_v) = TRY(slice_kv_len(round.sliding_k, round.sliding_v, v_target, device));
    std::tie(full_k, full_v) = TRY(slice_kv_len(round.full_k, round.full_v, v_target, device));
    // The query position has to follow the rolled-back length, or the next mask and rotation would
    // not fit the keys just cut.
    kv_offset = v_target;
    if (common::log_enabled(common::LogLevel::Debug)) {
      common::log(common::LogLevel::Debug, kTarget, "mtp assistant round",
                  {common::LogField::number("round", rounds), common::LogField::number("accept", accepted),
                   common::LogField::number("num_draft", drafts.size()),
                   common::LogField::number("emitted_total", out.steps.size()),
                   common::LogField::number("v_offset_before", v_before),
                   common::LogField::number("v_target", v_target)});
    }
  }
  // Reached when the token limit is met, on cancellation, or when a round has no drafts.
  common::log(common::LogLevel::Info, kTarget, std::string(kName) + ": done", summary());
  return std::move(out.steps);
}

}  // namespace tessel::models::speculative
