#pragma once
// One process-wide prompt cache per model family: the store behind a mutex, the family's SSD
// attach parameters, and the decision that turns the store's best hash match into an exact
// reuse, a prefix reuse or a miss. Snapshots are scoped by the model's identity, so two models
// of one family never reuse each other's KV.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/prompt_cache/prompt_cache.h"
#include "tessel/models/prompt_cache/reuse_rules.h"
#include "tessel/models/prompt_cache/ssd_hooks.h"

namespace tessel::models {

// The decision of a lookup. The entry of every reuse is an independent copy.
template <class E>
struct Consumed {
  enum class Kind : uint8_t { PrefixExact, Prefix, Exact, Miss };
  Kind kind = Kind::Miss;
  // PrefixExact: stored prompt length in tokens (prefill from there); Prefix: matched blocks b
  // (prefill from b × 256).
  uint64_t length = 0;
  std::optional<E> entry;

  static Consumed miss() { return {}; }
};

template <PromptCacheEntry E>
class ArchPromptCache {
 public:
  using Quant = typename E::Quant;

  explicit ArchPromptCache(std::string arch) : arch_(std::move(arch)), rules_(ReuseRules::for_arch(arch_)) {}

  const std::string& arch() const { return arch_; }
  const ReuseRules& rules() const { return rules_; }

  // Builds the store on first use; a different slot count (0 counts as 1) resizes it keeping
  // the most recently used snapshots.
  void ensure(size_t requested_slots) {
    const size_t slots = std::max<size_t>(requested_slots, 1);
    std::lock_guard inner(inner_mutex_);
    if (cache_) {
      if (cache_->max_slots() != slots) cache_->resize(slots);
      return;
    }
    build_locked(slots);
  }

  // Whether the SSD tier is attached: evicted snapshots are spilled to disk.
  bool ssd_attached() const {
    std::lock_guard lock(attach_mutex_);
    return attach_.has_value();
  }

  uint64_t active_layout_key() const {
    std::lock_guard lock(attach_mutex_);
    return attach_ ? attach_->params.layout_key : 0;
  }

  uint64_t seed_for(const Quant& kv_quant) const {
    return prompt_cache_seed(active_layout_key(), kv_quant.cache_key_salt());
  }

  // Seed, lock and decision, for the families that run it from their generate loops.
  Consumed<E> decide(std::span<const uint32_t> tokens, const Quant& kv_quant, uint64_t model_key) {
    const uint64_t seed = seed_for(kv_quant);
    std::lock_guard inner(inner_mutex_);
    if (!cache_) return Consumed<E>::miss();
    return decide_locked(*cache_, tokens, kv_quant, seed, model_key);
  }

  // The Gemma 4 entry point: image prompts bypass the token-keyed cache.
  Consumed<E> consume(std::span<const uint32_t> tokens, const Quant& kv_quant, uint64_t model_key, bool has_image) {
    if (has_image) {
      COMMON_LOG(common::LogLevel::Debug, kPromptCacheTarget, "prompt cache consume: Miss (image)",
                 {{"arch", arch_}, {"branch", "has_image"}, {"reason", "image prompt bypasses the token-id-keyed cache"}});
      return Consumed<E>::miss();
    }
    return decide(tokens, kv_quant, model_key);
  }

  // Runs f(cache) under the cache mutex when the store exists; returns whether it ran.
  template <class F>
  bool with_inner_mut(F&& f) {
    std::lock_guard inner(inner_mutex_);
    if (!cache_) return false;
    std::forward<F>(f)(*cache_);
    return true;
  }

  std::optional<PromptCacheStats> stats() const {
    std::lock_guard inner(inner_mutex_);
    if (!cache_) return std::nullopt;
    return cache_->stats();
  }

  void store_kv_cache_bytes(uint64_t bytes) {
    COMMON_LOG(common::LogLevel::Debug, kPromptCacheTarget, "kv cache bytes", {{"kv_bytes", std::to_string(bytes)}});
    kv_cache_bytes_.store(bytes, std::memory_order_relaxed);
  }
  uint64_t kv_cache_bytes() const { return kv_cache_bytes_.load(std::memory_order_relaxed); }

  // The SSD tier's attach: records the parameters (replacing earlier ones) and installs fresh
  // hooks into the existing store.
  void attach(AttachParams<Quant> params, std::shared_ptr<SsdTierBackend<E>> backend) {
    Attach attach{std::move(params), std::move(backend)};
    {
      std::lock_guard lock(attach_mutex_);
      attach_ = attach;
    }
    {
      std::lock_guard inner(inner_mutex_);
      if (cache_) install_ssd_sinks(*cache_, attach.params, *attach.backend);
    }
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(attach.params.layout_key));
    common::log(common::LogLevel::Info, kPromptCacheTarget, "SSD tier attached to prompt cache",
                {{"arch", arch_}, {"namespace", attach.params.ns}, {"kv_quant", attach.params.kv_quant.display()},
                 {"layout_key", key}});
  }

