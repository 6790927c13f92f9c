#include "tessel/models/text_generation/generate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/kv_cache/kv_cache.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/prompt_cache/reuse_rules.h"
#include "tessel/models/text_generation/logit_diagnostics.h"

namespace tessel::models {
namespace {

using Clock = std::chrono::steady_clock;
using kv_quant::KvCache;
using kv_quant::KvQuant;

std::string fmt_ms(double ms) { return std::to_string(ms); }

uint64_t resident_bytes(const LayerCaches& caches) {
  uint64_t total = 0;
  for (const auto& c : caches.kv) total += c.resident_bytes();
  for (const auto& c : caches.linear) total += static_cast<uint64_t>(c.resident_bytes());
  return total;
}

// Finishes the pending work of every linear-attention state, so the next chunk's graph starts
// from evaluated states instead of growing over the whole prompt.
Result<void> eval_linear_states(const LayerCaches& caches) {
  for (const auto& c : caches.linear) TRY_VOID(c.eval_for_spill());
  return {};
}

// The caches' state between two prompt chunks: `eval` of every KV cache, then every
// linear-attention state; the first error.
template <class Eval>
Result<void> eval_between_chunks(const LayerCaches& caches, Eval&& eval) {
  for (const auto& c : caches.kv) TRY_VOID(eval(c));
  return eval_linear_states(caches);
}

// A prompt is read in chunks; a run whose caller stopped it (it gave way to another request)
// ends between two chunks instead of reading the rest of a long prompt for nobody.
bool stop_requested(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

Error stopped_while_reading(size_t position, size_t prompt_len) {
  return Error::other("the run was stopped while it read its prompt, at token " + std::to_string(position) + " of " +
                      std::to_string(prompt_len));
}

Result<uint32_t> read_token(const mlx::Array& chosen) {
  auto bytes = TRY(chosen.to_bytes());
  if (bytes.size() < 4) return common::fail(Error::mlx("token read-back: fewer than 4 bytes"));
  uint32_t id = 0;
  std::memcpy(&id, bytes.data(), 4);
  return id;
}

// The recurrent states a prefill keeps where a chunk ends on a block boundary, for a snapshot the
// SSD tier may spill (see TextSnapshot::block_lin_caches).
struct BlockStates {
  size_t len = 0;  // the position to keep them at; 0: none
  std::vector<kv_quant::LinearAttnCache> states;

  // Keeps copies of the states as they stand (already evaluated); a failed copy keeps none, which
  // only leaves the snapshot out of the tier.
  void keep(const TextFamily& family, const LayerCaches& caches) {
    auto copied = [&]() -> Result<std::vector<kv_quant::LinearAttnCache>> {
      std::vector<kv_quant::LinearAttnCache> out;
      out.reserve(caches.linear.size());
      for (const auto& c : caches.linear) out.push_back(TRY(c.try_deep_clone()));
      return out;
    }();
    if (copied.ok()) {
      states = std::move(copied).value();
      return;
    }
    common::log(common::LogLevel::Warn, family.target,
                family.word + " generate_greedy: copy of the recurrent states at a block boundary failed; the "
                              "snapshot will not be spilled",
                {{"error", copied.error().display()}, {"position", std::to_string(len)}});
  }
};

// The end of the prompt chunk that starts at pos: a chunk length on, not past the end, and cut at
// `stop` when the chunk would run over it.
size_t chunk_end(size_t pos, size_t chunk, size_t size, size_t stop) {
  const size_t end = std::min(pos + chunk, size);
  return pos < stop && stop < end ? stop : end;
}

// The same for a prefill that runs raw to the end of its prompt: the last few rows join the
// chunk before them, so that every chunk takes the prefill products and each row gets the bits
// it gets in the prefill of any longer prompt (see kMinPrefillRows). Not for a model with routed
// experts, whose chunks stay those of the family's length (TextFamily::routes_experts).
size_t raw_chunk_end(const TextFamily& family, size_t pos, size_t chunk, size_t size, size_t stop) {
  size_t end = std::min(pos + chunk, size);
  if (!family.routes_experts && size - end < kMinPrefillRows) end = size;
  return pos < stop && stop < end ? stop : end;
}

// Independent copies of every KV cache and linear-attention state, in layer order; the first
// failure.
Result<LayerCaches> copy_caches(const LayerCaches& caches) {
  LayerCaches out;
  out.kv.reserve(caches.kv.size());
  for (const auto& c : caches.kv) out.kv.push_back(TRY(c.try_deep_clone()));
  out.linear.reserve(caches.linear.size());
  for (const auto& c : caches.linear) out.linear.push_back(TRY(c.try_deep_clone()));
  return out;
}

// Copies of a run's caches as they stand at the end of a raw prefill, for its snapshot; they
// share the rows with the run. Empty when not asked for or when a copy failed (which only leaves
// the snapshot to copy the caches after the prefill, as other runs do).
struct RawRows {
  bool wanted = false;
  std::optional<LayerCaches> copy;

  void take(const TextFamily& family, const LayerCaches& caches) {
    if (!wanted) return;
    auto copied = copy_caches(caches);
    if (copied.ok()) {
      copy = std::move(copied).value();
      return;
    }
    common::log(common::LogLevel::Warn, family.target,
                family.word + " generate_greedy: copy of the prompt's raw rows failed; the snapshot keeps the decoding "
                              "caches",
                {{"error", copied.error().display()}});
  }
};

size_t chunk_length(const TextFamily& family, size_t limit = 0) {
  const size_t chunk = prefill_chunk_for(family::row(family.family).model_type);
  return std::max<size_t>(limit > 0 ? std::min(chunk, limit) : chunk, 1);
}

// The post-prefill snapshot: evaluated copies of the run's caches, so the decode that follows
// cannot change what the cache holds. A failed copy or evaluation only skips the store.
// `prompt`: the tokens the caches hold; `resumed`: the run continued a stored prefix, cut back from
// the slot `cut_from` (CacheReuse::cut_from).
void push_snapshot(const TextFamily& family, const GenerateArgs& args, std::span<const uint32_t> prompt,
                   const LayerCaches& caches, BlockStates block_states, RawRows raw, const mlx::Array& row,
                   const mlx::Array& chosen, const std::string& piece, uint32_t token, bool resumed,
                   std::optional<uint64_t> cut_from) {
  TextSnapshot snapshot;
  if (!block_states.states.empty()) {
    snapshot.block_lin_caches = std::move(block_states.states);
    snapshot.block_state_len = block_states.len;
  }
  auto copied = [&]() -> Result<void> {
    LayerCaches copy = raw.copy ? std::move(*raw.copy) : TRY(copy_caches(caches));
    snapshot.caches = std::move(copy.kv);
    snapshot.lin_caches = std::move(copy.linear);
    for (const auto& c : snapshot.caches) TRY_VOID(c.eval_gpu_state());
    for (const auto& c : snapshot.lin_caches) TRY_VOID(c.eval_for_spill());
    return {};
  }();
  if (!copied.ok()) {
    const char* what = family.linear_attention ? "KV/lin caches" : "KV caches";
    const std::string message =
        resumed && !family.resumed_pre_eval_message.empty()
            ? family.resumed_pre_eval_message
            : family.word + " generate_greedy: pre-eval of " + what + " failed, skipping prompt cache store";
    common::log(common::LogLevel::Warn, family.target, message, {{"error", copied.error().display()}});
    return;
  }
  snapshot.token_ids.assign(prompt.begin(), prompt.end());
  snapshot.first_piece = piece;
  snapshot.first_logprobs = capture_logprobs(row, chosen, 20);
  snapshot.quant = KvQuantKey{args.kv_quant};
  snapshot.first_token = token;
  snapshot.resume_every = family.routes_experts ? chunk_length(family) : 1;
  family.push_snapshot(std::move(snapshot), resumed, cut_from);
}


// What a prompt's reading takes from the run: when to stop, and how long a chunk may be.
struct PrefillRun {
  const std::atomic<bool>* stop = nullptr;
  size_t chunk_limit = 0;
};


// The first capacity and the ceiling (0: none) of a run's caches.
std::pair<uint32_t, uint32_t> cache_sizes(const TextFamily& family, std::optional<int32_t> max_ctx_override) {
  constexpr uint32_t kInitial = 4096;
  switch (family.kv_sizing) {
    case KvSizing::ModelCeiling:
      // The override is clamped to the model's maximum before any cache is sized.
      return kv_cache::kv_max_seq_and_ceiling(
          max_ctx_override, static_cast<int32_t>(std::min<uint32_t>(family.max_position_embeddings, INT32_MAX)));
    case KvSizing::OverrideCapacity:
      if (max_ctx_override && *max_ctx_override > 0) return {static_cast<uint32_t>(*max_ctx_override), 0};
      if (max_ctx_override) {
        common::log(common::LogLevel::Warn, "tessel_models::kv_cache",
                    "max_ctx_override <= 0 treated as unset; using arch default",
                    {{"max_ctx_override", std::to_string(*max_ctx_override)}});
      }
      return {kInitial, 0};
  }
  return {kInitial, 0};
}

// One step of a blockwise tail (see prefill_tail) taken by every KV cache; the first error.
Result<void> each_kv_cache(const TextFamily& family, LayerCaches& caches, size_t position, const char* what,
                           const std::function<Result<void>(KvCache&)>& step) {
  for (auto& c : caches.kv) {
    auto done = step(c);
    if (!done.ok()) {
      common::log(common::LogLevel::Error, family.target,
                  family.word + " generate_greedy: " + what + " failed, aborting generation",
                  {{"error", done.error().display()}, {"position", std::to_string(position)}});
      return done;
    }
  }
  return {};
}

// Every KV cache holds its rows up to a block boundary as a block of it reads back
// (KvCache::store_mirror_rows).
Result<void> store_block_rows(const TextFamily& family, LayerCaches& caches, mlx::Device device, size_t position) {
  return each_kv_cache(family, caches, position, "storing the rows of a block",
                       [device](KvCache& c) { return c.store_mirror_rows(device); });
}

// The rest of a prompt after a reused prefix, in chunks, on caches that already decode; they are
// evaluated between chunks. The logits of the last chunk.
//
// Blockwise (a run whose prompt the SSD tier may serve from any block-aligned prefix): no chunk
// runs over a block boundary, and at each one the caches hold their rows as a block of them reads
// back. A prompt served from the block of any boundary then runs the very chunks, over the very
// rows, that its fresh prefill ran past that boundary.
Result<mlx::Array> prefill_tail(const TextFamily& family, std::span<const uint32_t> tail, LayerCaches& caches,
                                size_t prefix_len, BlockStates& block_states, bool blockwise, mlx::Device device,
                                const PrefillRun& run) {
  const size_t chunk = chunk_length(family, run.chunk_limit);
  // The block states' position within the tail; one before it is out of reach.
  const size_t stop =
      block_states.len > 0 && block_states.len >= prefix_len ? block_states.len - prefix_len : SIZE_MAX;
  if (stop == 0) block_states.keep(family, caches);
  const auto on_boundary = [&](size_t end) { return blockwise && (prefix_len + end) % kBlockTokens == 0; };
  // A cache whose type keeps no decode mirror attends over one for the tail (its chunks stay in
  // the activations' type) and drops it at the tail's end.
  if (blockwise)
    TRY_VOID(each_kv_cache(family, caches, prefix_len, "decoding the stores for the prompt's rest",
                           [device](KvCache& c) { return c.begin_block_tail(device); }));
  const auto end_tail = [&](Result<mlx::Array> out) -> Result<mlx::Array> {
    if (!blockwise) return out;
    // The logits are done before their caches' rows are replaced.
    TRY_VOID(out.value().eval());
    const size_t prompt_len = prefix_len + tail.size();
    if (on_boundary(tail.size())) TRY_VOID(store_block_rows(family, caches, device, prompt_len));
    TRY_VOID(each_kv_cache(family, caches, prompt_len, "storing the prompt's last rows",
                           [device](KvCache& c) { return c.end_block_tail(device); }));
    return out;
  };
  for (size_t pos = 0, end = 0; pos < tail.size(); pos = end) {
    if (stop_requested(run.stop)) return common::fail(stopped_while_reading(prefix_len + pos, prefix_len + tail.size()));
    end = chunk_end(pos, chunk, tail.size(), stop);
    if (blockwise) end = std::min(end, pos + kBlockTokens - (prefix_len + pos) % kBlockTokens);
    const size_t n = end - pos;
    auto out = family.forward_chunk(tail.subspan(pos, n), caches);
    if (!out.ok()) {
      if (family.tail_failed_message.empty()) {
        common::log(common::LogLevel::Error, family.target,
                    "generate_greedy: prefix tail chunk failed, aborting generation",
                    {{"error", out.error().display()}, {"prompt_len", std::to_string(prefix_len + tail.size())}});
      } else {
        common::log(common::LogLevel::Error, family.target, family.tail_failed_message,
                    {{"error", out.error().display()}, {"prefix_len", std::to_string(prefix_len)},
                     {"tail_len", std::to_string(tail.size())}});
      }
      return out;
    }
    if (pos + n >= tail.size()) return end_tail(std::move(out));
    auto ev = eval_between_chunks(caches, [](const KvCache& c) { return c.eval_gpu_state(); });
    if (!ev.ok()) {
      common::log(common::LogLevel::Error, family.target,
                  family.tail_eval_failed_message.empty()
                      ? std::string("generate_greedy: prefix tail chunk cache eval failed, aborting generation")
                      : family.tail_eval_failed_message,
                  {{"error", ev.error().display()}, {"chunk_len", std::to_string(n)}});
      return common::fail(std::move(ev).error());
    }
    if (on_boundary(end)) TRY_VOID(store_block_rows(family, caches, device, prefix_len + end));
    if (end == stop) block_states.keep(family, caches);
  }
  return common::fail(Error::model("generate_greedy: prefix tail produced no logits (empty tail)"));
}

// Whether a prefill that kept its recurrent states at a block boundary goes on from there as a
// prompt served from that block would: the block can be written (every attended layer's rows
// fit one), so the caches leave prefill there as the block reads back and the rest of the prompt
// is the block's tail.
bool resumes_as_stored(const BlockStates& block_states, const LayerCaches& caches) {
  return !block_states.states.empty() && !kinds_lack_block_rows(caches.kv, caches.linear);
}

// Every KV cache leaves prefill; each failure is logged, the first returned.
Result<void> end_prefill(const TextFamily& family, LayerCaches& caches, mlx::Device device) {
  std::optional<Error> error;
  for (auto& c : caches.kv) {
    auto ex = c.exit_prefill(device);
    if (!ex.ok()) {
      common::log(common::LogLevel::Error, "tessel_models::decode_loop",
                  "prefill: exit_prefill quantization failed, aborting generation",
                  {{"arch", family.arch}, {"error", ex.error().display()}});
      if (!error) error.emplace(std::move(ex).error());
    }
  }
  if (error) return common::fail(std::move(*error));
  return {};
}

// The text prompt in chunks of the family's prefill length, the caches evaluated between chunks;
// on a failure every cache leaves prefill and the first error is returned. The logits of the
// last chunk.
//
// Where the prefill keeps recurrent states at a block boundary for the SSD tier, the caches leave
// prefill there as the block will read back (exit_prefill_as_stored) and the rest of the prompt
// runs as prefill_tail runs it for a prompt served from that block. A block holds a quantized
// layer's codes, not its raw rows: so the tokens after the boundary attend over the codes of the
// tokens before it, fresh and served alike, and the two answer with the same bits. A blockwise
// run (see prefill_tail) leaves prefill so at the first block boundary, as a prompt served from
// any block-aligned prefix has left it by then.
//
// The caches may already hold the prompt's first `start` rows, raw (a snapshot that resumes
// anywhere); the prefill then goes on from there. A prefill that runs raw to the end hands its
// raw rows to `raw` just before the end of prefill encodes them.
Result<mlx::Array> prefill_text(const TextFamily& family, std::span<const uint32_t> prompt, size_t start,
                                LayerCaches& caches, mlx::Device device, BlockStates& block_states, bool blockwise,
                                RawRows& raw, const PrefillRun& run) {
  const size_t chunk = chunk_length(family, run.chunk_limit);
  std::optional<mlx::Array> logits;
  std::optional<Error> error;
  size_t stored_at = 0;  // where the caches left prefill as stored; 0: at the end of the prompt
  const size_t leave_at = blockwise ? kBlockTokens : block_states.len;
  for (size_t pos = start, end = 0; pos < prompt.size(); pos = end) {
    if (stop_requested(run.stop)) {
      error.emplace(stopped_while_reading(pos, prompt.size()));
      break;
    }
    end = blockwise ? chunk_end(pos, chunk, prompt.size(), leave_at)
                    : raw_chunk_end(family, pos, chunk, prompt.size(), leave_at);
    const size_t n = end - pos;
    auto out = family.forward_chunk(prompt.subspan(pos, n), caches);
    if (!out.ok()) {
      common::log(common::LogLevel::Error, "tessel_models::decode_loop", "prefill chunk failed, aborting generation",
                  {{"arch", family.arch}, {"error", out.error().display()},
                   {"prompt_len", std::to_string(prompt.size())}});
      error.emplace(std::move(out).error());
      break;
    }
    if (pos + n >= prompt.size()) {
      logits = std::move(out).value();
      break;
    }
    auto ev = eval_between_chunks(caches, [](const KvCache& c) { return c.eval_prefill_state(); });
    if (!ev.ok()) {
      common::log(common::LogLevel::Error, "tessel_models::decode_loop",
                  "prefill chunk cache eval failed, aborting generation",
                  {{"arch", family.arch}, {"error", ev.error().display()}, {"chunk_len", std::to_string(n)}});
      error.emplace(std::move(ev).error());
      break;
    }
    if (end != leave_at) continue;
    if (!blockwise) {
      block_states.keep(family, caches);
      if (!resumes_as_stored(block_states, caches)) continue;
    }
    for (auto& c : caches.kv) {
      auto ex = c.exit_prefill_as_stored(device);
      if (!ex.ok()) {
        common::log(common::LogLevel::Error, "tessel_models::decode_loop",
                    "prefill: exit_prefill at the block boundary failed, aborting generation",
                    {{"arch", family.arch}, {"error", ex.error().display()}, {"position", std::to_string(end)}});
        if (!error) error.emplace(std::move(ex).error());
      }
    }
    stored_at = end;
    break;
  }
  // A prefill that ran raw to the end with its logits leaves the end of prefill to the caller
  // (end_prefill), once the first token is out: it encodes the whole prompt, which the first
  // token does not wait for.
  if (!error && stored_at == 0 && logits) {
    raw.take(family, caches);
    return std::move(*logits);
  }
  if (auto ended = end_prefill(family, caches, device); !ended.ok() && !error) error.emplace(std::move(ended).error());
  if (error) return common::fail(std::move(*error));
  if (stored_at > 0) {
    BlockStates kept_already;
    return prefill_tail(family, prompt.subspan(stored_at), caches, stored_at, kept_already, blockwise, device, run);
  }
  if (family.empty_prompt_error) return common::fail(family.empty_prompt_error());
  return common::fail(Error::model("prefill produced no logits (empty prompt), arch=" + family.arch));
}

// A multimodal prompt in one pass from its embeddings; every cache leaves prefill even after a
// failure, and the first error is returned.
Result<mlx::Array> prefill_embeddings(const TextFamily& family, const PromptEmbeddings& input,
                                      std::vector<KvCache>& caches, size_t prompt_len, mlx::Device device) {
  std::optional<Error> error;
  std::optional<mlx::Array> logits;
  if (!family.forward_embeddings) {
    error.emplace(Error::model(family.arch + " generate_greedy: this family takes no image input"));
  } else {
    auto out = family.forward_embeddings(input, caches);
    if (out.ok()) {
      logits = std::move(out).value();
    } else {
      common::log(common::LogLevel::Error, family.target,
                  family.word + " generate_greedy: image prefill failed, aborting generation",
                  {{"error", out.error().display()}, {"prompt_len", std::to_string(prompt_len)}});
      error.emplace(std::move(out).error());
    }
  }
  for (auto& c : caches) {
    auto ex = c.exit_prefill(device);
    if (!ex.ok()) {
      common::log(common::LogLevel::Error, family.target,
                  family.word + " generate_greedy: image exit_prefill quantization failed, aborting generation",
                  {{"error", ex.error().display()}});
      if (!error) error.emplace(std::move(ex).error());
    }
  }
  if (error) return common::fail(std::move(*error));
  if (!logits) return common::fail(Error::model(family.word + " generate_greedy: image prefill produced no logits"));
  return std::move(*logits);
}

// The records of a run that resumes a stored prefix: the family's own INFO record, else the
// generic ones.
void log_prefix_reuse(const TextFamily& family, CacheReuse::Kind kind, size_t prompt_size, size_t prefix_len) {
  const auto log = [&](common::LogLevel level, const std::string& message, std::vector<common::LogField> fields) {
    common::log(level, family.target, message, std::move(fields));
  };
  const std::string prompt_len = std::to_string(prompt_size);
  const std::string prefix = std::to_string(prefix_len);
  const std::string tail_len = std::to_string(prompt_size - prefix_len);
  if (!family.prefix_hit_message.empty()) {
    log(common::LogLevel::Info, family.prefix_hit_message,
        {{"arch", family.arch}, {"prefix_len", prefix}, {"tail_len", tail_len}});
    return;
  }
  if (kind == CacheReuse::Kind::PrefixExact) {
    COMMON_LOG(common::LogLevel::Debug, family.target,
        family.word + " generate_greedy: prompt cache PREFIX-EXACT HIT (B1 SWA snapshot/restore \xE2\x80\x94 restore + "
                     "tail-only re-prefill)",
        {{"prompt_len", prompt_len}, {"prefix_len", prefix}, {"tail_len", tail_len}});
  } else {
    COMMON_LOG(common::LogLevel::Debug, family.target, family.word + " generate_greedy: prompt cache PREFIX HIT (cut back + tail re-prefill)",
        {{"prompt_len", prompt_len}, {"effective_blocks", std::to_string(prefix_len / kBlockTokens)},
         {"prefix_len", prefix}});
  }
  COMMON_LOG(common::LogLevel::Debug, family.target, family.word + " generate_greedy: PREFIX path \xE2\x80\x94 tail re-prefill only",
      {{"prompt_len", prompt_len}, {"prefix_len", prefix}, {"tail_len", tail_len}});
}

// Whether a run's answer is prefilled onto its prompt's snapshot (keep_answer): where the family's
// cache serves longer prompts and raw rows resume anywhere (not past routed experts, whose rows
// depend on the chunk they ran in, nor over a recurrent state, which a snapshot cannot be cut
// back from).
bool keeps_answers(const TextFamily& family) {
  return family.serves_longer_prompts && !family.routes_experts && !family.linear_attention;
}

// A chat's next prompt is this one, the answer it got and a new message: the prompt's snapshot
// takes the answer too (every token but the last, which the run never fed forward), so the next
// turn prefills only its new message, and the snapshot takes the place of the prompt's. The
// answer is prefilled onto the prompt's raw rows once it is complete, in the buffer they are in
// (nothing is copied), so its rows are a prefill's, not the decode steps'. A fresh prefill of the
// next prompt reads the answer in another chunk, though, whose sums round differently: a turn
// resumed past an answer may part from that prefill by a rounding step of its logits, where one
// resumed within a prompt does not. Not kept for an answer too short to take the prefill products,
// nor for a run that was stopped; a failure leaves the prompt's snapshot as it was.
void keep_answer(const TextFamily& family, const GenerateArgs& args, DecodeContext& ctx, LayerCaches rows,
                 const std::vector<ProbeStep>& steps, const PrefillRun& run) {
  if (steps.size() < kMinPrefillRows + 1 || ctx.cancelled()) return;
  std::vector<uint32_t> tokens(args.prompt.begin(), args.prompt.end());
  for (size_t i = 0; i + 1 < steps.size(); ++i) tokens.push_back(steps[i].token_id);
  BlockStates no_states;
  RawRows raw{true, std::nullopt};
  const auto start = Clock::now();
  const auto kept = [&]() -> Result<void> {
    mlx::Array logits =
        TRY(prefill_text(family, tokens, args.prompt.size(), rows, args.device, no_states, false, raw, run));
    if (!raw.copy) return common::fail(Error::model("the answer's prefill kept no raw rows"));
    mlx::Array row = TRY(logits.reshape({1, family.vocab_size}, args.device));
    mlx::Array chosen = TRY(choose_token(ctx, row, false));
    TRY_VOID(chosen.eval());
    const uint32_t token = TRY(read_token(chosen));
    rows = LayerCaches{};
    push_snapshot(family, args, tokens, rows, BlockStates{}, std::move(raw), row, chosen,
                  resolve_piece(args.tokenizer, true, token), token, true, std::nullopt);
    return {};
  }();
  if (kept.ok()) {
    common::log(common::LogLevel::Info, family.target, family.word + " generate_greedy: kept the answer's rows",
                {{"prompt_len", std::to_string(args.prompt.size())},
                 {"answer_len", std::to_string(tokens.size() - args.prompt.size())},
                 {"prefill_ms", fmt_ms(std::chrono::duration<double, std::milli>(Clock::now() - start).count())}});
  } else {
    common::log(common::LogLevel::Warn, family.target,
                family.word + " generate_greedy: the answer's rows were not kept; the next turn prefills the answer",
                {{"error", kept.error().display()}, {"prompt_len", std::to_string(args.prompt.size())}});
  }
}

// The snapshot the family's prompt cache offers for the run. A decoding constraint must judge
// the first token itself (the stored one may be one it forbids), so an identical prompt does not
// replay its stored first token under one: its snapshot serves the prompt as a prefix instead.
std::optional<CacheReuse> find_reuse(const TextFamily& family, const GenerateArgs& args) {
  if (!family.lookup || args.embeddings != nullptr) return std::nullopt;
  return family.lookup(args.prompt, args.kv_quant, args.prompt_cache_slots, args.constraint == nullptr);
}

// The NaN count and largest magnitude of logits [1, vocab], read back to the host.
Result<LogitCheck> check_logits(const mlx::Array& row) {
  TRY_VOID(row.eval());
  const auto host = TRY(row.to_bytes());
  return LogitCheck{count_nan_in_bytes(host, row.dtype()), max_abs_from_bytes(host, row.dtype())};
}

Result<DecodeStats> decode_rest(const TextFamily& family, DecodeContext& ctx, uint32_t first,
                                std::vector<ProbeStep>& steps, const ForwardStep& step_fn,
                                std::optional<uint32_t> forced) {
  if (family.decode) return family.decode(ctx, first, steps, step_fn, forced);
  return pipelined_decode(ctx, first, steps, step_fn, forced);
}

}  // namespace

std::vector<KvQuant> layer_cache_types(size_t num_layers, const KvQuant& run) {
  std::vector<KvQuant> types(num_layers, KvQuant(KvQuant::Kind::K8V8));
  if (num_layers <= 10) return types;
  for (size_t i = 2; i < num_layers - 8; ++i) types[i] = run;
  return types;
}

Result<std::vector<KvCache>> create_layer_caches(size_t num_layers, const KvQuant& run, uint32_t capacity,
                                                 uint32_t ceiling, std::span<const int32_t> windows) {
  std::vector<KvCache> caches;
  caches.reserve(num_layers);
  bool warned = false;
  const auto types = layer_cache_types(num_layers, run);
  for (size_t i = 0; i < num_layers; ++i) {
    std::optional<int32_t> window;
    if (i < windows.size() && windows[i] > 0) window = windows[i];
    auto cache = KvCache::with_quant_max_seq_window(types[i], capacity, window);
    if (!cache.ok()) {
      if (!warned) {
        common::log(common::LogLevel::Warn, "tessel_models::kv_cache",
                    "KV cache type not stored by this build; affected layers keep plain bf16 K and V",
                    {{"kv_quant", types[i].fmt()}, {"reason", cache.error().display()}});
        warned = true;
      }
      cache = KvCache::with_quant_max_seq_window(KvQuant(KvQuant::Kind::None), capacity, window);
      if (!cache.ok()) return common::fail(std::move(cache).error());
    }
    KvCache c = std::move(cache).value();
    if (ceiling > 0) c.set_ceiling(ceiling);
    c.set_layer_index(i);
    c.enter_prefill();
    caches.push_back(std::move(c));
  }
  return caches;
}

Result<std::vector<ProbeStep>> run_text_generation(const TextFamily& family, GenerateArgs& args) {
  // The family's row holds its chunk size and mask rule; a family left unnamed is a programming
  // fault, refused here rather than read past the table.
  if (family.family == family::Family::Count)
    return common::fail(Error::other(family.arch + " generate_greedy: the text family names no family row"));
  const auto log = [&](common::LogLevel level, const std::string& message, std::vector<common::LogField> fields) {
    common::log(level, family.target, message, std::move(fields));
  };
  log(common::LogLevel::Info, "generate_greedy: selected KV cache quant",
      {{"arch", family.arch},
       {"kv_quant", args.kv_quant.debug()},
       {"max_ctx_override", args.max_ctx_override ? "Some(" + std::to_string(*args.max_ctx_override) + ")" : "None"},
       {"prompt_cache_slots", std::to_string(args.prompt_cache_slots)},
       {"has_image", args.embeddings != nullptr ? "true" : "false"}});
  std::vector<ProbeStep> steps;
  if (args.max_tokens == 0) return steps;
  steps.reserve(std::min<size_t>(args.max_tokens, 1 << 16));

  DecodeContext ctx;
  ctx.constraint = args.constraint;
  ctx.eos_ids.assign(args.eos_ids.begin(), args.eos_ids.end());
  StepCallback no_callback = [](const ProbeStep&) { return std::optional<uint32_t>(); };
  ctx.on_step = args.on_step != nullptr ? args.on_step : &no_callback;
  ctx.arch = family.arch;
  ctx.n_tokens = static_cast<uint32_t>(std::min<size_t>(args.max_tokens, UINT32_MAX));
  ctx.tokenizer = args.tokenizer;
  ctx.sampling = args.sampling;
  Pcg32 default_rng = Pcg32::seeded(args.sampling->seed);
  ctx.rng = args.rng != nullptr ? args.rng : &default_rng;
  ctx.penalties = args.penalties;
  std::vector<uint32_t> own_ids;
  ctx.history = args.out_ids != nullptr ? args.out_ids : &own_ids;
  ctx.vocab_size = family.vocab_size;
  ctx.device = args.device;
  ctx.resolve_pieces = true;
  ctx.cancel = args.cancel;
  if (family::row(family.family).checks_every_step) ctx.check_logits = check_logits;

  const auto store_kv_bytes = [&](uint64_t bytes) {
    if (family.store_kv_bytes) family.store_kv_bytes(bytes);
  };
  const auto log_profile = [&](const DecodeStats& stats, double prefill_ms, const char* cache_path, size_t reused) {
    const double fwd = static_cast<double>(stats.forward_ns) / 1e6;
    const double ev = static_cast<double>(stats.eval_ns) / 1e6;
    const double all = static_cast<double>(stats.step_ns) / 1e6;
    const double d = std::max<double>(stats.n_steps, 1);
    common::log(common::LogLevel::Info, "decode_profile", "decode_profile",
                {{"arch", family.arch}, {"cache_path", cache_path}, {"reused_len", std::to_string(reused)},
                 {"n_steps", std::to_string(stats.n_steps)}, {"prefill_ms", fmt_ms(prefill_ms)},
                 {"forward_total_ms", fmt_ms(fwd)},
                 {"eval_total_ms", fmt_ms(ev)}, {"step_total_ms", fmt_ms(all)},
                 {"forward_per_step_ms", fmt_ms(fwd / d)}, {"eval_per_step_ms", fmt_ms(ev / d)}});
  };

  // Exact hit: the stored first token is replayed and decoding resumes on a copy of the
  // snapshot's caches, with no forward over the prompt. The cached slot stays untouched.
  const bool image = args.embeddings != nullptr;
  const bool constrained = args.constraint != nullptr;
  std::optional<CacheReuse> reuse = find_reuse(family, args);
  if (reuse && reuse->kind == CacheReuse::Kind::Exact) {
    TextSnapshot* hit = &reuse->snapshot;
    const uint32_t token = hit->first_token;
    COMMON_LOG(common::LogLevel::Debug, family.target, family.word + " generate_greedy: prompt cache EXACT HIT",
        {{"prompt_len", std::to_string(args.prompt.size())}, {"token_id", std::to_string(token)}});
    ProbeStep first;
    first.token_id = token;
    first.piece = hit->first_piece;
    if (args.sampling->top_logprobs > 0 && hit->first_logprobs) {
      first.logprobs = hit->first_logprobs;
      auto& top = first.logprobs->top;
      top.resize(std::min<size_t>(top.size(), args.sampling->top_logprobs));
    }
    steps.push_back(first);
    const std::optional<uint32_t> forced = (*ctx.on_step)(steps.back());
    ctx.history->push_back(token);
    if (ctx.cancelled() || std::find(args.eos_ids.begin(), args.eos_ids.end(), token) != args.eos_ids.end()) {
      return steps;
    }
    LayerCaches copy{std::move(hit->caches), std::move(hit->lin_caches)};
    // A snapshot of raw rows ends its prefill as the run that made it did after its last chunk.
    if (holds_raw_rows(copy.kv)) TRY_VOID(end_prefill(family, copy, args.device));
    const ForwardStep step_fn = [&](const mlx::Array& input) { return family.forward_token(input, copy); };
    const DecodeStats stats = TRY(decode_rest(family, ctx, token, steps, step_fn, forced));
    store_kv_bytes(resident_bytes(copy));
    log_profile(stats, 0.0, family.exact_path_label.c_str(), args.prompt.size());
    return steps;
  }

  const auto prefill_start = Clock::now();
  const PrefillRun prefill_run{args.cancel, args.prefill_chunk_limit};
  const auto [capacity, ceiling] = cache_sizes(family, args.max_ctx_override);
  if (family.check_kv_codec) family.check_kv_codec(args.prompt.size(), ceiling, args.kv_quant);
  LayerCaches caches;
  std::optional<mlx::Array> logits;
  const char* cache_path = "miss";
  // A hybrid snapshot the SSD tier may spill keeps its recurrent states at a block boundary too:
  // the prefill ends a chunk there.
  BlockStates block_states;
  if (family.linear_attention && family.snapshots_spill && !image && !constrained)
    block_states.len = recurrent_state_blocks(args.prompt.size()) * kBlockTokens;
  // A prompt the SSD tier may serve from any block-aligned prefix runs blockwise (prefill_tail),
  // when every attended layer's rows fit a block.
  const bool block_served = family.serves_block_prefixes && !family.linear_attention && !image;
  const auto blockwise = [&](const LayerCaches& c) { return block_served && !kinds_lack_block_rows(c.kv, c.linear); };
  // A prefill that runs raw to the end keeps its raw rows for the snapshot.
  RawRows raw;
  const bool saves_snapshot = family.push_snapshot && !image && !constrained;
  size_t reused = 0;
  if (reuse) {
    // A stored prefix: its caches take the rest of the prompt, resuming the raw prefill they were
    // copied from, or (already decoding) as the rest of a prompt served from a block.
    reused = reuse->prefix_len;
    log_prefix_reuse(family, reuse->kind, args.prompt.size(), reused);
    caches.kv = std::move(reuse->snapshot.caches);
    caches.linear = std::move(reuse->snapshot.lin_caches);
    if (holds_raw_rows(caches.kv)) {
      raw.wanted = saves_snapshot;
      logits =
          TRY(prefill_text(family, args.prompt, reused, caches, args.device, block_states, false, raw, prefill_run));
    } else {
      logits = TRY(prefill_tail(family, args.prompt.subspan(reused), caches, reused, block_states,
                                blockwise(caches), args.device, prefill_run));
    }
    cache_path = "prefix";
  } else {
    caches.kv = TRY(create_layer_caches(family.num_layers, args.kv_quant, capacity, ceiling, family.layer_windows));
    if (family.linear_attention) caches.linear.resize(family.num_layers);
    if (image) {
      logits = TRY(prefill_embeddings(family, *args.embeddings, caches.kv, args.prompt.size(), args.device));
    } else {
      const bool by_blocks = blockwise(caches);
      raw.wanted = saves_snapshot && !by_blocks && block_states.len == 0;
      logits =
          TRY(prefill_text(family, args.prompt, 0, caches, args.device, block_states, by_blocks, raw, prefill_run));
    }
  }

  mlx::Array row = TRY(logits->reshape({1, family.vocab_size}, args.device));
  const LogitCheck diagnostics = TRY(check_logits(row));
  const uint64_t nan_count = diagnostics.nan_count;
  const float max_abs = diagnostics.max_abs;

  const bool mask_wanted =
      args.constraint != nullptr &&
      (!family::row(family.family).first_mask_asks_engine || args.constraint->needs_mask());
  mlx::Array chosen = TRY(choose_token(ctx, row, mask_wanted));
  TRY_VOID(chosen.eval());
  const uint32_t token = TRY(read_token(chosen));
  if (args.constraint != nullptr) args.constraint->advance(token);
  ctx.history->push_back(token);
  const double prefill_ms = std::chrono::duration<double, std::milli>(Clock::now() - prefill_start).count();

  ProbeStep first;
  first.token_id = token;
  first.piece = resolve_piece(args.tokenizer, true, token);
  first.nan_count = static_cast<uint32_t>(std::min<uint64_t>(nan_count, UINT32_MAX));
  first.max_abs_logit = max_abs;
  COMMON_LOG(common::LogLevel::Debug, family.target,
      family.first_token_message.empty() ? family.word + " generate_greedy prefill" : family.first_token_message,
      {{"step", "0"}, {"token_id", std::to_string(token)}, {"piece", first.piece},
       {"max_abs_logit", std::to_string(max_abs)}, {"nan_count", std::to_string(nan_count)},
       {"prompt_len", std::to_string(args.prompt.size())}});
  if (args.sampling->top_logprobs > 0) {
    first.logprobs = capture_logprobs(row, chosen, args.sampling->top_logprobs);
  }
  steps.push_back(first);
  const std::optional<uint32_t> forced = (*ctx.on_step)(steps.back());

  if (nan_count > 0) {
    // The step above already reached the caller (the smoke probe classifies it); the run
    // itself did not finish normally.
    log(common::LogLevel::Error, family.word + " generate_greedy: NaN logits after prefill, stopping",
        {{"nan_count", std::to_string(nan_count)}, {"prompt_len", std::to_string(args.prompt.size())}});
    return common::fail(Error::model("prefill logits hold " + std::to_string(nan_count) +
                                     " NaN values; generation stopped, arch=" + family.arch));
  }
  // A prefill that ran raw to the end left its caches in prefill for the first token's sake.
  if (holds_raw_rows(caches.kv)) TRY_VOID(end_prefill(family, caches, args.device));
  // A token chosen under a constraint is not the prompt's own first token: such a snapshot would
  // replay it to later requests without the constraint.
  // The raw rows the snapshot holds, for the answer's rows (keep_answer).
  std::optional<LayerCaches> prompt_rows;
  if (saves_snapshot) {
    if (raw.copy && keeps_answers(family)) {
      if (auto copied = copy_caches(*raw.copy); copied.ok()) prompt_rows = std::move(copied).value();
    }
    push_snapshot(family, args, args.prompt, caches, std::move(block_states), std::move(raw), row, chosen,
                  first.piece, token, reuse.has_value(), reuse ? reuse->cut_from : std::nullopt);
  }
  if (ctx.cancelled()) return steps;
  if (std::find(args.eos_ids.begin(), args.eos_ids.end(), token) != args.eos_ids.end()) {
    if (family.profile_prefill_eos) {
      common::log(common::LogLevel::Info, "decode_profile", "decode_profile (prefill-EOS)",
                  {{"arch", family.arch}, {"n_steps", "0"}, {"prefill_ms", fmt_ms(prefill_ms)}});
    }
    return steps;
  }

  const ForwardStep step_fn = [&](const mlx::Array& input) { return family.forward_token(input, caches); };
  const DecodeStats stats = TRY(decode_rest(family, ctx, token, steps, step_fn, forced));
  store_kv_bytes(resident_bytes(caches));
  log_profile(stats, prefill_ms, cache_path, reused);
  if (prompt_rows && !prompt_rows->kv.empty()) {
    caches = LayerCaches{};  // the run's rows go first: the prompt's buffer is then the answer's to take
    keep_answer(family, args, ctx, std::move(*prompt_rows), steps, prefill_run);
  }
  return steps;
}

}  // namespace tessel::models
