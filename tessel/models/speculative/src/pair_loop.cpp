// The round loop of the two-model pairing, shared by greedy and stochastic acceptance: caches
// and prefill, the round's budget, emission, end conditions and rollback are the same; only how
// the draft proposes and how the verifier's answer is read differ.

#include <chrono>
#include <functional>
#include <string>

#include "common/log.h"
#include "tessel/models/speculative/dispatcher.h"
#include "tessel/models/speculative/rollback.h"
#include "tessel/models/speculative/round_state.h"

namespace tessel::models::speculative {
namespace {

constexpr const char* kTarget = "tessel_models::speculative";

using Clock = std::chrono::steady_clock;

uint64_t since_ns(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Takes the last id, so when the logits cover several rows the answer is the one after the newest
// token.
Result<uint32_t> greedy_choice(const mlx::Array& logits, mlx::Device device) {
  const std::vector<uint32_t> ids = TRY(argmax_ids(logits, device));
  if (ids.empty()) return common::fail(Error::model("draft_decode_n: argmax bytes empty"));
  return ids.back();
}

// What one round decided: the drafted tokens, how many were accepted, and the tokens to emit
// (the accepted drafts, then the verifier's own token).
struct Round {
  // Never empty when run() gets it, since n is at least 1; run() takes both its last element and
  // the range short of it.
  std::vector<uint32_t> drafts;
  // Counts from the front of `drafts`: the first rejection ends the round, and later drafts are
  // dropped whatever they were.
  size_t accepted = 0;
  // Holds accepted + 1 tokens, so even a round with every draft refused moves the text on by one.
  std::vector<uint32_t> emit;
};

// Keeps two models in step over one text. Between rounds each model's caches hold the committed
// tokens except its pending ones, which are the first input of its next pass. Call
// setup_as_plain_greedy or setup first, then run() once, since run() moves the steps out. The
// dispatcher and the request are held by reference and must outlive the object.
class PairRun {
 public:
  PairRun(const SpeculativeDispatcher& pair, const SpecRequest& request, std::string name)
      : pair_(pair), request_(request), name_(std::move(name)) {
    out_.tokenizer = request.tokenizer;
    out_.on_step = request.on_step;
    out_.eos_ids = request.eos_ids;
    out_.cancel = request.cancel;
    out_.steps.reserve(request.max_tokens);
  }

  // Caches of both models, each prefilled with the prompt less its last token.
  Result<void> setup(const kv_quant::KvQuant& quant, uint32_t max_seq) {
    const mlx::Device device = pair_.device();
    verifier_ = TRY(make_model_caches(pair_.verifier(), quant, max_seq));
    draft_ = TRY(make_model_caches(pair_.draft(), quant, max_seq));
    // The last prompt token stays out of both caches because a model has to be run on it to give
    // the logits for the first new token.
    const auto head = request_.prompt.first(request_.prompt.size() - 1);
    const auto start = Clock::now();
    TRY_VOID(prefill_chunked(pair_.verifier(), head, verifier_.kv, verifier_.lin_ptr(), device));
    TRY_VOID(prefill_chunked(pair_.draft(), head, draft_.kv, draft_.lin_ptr(), device));
    prefill_ns_ = since_ns(start);
    verifier_pending_ = {request_.prompt.back()};
    draft_pending_ = {request_.prompt.back()};
    return {};
  }

  // Greedy over a verifier whose verify pass gives one-row steps' bits (verifies_as_plain_greedy):
  // its caches as plain greedy generation makes them, the whole prompt prefilled as that
  // generation prefills it and the first token taken from the prefill's logits, so every verify
  // pass starts from the caches and positions a decode step would have; the draft is prefilled
  // with the whole prompt too. False for another verifier (then setup applies). True also when
  // the first token ended the generation.
  Result<bool> setup_as_plain_greedy(const kv_quant::KvQuant& quant, uint32_t max_seq) {
    // Returns before any cache is made or token emitted, so the caller can go on to setup() with
    // the object untouched.
    if (!verifies_as_plain_greedy(pair_.verifier())) return false;
    const mlx::Device device = pair_.device();
    verifier_ = TRY(make_verifier_caches(pair_.verifier(), quant, max_seq));
    draft_ = TRY(make_model_caches(pair_.draft(), quant, max_seq));
    const auto start = Clock::now();
    const mlx::Array logits = TRY(prefill_chunked_logits(pair_.verifier(), request_.prompt, verifier_.kv,
                                                          verifier_.lin_ptr(), device));
    TRY_VOID(prefill_chunked(pair_.draft(), request_.prompt, draft_.kv, draft_.lin_ptr(), device));
    prefill_ns_ = since_ns(start);
    const uint32_t first = TRY(greedy_choice(logits, device));
    // With a budget of 0 the token is still computed but not emitted, and run() then finds its
    // loop condition false at once.
    if (request_.max_tokens > 0) ended_ = out_.emit(first);
    // The prefill covered the whole prompt, so the new token is the one that neither cache holds
    // yet.
    verifier_pending_ = {first};
    draft_pending_ = {first};
    return true;
  }

  // The draft's proposal: n forwards from its pending tokens; `choose` picks each token from
  // that step's logits.
  Result<std::vector<uint32_t>> draft_tokens(
      size_t n, const std::function<Result<uint32_t>(const mlx::Array&)>& choose) {
    const auto start = Clock::now();
    std::vector<uint32_t> drafts;
    drafts.reserve(n);
    // One token as a rule, two after a round whose drafts were all accepted; every later pass
    // feeds just the token chosen before it.
    std::vector<uint32_t> input = draft_pending_;
    for (size_t i = 0; i < n; ++i) {
      mlx::Array logits =
          TRY(pair_.draft().forward_arr_with_cache(input, draft_.kv, draft_.lin_ptr(), pair_.device()));
      const uint32_t token = TRY(choose(logits));
      drafts.push_back(token);
      // The token of the last pass is set here but never run, so n drafts add the pending tokens
      // plus n - 1 to the draft's caches. The rollback in run() counts on this.
      input = {token};
    }
    draft_ns_ += since_ns(start);
    return drafts;
  }

  // The draft's greedy proposal. A Qwen3.5 hybrid draft stops at its final hidden state and
  // takes each token from full_vocab_argmax (the token its head's arg-max names; with a dense
  // head most of it is read from the 8-bit copy, at half its size); any other draft takes the
  // arg-max of its logits.
  Result<std::vector<uint32_t>> draft_greedy(size_t n) {
    const mlx::Device device = pair_.device();
    // The hidden-state path below needs this model type; other drafts go through full logits with
    // the same pending-token handling.
    if (!pair_.draft().model_if<qwen3_5_moe::Qwen3_5MoeText>()) {
      return draft_tokens(n, [device](const mlx::Array& l) { return greedy_choice(l, device); });
    }
    const auto start = Clock::now();
    std::vector<uint32_t> drafts;
    drafts.reserve(n);
    std::vector<uint32_t> input = draft_pending_;
    // The capture call takes a list of layers, but only final_hidden is used from its result.
    const uint32_t first_layer[1] = {0};
    for (size_t i = 0; i < n; ++i) {
      qwen3_5_moe::HotVerifyCapture step = TRY(pair_.draft().forward_verify_capture_hot(
          input, 1, first_layer, draft_.kv, draft_.lin_ptr(), device));
      const uint32_t token =
          TRY(full_vocab_argmax(pair_.draft(), pair_.draft_rows(), {}, {}, step.final_hidden, device));
      drafts.push_back(token);
      input = {token};
    }
    draft_ns_ += since_ns(start);
    return drafts;
  }

  // The verifier's logits [1, n + 1, vocab] over its pending token and the drafts.
  Result<mlx::Array> verify(const std::vector<uint32_t>& drafts) {
    // The pass starts from the pending token, so row j of the result is the verifier's answer to
    // what follows j drafts: row 0 judges the first draft, and row n supplies the extra token when
    // all are accepted.
    const auto start = Clock::now();
    std::vector<uint32_t> input = verifier_pending_;
    input.insert(input.end(), drafts.begin(), drafts.end());
    auto logits = pair_.verifier().forward_seq_last_k_with_cache(input, input.size(), verifier_.kv,
                                                                 verifier_.lin_ptr(), pair_.device());
    verify_ns_ += since_ns(start);
    return logits;
  }
  // MLX evaluates lazily, so much of a pass may run only when its result is read; the callers time
  // that reading and add it here.
  void add_verify_time(uint64_t ns) { verify_ns_ += ns; }

  // Each round takes snapshots, lets `decide` draft and verify, emits, rolls both models back to
  // the accepted prefix and sets the pending tokens. `decide` must return exactly n drafts,
  // because the bookkeeping below compares the accepted count with n.
  Result<std::vector<ProbeStep>> run(const std::function<Result<Round>(size_t n)>& decide,
                                     const char* round_message) {
    const size_t k = request_.k;
    // Set when the first token taken from the prefill already ended the text.
    if (ended_) return std::move(out_.steps);
    while (out_.steps.size() < request_.max_tokens) {
      // Cancellation is looked at between rounds only, so a round under way finishes and its
      // tokens are kept.
      if (out_.cancelled()) {
        common::log(common::LogLevel::Info, kTarget, name_ + ": cancelled \xE2\x80\x94 stopping", summary());
        return std::move(out_.steps);
      }
      ++rounds_;
      // Drafts no more than the budget has room for: with k of 4 and 2 tokens left, n is 2. The
      // floor of 1 keeps a k of 0 from giving an empty round.
      const size_t n = std::max<size_t>(1, std::min(k, request_.max_tokens - out_.steps.size()));
      // Must come before `decide`, which advances both models: a recurrent state cannot be cut
      // back like a list of entries, so it is restored from here and the kept tokens are replayed.
      LinSnapshot verifier_snapshot = TRY(snapshot_lin(verifier_.lin_ptr()));
      LinSnapshot draft_snapshot = TRY(snapshot_lin(draft_.lin_ptr()));
      const int32_t v_before_round = held_tokens(verifier_.kv);
      const int32_t d_before_round = held_tokens(draft_.kv);

      Round round = TRY(decide(n));
      total_draft_ += n;
      total_accept_ += round.accepted;
      for (uint32_t token : round.emit) {
        // A round can give n + 1 tokens, one more than the budget may hold, so the surplus is
        // dropped here.
        if (out_.steps.size() >= request_.max_tokens) break;
        // Returns without a rollback, as neither model is run again.
        if (out_.emit(token)) {
          common::log(common::LogLevel::Info, kTarget, name_ + ": EOS \xE2\x80\x94 stopping", summary());
          return std::move(out_.steps);
        }
      }
      const size_t a = round.accepted;

      const auto rollback_start = Clock::now();
      // Rebuilds what the verifier was fed this round, since the replay needs the tokens
      // themselves.
      std::vector<uint32_t> verified = verifier_pending_;
      verified.insert(verified.end(), round.drafts.begin(), round.drafts.end());
      const int32_t v_offset_before = held_tokens(verifier_.kv);
      // The verifier always has one pending token, so a + 1 keeps it and the accepted drafts. For
      // a pending t, drafts d0 to d3 and two accepted, it keeps t, d0, d1.
      TRY_VOID(restore_and_replay_lin(pair_.verifier(), verifier_.kv, verifier_.lin_ptr(),
                                      std::move(verifier_snapshot), verified, a + 1, pair_.device()));

      std::vector<uint32_t> drafted = draft_pending_;
      // Stops short of the last draft, which the draft model chose but was never fed.
      drafted.insert(drafted.end(), round.drafts.begin(), round.drafts.end() - 1);
      // With every draft accepted, all that was fed stays. Otherwise the pending tokens and the
      // accepted drafts stay: one pending and two accepted of four keep 3 of the 4 tokens fed.
      const size_t draft_keep = a == n ? drafted.size() : draft_pending_.size() + a;
      const int32_t d_offset_before = held_tokens(draft_.kv);
      TRY_VOID(restore_and_replay_lin(pair_.draft(), draft_.kv, draft_.lin_ptr(), std::move(draft_snapshot),
                                      drafted, draft_keep, pair_.device()));

      rollback_ns_ += since_ns(rollback_start);
      // The verifier's own token closes the round and has been run through neither model.
      const uint32_t last = round.emit.back();
      verifier_pending_ = {last};
      // After full acceptance the draft also lacks its own last token, so it gets two: with drafts
      // d0 to d3 all accepted and v from the verifier, it is fed d3, v. After a rejection v alone
      // is enough.
      draft_pending_ =
          a == n ? std::vector<uint32_t>{round.drafts.back(), last} : std::vector<uint32_t>{last};
      // Tested first so that the field list is not built when debug records are off; the two
      // target lengths are read after the rollback.
      if (common::log_enabled(common::LogLevel::Debug)) {
        common::log(common::LogLevel::Debug, kTarget, round_message,
                    {common::LogField::number("round", rounds_), common::LogField::number("accept", a),
                     common::LogField::number("num_draft", n), common::LogField::boolean("rejected", a < n),
                     common::LogField::number("emitted_total", out_.steps.size()),
                     common::LogField::number("v_round_start", v_before_round),
                     common::LogField::number("v_offset_before", v_offset_before),
                     common::LogField::number("v_target", held_tokens(verifier_.kv)),
                     common::LogField::number("d_round_start", d_before_round),
                     common::LogField::number("d_offset_before", d_offset_before),
                     common::LogField::number("d_target", held_tokens(draft_.kv))});
      }
    }
    common::log(common::LogLevel::Info, kTarget, name_ + ": done", summary());
    return std::move(out_.steps);
  }

  // Shared by the three ways a run can end with a record: done, end of sequence and cancelled. The
  // elapsed time starts when the object is made, so it covers cache creation and prefill.
  std::vector<common::LogField> summary() const {
    // A run that ended before its first round has no drafts, and its rate is given as 0.
    const double rate = total_draft_ == 0 ? 0.0 : static_cast<double>(total_accept_) / total_draft_;
    return {common::LogField::number("rounds", rounds_),
            common::LogField::number("emitted", out_.steps.size()),
            common::LogField::number("total_draft", total_draft_),
            common::LogField::number("total_accept_count", total_accept_),
            common::LogField::number("accept_rate", rate),
            common::LogField::number("elapsed_ms", ms(since_ns(started_))),
            common::LogField::number("prefill_ms", ms(prefill_ns_)),
            common::LogField::number("draft_ms", ms(draft_ns_)),
            common::LogField::number("verifier_ms", ms(verify_ns_)),
            common::LogField::number("rollback_ms", ms(rollback_ns_)),
            common::LogField::number("k", request_.k)};
  }

 private:
  const SpeculativeDispatcher& pair_;
  const SpecRequest& request_;
  std::string name_;
  Emitter out_;
  ModelCaches verifier_;
  ModelCaches draft_;
  // Always one token: the newest committed one.
  std::vector<uint32_t> verifier_pending_;
  // One token, or two when the last round accepted every draft.
  std::vector<uint32_t> draft_pending_;
  bool ended_ = false;  // the first token was an end of sequence
  size_t rounds_ = 0;
  size_t total_draft_ = 0;
  size_t total_accept_ = 0;
  uint64_t prefill_ns_ = 0;
  uint64_t draft_ns_ = 0;
  uint64_t verify_ns_ = 0;
  uint64_t rollback_ns_ = 0;
  Clock::time_point started_ = Clock::now();
};

// Row j of logits [1, L, vocab] as [1, vocab].
Result<mlx::Array> logits_row(const mlx::Array& logits, int32_t j, mlx::Device device) {
  const auto shape = logits.shape();
  const int32_t vocab = shape.back();
  // Logits that already have two dimensions are returned as they are, whatever j is.
  if (shape.size() == 2) return logits.try_clone();
  mlx::Array row = TRY(logits.slice({0, j, 0}, {1, j + 1, vocab}, {1, 1, 1}, device));
  return row.reshape({1, vocab}, device);
}

// Applies the request's sampling settings with default penalties and an empty last argument. Draft
// and verifier rows both pass through here, so acceptance compares distributions shaped the same
// way.
Result<std::vector<float>> distribution(const mlx::Array& row, const SamplingParams& sampling) {
  return sampling_distribution(row, sampling, std::nullopt, PenaltyParams{}, {});
}

}  // namespace

// Greedy pairing: a draft is accepted while it equals the verifier's arg-max at its place, so the
// emitted tokens are the verifier's own choices and the draft affects only how many come per pass.
Result<std::vector<ProbeStep>> SpeculativeDispatcher::spec_generate_greedy_cached(
    const SpecRequest& request) const {
  // setup() prefills all but the last prompt token, which needs at least one token ahead of it.
  if (request.prompt.size() < 2)
    return common::fail(
        Error::model("spec_generate_greedy_cached: prompt must have \xE2\x89\xA5"
                     "2 tokens"));
  const kv_quant::KvQuant quant = resolve_kv_quant(request.kv_quant);
  const uint32_t max_seq = resolve_max_seq(request.max_ctx, verifier());
  common::log(common::LogLevel::Info, kTarget,
              "spec_generate_greedy_cached: starting (Phase 3 \xE2\x80\x94 persistent caches + truncate_to)",
              {common::LogField::number("k", request.k),
               common::LogField::number("prompt_len", request.prompt.size()),
               common::LogField::number("n_tokens", request.max_tokens),
               {"kv_quant", quant.fmt()},
               common::LogField::number("max_seq", max_seq)});
  PairRun run(*this, request, "spec_generate_greedy_cached");
  // The first call says whether it did the setup; only on false does the general one run, so the
  // prompt is prefilled once.
  if (!TRY(run.setup_as_plain_greedy(quant, max_seq))) TRY_VOID(run.setup(quant, max_seq));
  const mlx::Device device = device_;
  return run.run(
      [&](size_t n) -> Result<Round> {
        Round round;
        round.drafts = TRY(run.draft_greedy(n));
        const mlx::Array logits = TRY(run.verify(round.drafts));
        const auto start = Clock::now();
        const std::vector<uint32_t> targets = TRY(argmax_ids(logits, device));
        run.add_verify_time(since_ns(start));
        // One answer is needed per draft plus one for the extra token; fewer would let the
        // comparison and the copy below run past the end. The message counts 4 bytes per id.
        if (targets.size() < n + 1) {
          return common::fail(
              Error::model("spec_generate_greedy_cached: argmax bytes=" + std::to_string(targets.size() * 4) +
                           " expected=" + std::to_string(4 * (n + 1))));
        }
        // With drafts 5, 9, 2 and targets 5, 9, 7, 4 this stops at 2, and the round emits 5, 9, 7.
        while (round.accepted < n && round.drafts[round.accepted] == targets[round.accepted])
          ++round.accepted;
        // Copying from the targets covers both cases: the accepted part equals the drafts, and the
        // next entry is the correction or, after full acceptance, the extra token.
        round.emit.assign(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(round.accepted) + 1);
        return round;
      },
      "spec round (cached)");
}

// Sampled pairing: both models' distributions are kept for each drafted place, and the acceptance
// draw weighs one against the other. It always uses setup(), so the first token comes out of the
// first round and not from the prefill.
Result<std::vector<ProbeStep>> SpeculativeDispatcher::spec_generate_stochastic_cached(
    const SpecRequest& request) const {
  if (request.prompt.size() < 2)
    return common::fail(
        Error::model("spec_generate_stochastic_cached: prompt must have \xE2\x89\xA5"
                     "2 tokens"));
  const kv_quant::KvQuant quant = resolve_kv_quant(request.kv_quant);
  const uint32_t max_seq = resolve_max_seq(request.max_ctx, verifier());
  const SamplingParams& sampling = request.sampling;
  // One generator serves drafting, acceptance and the extra token, so changing the order or number
  // of draws changes the output for a given seed.
  Pcg32 rng = Pcg32::seeded(sampling.seed);
  common::log(common::LogLevel::Info, kTarget,
              "spec_generate_stochastic_cached: starting (Leviathan stochastic acceptance)",
              {common::LogField::number("k", request.k),
               common::LogField::number("prompt_len", request.prompt.size()),
               common::LogField::number("n_tokens", request.max_tokens),
               {"kv_quant", quant.fmt()},
               common::LogField::number("max_seq", max_seq),
               common::LogField::number("temperature", sampling.temperature),
               common::LogField::number("top_p", sampling.top_p),
               common::LogField::number("top_k", sampling.top_k),
               common::LogField::number("seed", sampling.seed.value_or(Pcg32::kDefaultSeed))});
  PairRun run(*this, request, "spec_generate_stochastic_cached");
  TRY_VOID(run.setup(quant, max_seq));
  const mlx::Device device = device_;
  return run.run(
      [&](size_t n) -> Result<Round> {
        Round round;
        // Keeps the exact distribution each draft was drawn from, in draft order, because the
        // acceptance test needs it later.
        std::vector<std::vector<float>> q;
        q.reserve(n);
        round.drafts = TRY(run.draft_tokens(n, [&](const mlx::Array& logits) -> Result<uint32_t> {
          const mlx::Array row = TRY(logits_row(logits, 0, device));
          q.push_back(TRY(distribution(row, sampling)));
          return sample_index(q.back(), rng);
        }));
        const mlx::Array logits = TRY(run.verify(round.drafts));
        const auto start = Clock::now();
        std::vector<std::vector<float>> p;
        p.reserve(n + 1);
        // Goes one past the drafts: p[j] judges draft j, and p[n] is there for the extra token.
        // All rows are read before any is judged.
        for (size_t j = 0; j <= n; ++j) {
          const mlx::Array row = TRY(logits_row(logits, static_cast<int32_t>(j), device));
          p.push_back(TRY(distribution(row, sampling)));
        }
        run.add_verify_time(since_ns(start));
        std::optional<uint32_t> replacement;
        while (round.accepted < n) {
          // An empty result means the draft was accepted; a value is the token to emit in its
          // place, and it ends the round.
          replacement =
              TRY(stochastic_accept(p[round.accepted], q[round.accepted], round.drafts[round.accepted], rng));
          if (replacement) break;
          ++round.accepted;
        }
        round.emit.assign(round.drafts.begin(),
                          round.drafts.begin() + static_cast<std::ptrdiff_t>(round.accepted));
        // A rejection ends with its replacement, full acceptance with a draw from p[n]. For n of
        // 3, one accepted gives d0 and the replacement; three accepted give d0, d1, d2 and the
        // draw.
        round.emit.push_back(replacement ? *replacement : sample_index(p[n], rng));
        return round;
      },
      "spec round (stochastic)");
}

}  // namespace tessel::models::speculative
