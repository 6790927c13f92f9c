#pragma once
// The prompt cache of one model family: post-prefill KV snapshots of recent prompts, found by
// the chained hashes of the prompt's full 256-token blocks, admitted under a slot limit and a
// RAM cap with least-recently-used eviction. Not locked itself: the family's holder
// (ArchPromptCache) runs every operation under its mutex.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/prefix_index/prefix_index.h"
#include "tessel/models/prompt_cache/prompt_cache_entry.h"
#include "tessel/models/prompt_cache/prompt_cache_hooks.h"

namespace tessel::models {

inline constexpr uint64_t kDefaultRamCapBytes = 2ULL << 30;
inline constexpr const char* kPromptCacheTarget = "tessel_models::prompt_cache";

// What the lookups decided: a hit is a lookup that reused a snapshot (whole or a prefix of it),
// a miss one that prefilled the whole prompt, whatever the hashes matched on the way.
struct PromptCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t bytes = 0;  // filled by stats(): resident bytes of all slots
  uint64_t block_hits = 0;    // full 256-token blocks of the prompts that a reuse skipped
  uint64_t block_misses = 0;  // the prompts' other full blocks
  uint64_t partial_hits = 0;  // hits that left part of the prompt to prefill
  uint64_t ssd_hits = 0;      // snapshots read back from the SSD tier and admitted
  uint64_t max_bytes = 0;     // filled by stats(): the RAM cap the slots stay under
};

// The process-wide RAM cap, installed once before any cache exists; gib absent, negative or
// not finite gives 2 GiB.
void install_ram_cap(std::optional<double> gib);
std::optional<uint64_t> installed_ram_cap();
uint64_t resolve_ram_cap_bytes(std::optional<double> gib);

// Hash seed of a run: snapshots made under another cache type or SSD layout are not found.
inline uint64_t prompt_cache_seed(uint64_t layout_key, uint64_t cache_key_salt) {
  return kFnvOffsetBasis ^ layout_key ^ cache_key_salt;
}

// The model identity every entry carries: FNV-1a of the model id (or weights signature).
uint64_t model_identity_key(std::string_view model_id);

struct PrefixHit {
  size_t slot_index = 0;
  uint64_t matched_blocks = 0;
};

template <PromptCacheEntry E>
class PromptCache {
 public:
  // A new empty store under the process-wide RAM cap and index kind.
  explicit PromptCache(size_t requested_slots)
      : PromptCache(requested_slots, installed_ram_cap().value_or(kDefaultRamCapBytes),
                    installed_prefix_index_kind().value_or(PrefixIndexKind::Linear)) {}

  PromptCache(size_t requested_slots, uint64_t max_bytes, PrefixIndexKind kind)
      : max_slots_(std::max<size_t>(requested_slots, 1)),
        max_bytes_(max_bytes),
        index_(kind == PrefixIndexKind::Radix ? std::unique_ptr<PrefixIndex>(std::make_unique<RadixTree>())
                                              : std::unique_ptr<PrefixIndex>(std::make_unique<LinearScan>())),
        use_radix_(kind == PrefixIndexKind::Radix) {
    slots_.reserve(max_slots_);
  }

  size_t max_slots() const { return max_slots_; }
  uint64_t max_bytes() const { return max_bytes_; }
  const std::vector<Slot<E>>& slots() const { return slots_; }
  const PrefixIndex& index() const { return *index_; }
  bool has_hydrate_source() const { return hydrate_source_ != nullptr; }
  void set_spill_sink(std::unique_ptr<SpillSink<E>> sink) { spill_sink_ = std::move(sink); }
  void set_hydrate_source(std::unique_ptr<SsdHydrate<E>> source) { hydrate_source_ = std::move(source); }

  uint64_t total_bytes() const {
    uint64_t total = 0;
    for (const auto& s : slots_) total += s.entry.resident_bytes();
    return total;
  }

  PromptCacheStats stats() const {
    PromptCacheStats out = stats_;
    out.bytes = total_bytes();
    out.max_bytes = max_bytes_;
    return out;
  }