  // The lookup and decision; the caller holds the cache mutex (decide and consume take it).
  Consumed<E> decide_locked(PromptCache<E>& cache, std::span<const uint32_t> tokens, const Quant& kv_quant,
                            uint64_t seed, uint64_t model_key) {
    const uint64_t n = tokens.size();
    const std::string prompt_len = std::to_string(n);
    auto hit = cache.find_best_prefix(tokens, seed, model_key);
    // A snapshot that is never cut back serves only a longer prompt: the disk is searched for a
    // prefix shorter than this one, so a block that covers the whole prompt is not read in vain.
    const bool longer_only = rules_.prefix_reuse && !rules_.block_prefix;
    if (!hit && cache.has_hydrate_source())
      hit = cache.hydrate_from_ssd(tokens, seed, model_key, longer_only && n > 0 ? n - 1 : n);
    if (!hit) return Consumed<E>::miss();

    const size_t s = hit->slot_index;
    const uint64_t m = hit->matched_blocks;
    const E& entry = cache.slots()[s].entry;
    const std::optional<Quant> stored = entry.kv_quant();
    if (!stored || !(*stored == kv_quant)) {
      const std::string stored_text = stored ? stored->display() : "None";
      event("quant_mismatch", "stored KV quant differs from runtime — evict + re-prefill",
            {{"stored", stored_text}, {"runtime", kv_quant.display()}, {"prompt_len", prompt_len}});
      common::log(common::LogLevel::Warn, kPromptCacheTarget,
                  "prompt cache KV quant mismatch — evicting entry, degrading to re-prefill",
                  {{"stored", stored_text}, {"runtime", kv_quant.display()}, {"prompt_len", prompt_len}});
      cache.remove_without_spill(s);
      return Consumed<E>::miss();
    }

    const bool hydrated = entry.is_hydrated();
    const std::span<const uint32_t> stored_tokens = entry.tokens();
    if (!hydrated) {
      if (std::ranges::equal(stored_tokens, tokens)) {
        auto copy = entry.deep_clone();
        if (!copy.ok()) {
          event("deep_clone_err", "Exact deep_clone failed — re-prefill (source slot untouched)",
                {{"error", copy.error().display()}, {"prompt_len", prompt_len}});
          return Consumed<E>::miss();
        }
        return {Consumed<E>::Kind::Exact, 0, std::move(copy).value()};
      }
      if (rules_.policy == ReusePolicy::ExactOnly) {
        event("hydrated_declined_to_exact",
              "matched slot is not Exact-eligible and reuse is not permitted — re-prefill",
              {{"is_ssd_hydrated", "false"}, {"prompt_len", prompt_len}});
        return Consumed<E>::miss();
      }
    } else if (entry.has_payload_less_layer()) {
      event("incomplete_hydrate", "hydrated entry has a payload-less attended layer — re-prefill",
            {{"prompt_len", prompt_len}});
      return Consumed<E>::miss();
    }

    if (rules_.prefix_reuse) {
      const uint64_t stored_len = stored_tokens.size();
      if (stored_len < n && starts_with(tokens, stored_tokens) && (!rules_.block_prefix || stored_len >= kBlockTokens)) {
        return reuse(entry, ReuseMode::PrefixExact, stored_len, "prepare_reuse failed — re-prefill (source slot untouched)",
                     prompt_len);
      }
      if (rules_.block_prefix) {
        uint64_t blocks = m;
        if (n <= blocks * kBlockTokens) {
          blocks = std::min<uint64_t>(blocks, n / kBlockTokens);
          blocks = blocks > 0 ? blocks - 1 : 0;
        }
        if (blocks > 0 && entry.all_layers_truncatable()) {
          return reuse(entry, ReuseMode::BlockPrefix, blocks,
                       "prepare_reuse failed — re-prefill (source slot untouched)", prompt_len);
        }
      }
      if (auto fallback = fallback_scan(cache, s, tokens, kv_quant, seed, model_key)) {
        event("fallback_reuse", "best hash match not reusable — reusing a shorter reusable slot",
              {{"prompt_len", prompt_len},
               {"fallback_slot", std::to_string(fallback->slot)},
               {"reuse_len", std::to_string(fallback->reuse_len)}});
        const E& other = cache.slots()[fallback->slot].entry;
        const uint64_t arg = fallback->mode == ReuseMode::PrefixExact ? fallback->reuse_len
                                                                      : fallback->reuse_len / kBlockTokens;
        return reuse(other, fallback->mode, arg,
                     "fallback prepare_reuse failed — re-prefill (source slot untouched)", prompt_len);
      }
    }
    event("non_reusable", "matched slot is not a reusable prefix for this prompt — re-prefill",
          {{"prompt_len", prompt_len}, {"block_count", std::to_string(m)}});
    return Consumed<E>::miss();
  }

