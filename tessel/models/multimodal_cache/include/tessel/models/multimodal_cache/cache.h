#pragma once
// MultimodalCache: encoder outputs kept across requests under a byte budget, keyed by content
// (key.h), evicted least recently used first. One per server process, shared by every loaded
// model and the embedding model. A budget of 0 turns it off: lookups miss and insertions are
// dropped, silently. No cache failure ever fails a request: it degrades to a miss or to not
// storing, with a warn line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/metrics/events.h"
#include "tessel/mlx/array.h"
#include "tessel/models/multimodal_cache/key.h"

namespace tessel::models::multimodal_cache {

// The log target of every cache line; misses are recorded as events only while debug logging is
// on for it.
inline constexpr const char* kLogTarget = "tessel_models::multimodal_cache";
// The budget the serve command uses unless told otherwise (512 MiB).
inline constexpr uint64_t kDefaultBudgetBytes = 536870912;

class MultimodalCache {
 public:
  explicit MultimodalCache(uint64_t budget_bytes) : budget_bytes_(budget_bytes) {}
  MultimodalCache(const MultimodalCache&) = delete;
  MultimodalCache& operator=(const MultimodalCache&) = delete;

  // Where hit, miss and insert events go, and the text of their model_path column.
  void set_recorder(std::shared_ptr<metrics::EventRecorder> recorder, std::string model_tag);

  // A new handle on the entry's array when the entry holds exactly one; a hit refreshes it.
  std::optional<mlx::Array> get(const MmCacheKey& key);
  // New handles on all of the entry's arrays, in insertion order.
  std::optional<std::vector<mlx::Array>> get_many(const MmCacheKey& key);
  // Stores the arrays (the cache takes them) at the stated byte cost, replacing an entry of the
  // same key and evicting least recently used entries to make room. A cost above the budget is
  // not stored and evicts nothing.
  void put_inner(const MmCacheKey& key, std::vector<mlx::Array> arrays, uint64_t bytes);
  void put(const MmCacheKey& key, mlx::Array array, uint64_t bytes);

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t used_bytes() const;
  size_t entry_count() const;

 private:
  friend struct MultimodalCacheTestAccess;

  struct Entry {
    std::vector<mlx::Array> arrays;
    uint64_t bytes = 0;
    uint64_t last_used = 0;
    uint64_t confirm_low = 0;
    uint64_t confirm_high = 0;
  };

  uint64_t next_stamp() { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Shared by get and get_many: clones the entry's arrays under the lock when `accept` allows
  // its array count. Nothing on a miss or a failure (logged by the caller's texts).
  std::optional<std::vector<mlx::Array>> lookup(const MmCacheKey& key, bool single, const char* poisoned_text);
  void emit_event(const char* op, const std::string& notes);

  const uint64_t budget_bytes_;
  std::atomic<uint64_t> clock_{0};

  mutable std::mutex mutex_;
  bool poisoned_ = false;  // an operation failed half-way under the lock; the map is no longer trusted
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t used_bytes_ = 0;

  mutable std::shared_mutex recorder_mutex_;
  std::shared_ptr<metrics::EventRecorder> recorder_;
  std::string model_tag_ = "(unknown)";
};

// The process's one cache as the serve command builds it: the budget (0 turns it off) logged
// at info level, then the recorder attached under the tag "global". A null recorder records
// nothing.
std::shared_ptr<MultimodalCache> make_server_cache(uint64_t budget_bytes,
                                                   std::shared_ptr<metrics::EventRecorder> recorder);

// The cached output for the key, or the computation's output (stored when there is a cache).
// Without a cache the computation always runs; its error is returned and nothing is stored.
Result<mlx::Array> get_or_compute(MultimodalCache* cache, const MmCacheKey& key,
                                  const std::function<Result<mlx::Array>()>& compute);

}  // namespace tessel::models::multimodal_cache