  // The slot of this model sharing the longest leading run of blocks with the prompt. Changes
  // nothing: the decision that follows records what it made of the match (record_lookup).
  std::optional<PrefixHit> find_best_prefix(std::span<const uint32_t> tokens, uint64_t seed, uint64_t model_key) {
    const auto hashes = chained_block_hashes_seeded(tokens, seed);
    std::optional<PrefixHit> hit;
    bool scan = true;
    if (use_radix_) {
      scan = false;
      if (const auto m = index_->match_best(hashes, model_key)) {
        const auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.slot_uid == m->slot_id; });
        if (it != slots_.end()) {
          hit = PrefixHit{static_cast<size_t>(it - slots_.begin()), m->matched_blocks};
        } else {
          common::log(common::LogLevel::Warn, kPromptCacheTarget,
                      "radix returned a stale slot_uid; falling back to linear scan",
                      {{"slot_uid", std::to_string(m->slot_id)}});
          scan = true;
        }
      }
    }
    if (scan) {
      uint64_t best_run = 0;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].entry.model_key() != model_key) continue;
        const uint64_t run = common_run(slots_[i].entry.block_hashes(), hashes);
        if (run > best_run) {
          best_run = run;
          hit = PrefixHit{i, run};
        }
      }
    }
    return hit;
  }

  // One lookup's outcome for a prompt of `prompt_len` tokens: the slot that served it (it becomes
  // the most recently used) with the tokens reused, or none for a miss.
  void record_lookup(std::optional<size_t> served, uint64_t reused, uint64_t prompt_len) {
    const uint64_t blocks = prompt_len / kBlockTokens;
    if (!served) {
      stats_.misses += 1;
      stats_.block_misses += blocks;
      return;
    }
    clock_ += 1;
    slots_[*served].last_used = clock_;
    const uint64_t skipped = std::min(reused / kBlockTokens, blocks);
    stats_.hits += 1;
    stats_.block_hits += skipped;
    stats_.block_misses += blocks - skipped;
    if (reused < prompt_len) stats_.partial_hits += 1;
  }

  // Whether the family's decision cuts snapshots back (see push).
  void set_cuts_back(bool on) { cuts_back_ = on; }

  // Admits a snapshot, evicting least-recently-used slots for room and count. A slot whose prompt
  // the new one's begins with (same model and cache type) goes first: in a chat, a turn's prompt
  // does not come back once the next turn is sent, and where snapshots are cut back the new one
  // serves every prompt the old one served, to as many tokens but the last few of its own prompt.
  // `cut_from`: the slot (by uid) the run resumed from cut back to where the two prompts part; it
  // goes too, on the same terms. A chat client that keeps a context block just before the last
  // user message parts each turn from the one before a little before its end: the old tail past
  // the cut is the turn the conversation left behind, and the new snapshot serves every prefix
  // up to the cut.
  // False when the snapshot can never be found (no full block) or alone exceeds the RAM cap.
  bool push(E entry, std::optional<uint64_t> cut_from = std::nullopt) {
    if (std::span<const uint64_t>(entry.block_hashes()).empty()) {
      COMMON_LOG(common::LogLevel::Debug, kPromptCacheTarget,
                 "prompt cache: snapshot shorter than one block — not admitted",
                 {{"prompt_len", std::to_string(std::span<const uint32_t>(entry.tokens()).size())}});
      return false;
    }
    const uint64_t bytes = entry.resident_bytes();
    if (bytes > max_bytes_) {
      common::log(common::LogLevel::Warn, kPromptCacheTarget,
                  "prompt cache: snapshot KV exceeds RAM cap — not admitted; raise --prompt-cache-ram-gb to cache "
                  "this context",
                  {{"entry_bytes", std::to_string(bytes)},
                   {"max_bytes", std::to_string(max_bytes_)},
                   {"n_slots", std::to_string(slots_.size())}});
      return false;
    }
    for (size_t i = slots_.size(); i-- > 0;) {
      if (superseded_by(slots_[i], entry, cut_from)) evict(i);
    }
    uint64_t total = total_bytes();
    while (bytes + total > max_bytes_ && !slots_.empty()) total -= evict(lru_slot_index());
    if (slots_.size() >= max_slots_) evict(lru_slot_index());
    clock_ += 1;
    next_uid_ += 1;
    index_->insert(entry.block_hashes(), entry.model_key(), next_uid_);
    slots_.push_back(Slot<E>{std::move(entry), clock_, next_uid_});
    return true;
  }

  // On a RAM miss: asks the SSD source for the longest stored prefix within the prompt's first
  // `searched_len` tokens, admits it and looks up again. Every failure, and a rebuild that cannot
  // serve, ends as a miss; an admitted rebuild counts as an SSD hit.
  std::optional<PrefixHit> hydrate_from_ssd(std::span<const uint32_t> tokens, uint64_t seed, uint64_t model_key,
                                            size_t searched_len = SIZE_MAX) {
    if (!hydrate_source_) return std::nullopt;
    auto source = std::move(hydrate_source_);
    auto found = source->hydrate(tokens.first(std::min(searched_len, tokens.size())));
    hydrate_source_ = std::move(source);
    if (!found.ok()) {
      common::log(common::LogLevel::Warn, kPromptCacheTarget, "ssd-hydrate: source error, treating as miss",
                  {{"error", found.error().display()}});
      return std::nullopt;
    }
    if (!found->has_value()) return std::nullopt;
    // A rebuild missing some layer's keys or values could never serve: admitting it would evict
    // a snapshot that can and count a hit for a prompt that is prefilled afresh anyway.
    if ((**found).has_payload_less_layer()) {
      COMMON_LOG(common::LogLevel::Debug, kPromptCacheTarget,
                 "ssd-hydrate: block read back holds a layer without its keys or values — treating as miss",
                 {{"prompt_len", std::to_string(tokens.size())}});
      return std::nullopt;
    }
    if (!push(std::move(**found))) {
      COMMON_LOG(common::LogLevel::Debug, kPromptCacheTarget,
                 "ssd-hydrate: reconstructed block exceeds RAM cap — treating as miss",
                 {{"prompt_len", std::to_string(tokens.size())}});
      return std::nullopt;
    }
    stats_.ssd_hits += 1;
    return find_best_prefix(tokens, seed, model_key);
  }

  // The process is stopping: offers every snapshot made in this run to the sink, most recently
  // used first (the likeliest to return, and the first written if time runs out), keeping them
  // all. Snapshots read back from disk are there already. How many were offered.
  size_t spill_resident() {
    if (!spill_sink_) return 0;
    std::vector<const Slot<E>*> order;
    for (const auto& s : slots_)
      if (!s.entry.is_hydrated()) order.push_back(&s);
    std::sort(order.begin(), order.end(), [](const Slot<E>* a, const Slot<E>* b) { return a->last_used > b->last_used; });
    for (const Slot<E>* s : order) spill_sink_->spill_at_stop(*s);
    return order.size();
  }

  // Whether everything offered to the sink is written by the deadline (true without a sink).
  bool wait_spilled(std::chrono::steady_clock::time_point deadline) {
    return !spill_sink_ || spill_sink_->wait_written(deadline);
  }

  // Changes the slot limit (at least 1), evicting least-recently-used slots down to it; the
  // most recently used snapshots stay.
  void resize(size_t requested_slots) {
    max_slots_ = std::max<size_t>(requested_slots, 1);
    while (slots_.size() > max_slots_) evict(lru_slot_index());
    slots_.reserve(max_slots_);
  }

  // Drops a slot that must not be reused (cache-type mismatch); it is not offered to the sink.
  void remove_without_spill(size_t slot_index) {
    auto slot = take(slot_index);
    stats_.evictions += 1;
  }

  // Drops, without offering them to the sink, the slots `drop` picks.
  template <class Pred>
  void remove_without_spill_if(Pred&& drop) {
    for (size_t i = slots_.size(); i-- > 0;) {
      if (drop(slots_[i].entry)) remove_without_spill(i);
    }
  }

  size_t lru_slot_index() const {
    size_t best = 0;
    for (size_t i = 1; i < slots_.size(); ++i) {
      if (slots_[i].last_used < slots_[best].last_used) best = i;
    }
    return best;
  }

 private:
  // Whether `old` is not worth its memory once `made` is in: a snapshot of the same model and
  // cache type whose prompt the new one's begins with, or the one the run that made it was cut
  // back from (only where snapshots are cut back). Where snapshots are cut back, only when the
  // new one can be cut back wherever the old one resumes: a ring that has filled its window
  // cannot, and the old one stays for the prompts that part from the new one earlier.
  bool superseded_by(const Slot<E>& slot, const E& made, std::optional<uint64_t> cut_from) const {
    const E& old = slot.entry;
    if (cuts_back_ && (!made.all_layers_truncatable() || (old.resumes_anywhere() && !made.resumes_anywhere())))
      return false;
    if (old.model_key() != made.model_key() || old.kv_quant() != made.kv_quant()) return false;
    if (cuts_back_ && cut_from == slot.slot_uid) return true;
    const std::span<const uint32_t> a = old.tokens(), b = made.tokens();
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

  static uint64_t common_run(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    const size_t n = std::min(a.size(), b.size());
    size_t run = 0;
    while (run < n && a[run] == b[run]) ++run;
    return run;
  }

  // Removes a slot from the list (the last slot takes its place) and from the index. Another
  // slot with the identical chain and model is registered again, so the index keeps finding it.
  Slot<E> take(size_t slot_index) {
    Slot<E> slot = std::move(slots_[slot_index]);
    if (slot_index + 1 != slots_.size()) slots_[slot_index] = std::move(slots_.back());
    slots_.pop_back();
    const std::span<const uint64_t> chain = slot.entry.block_hashes();
    const uint64_t model_key = slot.entry.model_key();
    index_->remove(chain, model_key, slot.slot_uid);
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
      const std::span<const uint64_t> other = it->entry.block_hashes();
      if (it->entry.model_key() == model_key && std::ranges::equal(other, chain)) {
        index_->insert(other, model_key, it->slot_uid);
        break;
      }
    }
    return slot;
  }

  uint64_t evict(size_t slot_index) {
    auto slot = take(slot_index);
    const uint64_t bytes = slot.entry.resident_bytes();
    if (spill_sink_) spill_sink_->spill(slot);
    stats_.evictions += 1;
    return bytes;
  }

  std::vector<Slot<E>> slots_;
  size_t max_slots_;
  uint64_t max_bytes_;
  std::unique_ptr<PrefixIndex> index_;
  uint64_t clock_ = 0;
  PromptCacheStats stats_;
  std::unique_ptr<SpillSink<E>> spill_sink_;
  std::unique_ptr<SsdHydrate<E>> hydrate_source_;
  uint64_t next_uid_ = 0;
  bool use_radix_;
  bool cuts_back_ = false;
};

}  // namespace tessel::models