 private:
  // Caller holds the cache mutex; order: cache, then attach parameters.
  void build_locked(size_t slots) {
    std::optional<Attach> attach;
    {
      std::lock_guard lock(attach_mutex_);
      attach = attach_;
    }
    cache_.emplace(slots);
    if (attach) install_ssd_sinks(*cache_, attach->params, *attach->backend);
  }

  struct Attach {
    AttachParams<Quant> params;
    std::shared_ptr<SsdTierBackend<E>> backend;
  };
  struct Fallback {
    size_t slot = 0;
    ReuseMode mode = ReuseMode::PrefixExact;
    uint64_t reuse_len = 0;  // tokens
  };

  static bool starts_with(std::span<const uint32_t> prompt, std::span<const uint32_t> prefix) {
    return prefix.size() <= prompt.size() && std::equal(prefix.begin(), prefix.end(), prompt.begin());
  }

  void event(const char* branch, const char* reason, std::vector<common::LogField> extra) const {
    std::vector<common::LogField> fields = {{"arch", arch_}, {"branch", branch}, {"reason", reason}};
    for (auto& f : extra) fields.push_back(std::move(f));
    COMMON_LOG(common::LogLevel::Debug, kPromptCacheTarget, "", std::move(fields));
  }

  Consumed<E> reuse(const E& entry, ReuseMode mode, uint64_t arg, const char* failure, const std::string& prompt_len) {
    auto copy = entry.prepare_reuse(mode, arg);
    if (!copy.ok()) {
      event("deep_clone_err", failure, {{"error", copy.error().display()}, {"prompt_len", prompt_len}});
      return Consumed<E>::miss();
    }
    const auto kind = mode == ReuseMode::PrefixExact ? Consumed<E>::Kind::PrefixExact : Consumed<E>::Kind::Prefix;
    return {kind, arg, std::move(copy).value()};
  }

  // A shorter slot that can serve when the best hash match cannot; the longest reuse wins.
  std::optional<Fallback> fallback_scan(const PromptCache<E>& cache, size_t best, std::span<const uint32_t> tokens,
                                        const Quant& kv_quant, uint64_t seed, uint64_t model_key) const {
    const uint64_t n = tokens.size();
    const auto hashes = chained_block_hashes_seeded(tokens, seed);
    if (hashes.empty()) return std::nullopt;
    std::optional<Fallback> chosen;
    const auto& slots = cache.slots();
    for (size_t j = 0; j < slots.size(); ++j) {
      if (j == best) continue;
      const E& e = slots[j].entry;
      const std::optional<Quant> q = e.kv_quant();
      if (!q || !(*q == kv_quant) || e.model_key() != model_key) continue;
      const bool hydrated = e.is_hydrated();
      if (!hydrated && rules_.policy != ReusePolicy::Partial) continue;
      if (hydrated && e.has_payload_less_layer()) continue;
      const std::span<const uint64_t> other = e.block_hashes();
      uint64_t c = 0;
      while (c < std::min(other.size(), hashes.size()) && other[c] == hashes[c]) ++c;
      if (c == 0) continue;
      const std::span<const uint32_t> stored = e.tokens();
      Fallback candidate{j, ReuseMode::PrefixExact, stored.size()};
      if (!(stored.size() < n && starts_with(tokens, stored) && (!rules_.block_prefix || stored.size() >= kBlockTokens))) {
        if (!rules_.block_prefix) continue;
        if (n <= c * kBlockTokens) {
          c = std::min<uint64_t>(c, n / kBlockTokens);
          if (c < 2) continue;
          c -= 1;
        }
        if (!e.all_layers_truncatable()) continue;
        candidate = Fallback{j, ReuseMode::BlockPrefix, c * kBlockTokens};
      }
      if (!chosen || candidate.reuse_len > chosen->reuse_len) chosen = candidate;
    }
    return chosen;
  }

  std::string arch_;
  ReuseRules rules_;
  mutable std::mutex inner_mutex_;
  std::optional<PromptCache<E>> cache_;
  mutable std::mutex attach_mutex_;
  std::optional<Attach> attach_;
  std::atomic<uint64_t> kv_cache_bytes_{0};
};

}  // namespace tessel::models
