/*
 * Fills a model's caches from a prompt in chunks, and after a speculative round takes the caches
 * back to the tokens that were kept. Attention caches are rolled back by cutting their length.
 * Linear-attention caches have no such cut here, so their earlier state comes either from the
 * trail recorded during the round or from a snapshot followed by a replay. A caller takes the
 * snapshot before the round runs and hands it over afterwards, when the round's tokens are already
 * in the caches.
 */
#include "tessel/models/speculative/rollback.h"

#include <algorithm>

#include "common/log.h"
#include "tessel/models/family/family.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/speculative/round_state.h"

namespace tessel::models::speculative {
namespace {

constexpr const char* kTarget = "tessel_models::speculative";

void log_error(const char* message, const Error& error) {
  common::log(common::LogLevel::Error, kTarget, message, {{"error", error.display()}});
}

// Caches already at or below the target are left alone. The first failing cut returns at once, so
// later caches may still hold their old length.
Result<void> truncate_all(std::vector<kv_quant::KvCache>& caches, int32_t target) {
  for (auto& cache : caches)
    if (cache.offset() > target) TRY_VOID(cache.truncate_to(target));
  return {};
}

}  // namespace

Result<void> prefill_chunked(const arch::Architecture& model, std::span<const uint32_t> ids,
                             std::vector<kv_quant::KvCache>& caches, std::vector<kv_quant::LinearAttnCache>* lin_caches,
                             mlx::Device device) {
  if (ids.empty()) {
    // An empty prompt still takes every cache through the prefill phase and out again, without a
    // forward pass.
    for (auto& cache : caches) cache.enter_prefill();
    for (auto& cache : caches) TRY_VOID(cache.exit_prefill(device));
    return {};
  }
  TRY(prefill_chunked_logits(model, ids, caches, lin_caches, device));
  return {};
}

Result<mlx::Array> prefill_chunked_logits(const arch::Architecture& model, std::span<const uint32_t> ids,
                                          std::vector<kv_quant::KvCache>& caches,
                                          std::vector<kv_quant::LinearAttnCache>* lin_caches, mlx::Device device) {
  // Without ids there is no last position to return logits for, so this is an error here, unlike
  // in prefill_chunked.
  if (ids.empty()) return common::fail(Error::model("prefill_chunked_logits: no prompt ids"));
  std::optional<mlx::Array> last;
  // The family's own chunk, as plain generation prefills it: chunks of another length would give
  // the caches other bits.
  const size_t chunk = std::max<size_t>(prefill_chunk_for(family::row(model.kind()).model_type), 1);
  for (auto& cache : caches) cache.enter_prefill();

  std::optional<Error> first;
  for (size_t start = 0; start < ids.size() && !first;) {
    const size_t len = std::min(chunk, ids.size() - start);
    auto logits = model.forward_seq_last_k_with_cache(ids.subspan(start, len), 1, caches, lin_caches, device);
    // Advanced before the checks, so the test below sees the end of this chunk. With 10 ids and a
    // chunk of 4 the passes take 4, 4 and 2 ids, and only the third yields the returned logits.
    start += len;
    if (!logits.ok()) {
      log_error("spec prefill chunk forward failed, aborting generation", logits.error());
      first = std::move(logits).error();
      break;
    }
    if (start >= ids.size()) {
      last = std::move(logits).value();
      break;
    }
    // MLX builds its graph lazily. Evaluating the cache state between chunks stops the graph from
    // growing over the whole prompt.
    for (const auto& cache : caches) {
      auto evaluated = cache.eval_prefill_state();
      if (!evaluated.ok()) {
        log_error("spec prefill chunk cache eval failed, aborting generation", evaluated.error());
        first = std::move(evaluated).error();
        // Leaves only the loop over the caches; the outer loop then ends because first is set.
        break;
      }
    }
  }
  // Every cache leaves the prefill phase, whatever failed before.
  for (auto& cache : caches) {
    auto exited = cache.exit_prefill(device);
    if (!exited.ok()) {
      log_error("spec prefill: exit_prefill failed during cleanup sweep", exited.error());
      // The earliest error is the one returned; later ones are only logged.
      if (!first) first = std::move(exited).error();
    }
  }
  if (first) return common::fail(std::move(*first));
  // Without an error the loop can end only through the final chunk, which has set last.
  return std::move(*last);
}

Result<LinSnapshot> snapshot_lin(const std::vector<kv_quant::LinearAttnCache>* lin_caches) {
  if (lin_caches == nullptr) return LinSnapshot{};
  std::vector<kv_quant::LinearAttnCache> copy;
  copy.reserve(lin_caches->size());
  for (const auto& cache : *lin_caches) copy.push_back(TRY(cache.try_deep_clone()));
  return LinSnapshot(std::move(copy));
}

// Expects all of round_tokens to be in the caches already. With 120 tokens held, a round of 5 and
// keep 2, the round began at 115. Without linear state the caches are simply cut to 117; otherwise
// they are cut to 115, the linear state is put back and the 2 kept tokens run again.
Result<void> restore_and_replay_lin(const arch::Architecture& model, std::vector<kv_quant::KvCache>& caches,
                                    std::vector<kv_quant::LinearAttnCache>* lin_caches, LinSnapshot snapshot,
                                    std::span<const uint32_t> round_tokens, size_t keep, mlx::Device device) {
  if (keep >= round_tokens.size()) return {};
  // A model without attention layers holds no KV tokens at all.
  const int32_t round_start = std::max(0, held_tokens(caches) - static_cast<int32_t>(round_tokens.size()));
  if (lin_caches == nullptr || !snapshot) {
    return truncate_all(caches, round_start + static_cast<int32_t>(keep));
  }
  // Replaying over scratch attention caches would give every gated-delta layer after an
  // attention layer an input computed without the context, so the kept tokens run through the
  // real caches, cut back to the round's start.
  TRY_VOID(truncate_all(caches, round_start));
  for (size_t i = 0; i < lin_caches->size() && i < snapshot->size(); ++i) (*lin_caches)[i] = std::move((*snapshot)[i]);
  // With nothing kept, the restored state is already the wanted one.
  if (keep == 0) return {};
  // Run for its effect on both kinds of cache; the logits are dropped.
  auto logits = model.forward_seq_last_k_with_cache(round_tokens.first(keep), 1, caches, lin_caches, device);
  if (!logits.ok()) return common::fail(std::move(logits).error());
  return {};
}

// The cheaper way back: if the trail covers every linear cache, no forward pass is needed.
// Otherwise the snapshot path does the work.
Result<void> keep_round_prefix(const arch::Architecture& model, std::vector<kv_quant::KvCache>& caches,
                               std::vector<kv_quant::LinearAttnCache>* lin_caches,
                               const qwen3_5_moe::LinearStateTrail& trail, LinSnapshot snapshot,
                               std::span<const uint32_t> round_tokens, size_t keep, mlx::Device device) {
  if (keep >= round_tokens.size()) return {};
  const auto kept = static_cast<int32_t>(keep);
  bool covered = keep > 0 && lin_caches != nullptr && !trail.chunks.empty();
  // This loop only reads, so the fallback still finds the caches exactly as the round left them.
  for (size_t i = 0; covered && i < lin_caches->size(); ++i) {
    const auto& cache = (*lin_caches)[i];
    // The trail is keyed by the cache's address, so the vector must not reallocate between
    // recording and this lookup.
    auto it = trail.chunks.find(&cache);
    // A state the round changed must be in the trail with the kept tokens.
    covered = it == trail.chunks.end() ? !cache.delta_state && !cache.conv_state : it->second.length() >= kept;
  }
  if (!covered) {
    return restore_and_replay_lin(model, caches, lin_caches, std::move(snapshot), round_tokens, keep, device);
  }
  const int32_t round_start = std::max(0, held_tokens(caches) - static_cast<int32_t>(round_tokens.size()));
  TRY_VOID(truncate_all(caches, round_start + kept));
  for (auto& cache : *lin_caches) {
    auto it = trail.chunks.find(&cache);
    // Assigning in place keeps the addresses valid as keys for the rest of the loop. A cache
    // absent from the trail was found to hold no state, and stays as it is.
    if (it != trail.chunks.end()) cache = TRY(it->second.after(kept, device));
  }
  return {};
}

}  // namespace tessel::models::speculative
