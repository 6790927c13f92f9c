#pragma once
// Installing the SSD tier's hooks into a family's prompt cache, and the spill of an evicted
// slot: deep copies of its layer caches (and linear-attention states), evaluated, handed to the
// tier's drain thread without blocking. The disk side is the SSD tier's.

#include <algorithm>
#include <memory>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "tessel/models/prompt_cache/prompt_cache.h"

namespace tessel::models {

// What the SSD tier's attach step gives one family's cache.
template <class Q>
struct AttachParams {
  std::string ns;  // the spiller's model id
  Q kv_quant;
  uint64_t layout_key = 0;
  bool flag = false;  // handed unchanged to the spiller and the hydrator
};

// The SSD tier's side, per entry type: spawning a spiller and opening a hydrator for a
// namespace. Implemented by the SSD tier.
template <PromptCacheEntry E>
class SsdTierBackend {
 public:
  virtual ~SsdTierBackend() = default;
  virtual std::unique_ptr<SpillSink<E>> spawn_spiller(const AttachParams<typename E::Quant>& params) = 0;
  virtual Result<std::unique_ptr<SsdHydrate<E>>> open_hydrator(const AttachParams<typename E::Quant>& params) = 0;
};

// Replaces the cache's spill sink with a new spiller and, when the hydrator opens, its
// hydrate source; a failed open leaves the cache spill-only. Runs under the family's cache
// mutex.
template <PromptCacheEntry E>
void install_ssd_sinks(PromptCache<E>& cache, const AttachParams<typename E::Quant>& params,
                       SsdTierBackend<E>& backend) {
  cache.set_spill_sink(backend.spawn_spiller(params));
  auto hydrator = backend.open_hydrator(params);
  if (!hydrator.ok()) {
    common::log(common::LogLevel::Warn, kPromptCacheTarget, "SSD hydrator open failed; spill-only for this run",
                {{"namespace", params.ns}, {"error", hydrator.error().display()}});
    return;
  }
  cache.set_hydrate_source(std::move(hydrator).value());
}

// One disk write request.
template <class Cache, class Linear, class Q>
struct SpillJob {
  std::string model_id;
  std::vector<Cache> caches;
  std::vector<Linear> linear_states;
  Q kv_quant;
  uint64_t key = 0;  // the entry's last chained hash: it stands for the whole block-aligned prefix
  uint64_t layout_key = 0;
  bool keep_stored = false;  // a block already on disk for the key is kept, not written again
};

// An entry whose layers can be copied for a spill: `layer_caches()` (KvCache-like:
// try_deep_clone, eval_gpu_state, offset, truncate_to), `linear_caches()` (the recurrent states
// a block holds, empty for families without them; try_deep_clone, eval_for_spill) and
// `spill_blocks()`, how many of the entry's leading blocks its block stands for (0: none; with
// recurrent states, the blocks they were kept after).
template <class E>
concept SpillableEntry = PromptCacheEntry<E> && requires(const E& e) {
  { e.layer_caches() } -> std::ranges::range;
  { e.linear_caches() } -> std::ranges::range;
  { e.spill_blocks() } -> std::convertible_to<size_t>;
};

template <class E>
using LayerCacheOf = std::ranges::range_value_t<decltype(std::declval<const E&>().layer_caches())>;
template <class E>
using LinearCacheOf = std::ranges::range_value_t<decltype(std::declval<const E&>().linear_caches())>;
template <class E>
using SpillJobOf = SpillJob<LayerCacheOf<E>, LinearCacheOf<E>, typename E::Quant>;

// The spill sink over the SSD tier's spiller (model_id(), layout_key(), try_spill(job), the
// last never blocking; wait_written(deadline) where it writes in the background).
template <SpillableEntry E, class Spiller>
class SsdSpillSink final : public SpillSink<E> {
 public:
  explicit SsdSpillSink(Spiller spiller) : spiller_(std::move(spiller)) {}
  const Spiller& spiller() const { return spiller_; }

  // The block is keyed by the hash of the last block it stands for. Recurrent states cannot be
  // cut back, so a block that holds them holds the layer caches only as far as they reach, and
  // the reader finds every part of it at the same position.
  // A block on disk for the same key holds the same prefix (what a block holds past it is never
  // read), so it is kept: a chat's every turn evicts the turn before, whose leading blocks, the
  // system prompt's, are the same each time.
  void spill(const Slot<E>& slot) override { hand_over(slot, false); }
  void spill_at_stop(const Slot<E>& slot) override { hand_over(slot, true); }
  bool wait_written(std::chrono::steady_clock::time_point deadline) override {
    if constexpr (requires { spiller_.wait_written(deadline); })
      return spiller_.wait_written(deadline);
    else
      return true;  // a spiller that writes as it is handed a job
  }

 private:
  void hand_over(const Slot<E>& slot, bool at_stop) {
    const E& e = slot.entry;
    const std::span<const uint64_t> hashes = e.block_hashes();
    const std::optional<typename E::Quant> quant = e.kv_quant();
    const size_t blocks = std::min<size_t>(e.spill_blocks(), hashes.size());
    if (blocks == 0 || !quant) return;
    // At a stop, a block already on disk is not even copied: a copy of a large model's snapshot
    // takes hundreds of milliseconds of the little time a stop has. (Asking the index may wait on
    // its lock, which an eviction, on a request's path, must not.)
    if constexpr (requires { spiller_.holds(hashes[blocks - 1]); })
      if (at_stop && spiller_.holds(hashes[blocks - 1])) return;
    SpillJobOf<E> job{std::string(spiller_.model_id()), {}, {}, *quant, hashes[blocks - 1], spiller_.layout_key(), true};
    for (const auto& state : e.linear_caches()) {
      auto copy = state.try_deep_clone();
      if (!copy.ok()) return warn("kv-spill: cache clone failed, skipping spill", copy.error());
      job.linear_states.push_back(std::move(copy).value());
    }
    const auto reach = static_cast<int32_t>(blocks * kBlockTokens);
    for (const auto& cache : e.layer_caches()) {
      auto copy = cache.try_deep_clone();
      if (!copy.ok()) return warn("kv-spill: cache clone failed, skipping spill", copy.error());
      if (!job.linear_states.empty() && copy.value().offset() > reach) {
        // A cut leaves the rows past it in place; a copy of the cut cache holds only those kept.
        auto cut = copy.value().truncate_to(reach);
        if (!cut.ok()) return warn("kv-spill: cache cut failed, skipping spill", cut.error());
        copy = copy.value().try_deep_clone();
        if (!copy.ok()) return warn("kv-spill: cache clone failed, skipping spill", copy.error());
      }
      job.caches.push_back(std::move(copy).value());
    }
    for (auto& cache : job.caches) {
      auto done = cache.eval_gpu_state();
      if (!done.ok()) return warn("kv-spill: eval failed, skipping spill", done.error());
    }
    for (auto& state : job.linear_states) {
      auto done = state.eval_for_spill();
      if (!done.ok()) return warn("kv-spill: eval failed, skipping spill", done.error());
    }
    spiller_.try_spill(std::move(job));
  }

  void warn(const char* message, const Error& error) {
    common::log(common::LogLevel::Warn, kPromptCacheTarget, message,
                {{"model_id", std::string(spiller_.model_id())}, {"error", error.display()}});
  }

  Spiller spiller_;
};

}  // namespace tessel::models
