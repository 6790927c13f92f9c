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
  // PrefixExact: stored prompt length in tokens; Prefix: the tokens the cut-back copy keeps.
  // The caller prefills the prompt from there.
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

  // Seed, lock and decision, for the families that run it from their generate loops. `replay`:
  // an identical prompt may take the stored first token; without it (a decoding constraint must
  // choose that token itself) the snapshot serves the prompt as a prefix instead.
  Consumed<E> decide(std::span<const uint32_t> tokens, const Quant& kv_quant, uint64_t model_key,
                     bool replay = true) {
    const uint64_t seed = seed_for(kv_quant);
    std::lock_guard inner(inner_mutex_);
    if (!cache_) return Consumed<E>::miss();
    return decide_locked(*cache_, tokens, kv_quant, seed, model_key, replay);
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
  // hooks into the existing store. Snapshots of raw rows made before it are dropped: with the
  // tier, a prefill past the first block attends over the rows a block reads back, which theirs
  // are not, and a block cannot be written from them.
  void attach(AttachParams<Quant> params, std::shared_ptr<SsdTierBackend<E>> backend) {
    Attach attach{std::move(params), std::move(backend)};
    {
      std::lock_guard lock(attach_mutex_);
      attach_ = attach;
    }
    {
      std::lock_guard inner(inner_mutex_);
      if (cache_) {
        install_ssd_sinks(*cache_, attach.params, *attach.backend);
        cache_->remove_without_spill_if([](const E& e) { return e.resumes_anywhere(); });
      }
    }
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(attach.params.layout_key));
    common::log(common::LogLevel::Info, kPromptCacheTarget, "SSD tier attached to prompt cache",
                {{"arch", arch_}, {"namespace", attach.params.ns}, {"kv_quant", attach.params.kv_quant.display()},
                 {"layout_key", key}});
  }

  // The lookup and decision; the caller holds the cache mutex (decide and consume take it).
  // Records the outcome in the statistics and logs it at INFO, once per lookup.
  Consumed<E> decide_locked(PromptCache<E>& cache, std::span<const uint32_t> tokens, const Quant& kv_quant,
                            uint64_t seed, uint64_t model_key, bool replay = true) {
    Outcome out = decide_outcome(cache, tokens, kv_quant, seed, model_key, replay);
    const uint64_t reused = !out.decision.entry                                   ? 0
                            : out.decision.kind == Consumed<E>::Kind::Exact       ? tokens.size()
                                                                                  : out.decision.length;
    cache.record_lookup(out.decision.entry ? std::optional<size_t>(out.slot) : std::nullopt, reused, tokens.size());
    const char* path = !out.decision.entry                             ? "miss"
                       : out.decision.kind == Consumed<E>::Kind::Exact ? "exact_hit"
                                                                       : "prefix";
    common::log(common::LogLevel::Info, kPromptCacheTarget, "prompt cache lookup",
                {{"arch", arch_},
                 {"cache_path", path},
                 {"branch", out.branch},
                 {"reused_len", std::to_string(reused)},
                 {"prompt_len", std::to_string(tokens.size())}});
    return std::move(out.decision);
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
    cache_->set_cuts_back(rules_.block_prefix);
    if (attach) install_ssd_sinks(*cache_, attach->params, *attach->backend);
  }

  struct Attach {
    AttachParams<Quant> params;
    std::shared_ptr<SsdTierBackend<E>> backend;
  };
  // How one snapshot serves a prompt it does not equal: the copy keeps `keep` tokens.
  struct Plan {
    ReuseMode mode = ReuseMode::PrefixExact;
    uint64_t keep = 0;
  };
  struct Outcome {
    Consumed<E> decision;
    size_t slot = 0;  // the slot that served (when decision holds an entry)
    const char* branch = "no_match";
  };

  static uint64_t common_prefix(std::span<const uint32_t> a, std::span<const uint32_t> b) {
    const size_t n = std::min(a.size(), b.size());
    return static_cast<uint64_t>(std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(n), b.begin()).first -
                                 a.begin());
  }

  void event(const char* branch, const char* reason, std::vector<common::LogField> extra) const {
    std::vector<common::LogField> fields = {{"arch", arch_}, {"branch", branch}, {"reason", reason}};
    for (auto& f : extra) fields.push_back(std::move(f));
    COMMON_LOG(common::LogLevel::Debug, kPromptCacheTarget, "", std::move(fields));
  }

  // The longest prefix of the prompt that entry e serves with the bits of the prompt's own
  // prefill, leaving at least one token to prefill; nothing when that is none. Raw rows resume
  // where the entry says (see PromptCacheEntry::resumes_anywhere), other snapshots at a block
  // boundary; only a family that cuts snapshots back reuses one in part.
  std::optional<Plan> plan_for(const E& e, std::span<const uint32_t> tokens) const {
    const uint64_t n = tokens.size();
    const std::span<const uint32_t> stored = e.tokens();
    const uint64_t common = common_prefix(tokens, stored);
    const uint64_t step = e.resumes_anywhere() ? std::max<uint64_t>(e.resume_step(), 1) : kBlockTokens;
    uint64_t keep = 0;
    if (step == 1) {
      keep = n > kMinPrefillRows ? std::min(common, n - kMinPrefillRows) : 0;
    } else if (n > 0) {
      keep = std::min(common, n - 1) / step * step;
    }
    if (keep == 0) return std::nullopt;
    if (keep == stored.size()) return Plan{ReuseMode::PrefixExact, keep};
    if (!rules_.block_prefix || !e.all_layers_truncatable()) return std::nullopt;
    return Plan{ReuseMode::CutBack, keep};
  }

  Consumed<E> reuse(const E& entry, const Plan& plan, const char* failure, const std::string& prompt_len) {
    auto copy = entry.prepare_reuse(plan.mode, plan.keep);
    if (!copy.ok()) {
      event("deep_clone_err", failure, {{"error", copy.error().display()}, {"prompt_len", prompt_len}});
      return Consumed<E>::miss();
    }
    const auto kind = plan.mode == ReuseMode::PrefixExact ? Consumed<E>::Kind::PrefixExact : Consumed<E>::Kind::Prefix;
    return {kind, plan.keep, std::move(copy).value()};
  }

  // Whether slot j may serve beside the best hash match: the run's cache type and model, a
  // snapshot the policy lets serve in part, one that came back from disk whole, and the prompt's
  // first block.
  bool may_serve(const E& e, const Quant& kv_quant, uint64_t model_key, std::span<const uint64_t> hashes) const {
    const std::optional<Quant> q = e.kv_quant();
    if (!q || !(*q == kv_quant) || e.model_key() != model_key) return false;
    const bool hydrated = e.is_hydrated();
    if (!hydrated && rules_.policy != ReusePolicy::Partial) return false;
    if (hydrated && e.has_payload_less_layer()) return false;
    const std::span<const uint64_t> other = e.block_hashes();
    return !hashes.empty() && !other.empty() && other[0] == hashes[0];
  }

  Outcome decide_outcome(PromptCache<E>& cache, std::span<const uint32_t> tokens, const Quant& kv_quant,
                         uint64_t seed, uint64_t model_key, bool replay) {
    const uint64_t n = tokens.size();
    const std::string prompt_len = std::to_string(n);
    auto hit = cache.find_best_prefix(tokens, seed, model_key);
    // A snapshot that is never cut back serves only a longer prompt: the disk is searched for a
    // prefix shorter than this one, so a block that covers the whole prompt is not read in vain.
    const bool longer_only = rules_.prefix_reuse && !rules_.block_prefix;
    if (!hit && cache.has_hydrate_source())
      hit = cache.hydrate_from_ssd(tokens, seed, model_key, longer_only && n > 0 ? n - 1 : n);
    if (!hit) return {};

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
      return {Consumed<E>::miss(), 0, "quant_mismatch"};
    }

    const bool hydrated = entry.is_hydrated();
    if (!hydrated) {
      if (replay && std::ranges::equal(entry.tokens(), tokens)) {
        auto copy = entry.deep_clone();
        if (!copy.ok()) {
          event("deep_clone_err", "Exact deep_clone failed — re-prefill (source slot untouched)",
                {{"error", copy.error().display()}, {"prompt_len", prompt_len}});
          return {Consumed<E>::miss(), 0, "deep_clone_err"};
        }
        return {{Consumed<E>::Kind::Exact, 0, std::move(copy).value()}, s, "exact"};
      }
      if (rules_.policy == ReusePolicy::ExactOnly) {
        event("hydrated_declined_to_exact",
              "matched slot is not Exact-eligible and reuse is not permitted — re-prefill",
              {{"is_ssd_hydrated", "false"}, {"prompt_len", prompt_len}});
        return {Consumed<E>::miss(), 0, "hydrated_declined_to_exact"};
      }
    } else if (entry.has_payload_less_layer()) {
      event("incomplete_hydrate", "hydrated entry has a payload-less attended layer — re-prefill",
            {{"prompt_len", prompt_len}});
      return {Consumed<E>::miss(), 0, "incomplete_hydrate"};
    }

    if (rules_.prefix_reuse) {
      // The best hash match first; a slot that shares fewer blocks, or as many, may still serve
      // more of the prompt (or serve where the best match cannot), and the longest reuse wins.
      std::optional<std::pair<size_t, Plan>> chosen;
      if (auto plan = plan_for(entry, tokens)) chosen.emplace(s, *plan);
      const auto hashes = chained_block_hashes_seeded(tokens, seed);
      const auto& slots = cache.slots();
      for (size_t j = 0; j < slots.size(); ++j) {
        if (j == s || !may_serve(slots[j].entry, kv_quant, model_key, hashes)) continue;
        const auto plan = plan_for(slots[j].entry, tokens);
        if (plan && (!chosen || plan->keep > chosen->second.keep)) chosen.emplace(j, *plan);
      }
      if (chosen && chosen->first == s) {
        auto decision = reuse(entry, chosen->second, "prepare_reuse failed — re-prefill (source slot untouched)",
                              prompt_len);
        const char* branch = !decision.entry ? "deep_clone_err"
                             : chosen->second.mode == ReuseMode::PrefixExact ? "prefix_exact"
                                                                               : "cut_back";
        return {std::move(decision), s, branch};
      }
      if (chosen) {
        event("fallback_reuse", "best hash match not reusable — reusing a shorter reusable slot",
              {{"prompt_len", prompt_len},
               {"fallback_slot", std::to_string(chosen->first)},
               {"reuse_len", std::to_string(chosen->second.keep)}});
        auto decision = reuse(slots[chosen->first].entry, chosen->second,
                              "fallback prepare_reuse failed — re-prefill (source slot untouched)", prompt_len);
        const char* branch = decision.entry ? "fallback_reuse" : "deep_clone_err";
        return {std::move(decision), chosen->first, branch};
      }
    }
    event("non_reusable", "matched slot is not a reusable prefix for this prompt — re-prefill",
          {{"prompt_len", prompt_len}, {"block_count", std::to_string(m)}});
    return {Consumed<E>::miss(), 0, "non_reusable"};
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
