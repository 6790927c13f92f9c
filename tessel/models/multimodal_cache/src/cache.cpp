/*
 * Keeps encoder outputs in a map from 64-bit digest to arrays, with a running byte total held
 * within the budget. get and get_many share one lookup that clones handles and renews the entry's
 * use stamp; put wraps its array for put_inner, which replaces, evicts and inserts. One mutex
 * guards the map, the total and the poisoned flag, while a separate shared mutex guards the
 * recorder, and events are sent only after the first is released. get_or_compute ties the two
 * halves together: look up, compute on a miss, store a second handle.
 */
#include "tessel/models/multimodal_cache/cache.h"

#include <limits>

#include "common/lazy_log.h"
#include "common/log.h"

namespace tessel::models::multimodal_cache {
namespace {

using common::LogField;
using common::LogLevel;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Testing against `kMax - b` keeps the check itself from wrapping; the sum stays at the maximum
// instead of coming out small and passing for a cost that fits the budget.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void log(LogLevel level, const char* message, std::vector<LogField> fields = {}) {
  if (!common::log_enabled(level)) return;
  common::log(level, kLogTarget, message, std::move(fields));
}

}  // namespace

void MultimodalCache::set_recorder(std::shared_ptr<metrics::EventRecorder> recorder, std::string model_tag) {
  std::unique_lock lock(recorder_mutex_);
  recorder_ = std::move(recorder);
  model_tag_ = std::move(model_tag);
}

std::shared_ptr<MultimodalCache> make_server_cache(uint64_t budget_bytes,
                                                   std::shared_ptr<metrics::EventRecorder> recorder) {
  auto cache = std::make_shared<MultimodalCache>(budget_bytes);
  log(LogLevel::Info, "multimodal encoder-output cache initialised",
      {LogField::number("mm_cache_bytes", budget_bytes), LogField::boolean("disabled", budget_bytes == 0)});
  // With no recorder the tag stays "(unknown)" as well, and emit_event returns early.
  if (recorder) cache->set_recorder(std::move(recorder), "global");
  return cache;
}

uint64_t MultimodalCache::used_bytes() const {
  std::lock_guard lock(mutex_);
  return used_bytes_;
}

size_t MultimodalCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::vector<mlx::Array>> MultimodalCache::lookup(const MmCacheKey& key, bool single,
                                                               const char* poisoned_text) {
  // Comes before the lock and before any event, which is what keeps a switched-off cache silent.
  if (budget_bytes_ == 0) return std::nullopt;
  std::unique_lock lock(mutex_);
  // Nothing here clears the flag, so once it is set each later lookup misses and each put that
  // reaches the lock is dropped. The lock is released before logging.
  if (poisoned_) {
    lock.unlock();
    log(LogLevel::Warn, poisoned_text);
    return std::nullopt;
  }
  auto it = entries_.find(key.value);
  bool collided = false;
  // The map finds entries by the 64-bit digest alone. If either confirmation half differs, the
  // entry belongs to other content, and it is handled as not found but left in place.
  if (it != entries_.end() && (it->second.confirm_low != key.confirm_low || it->second.confirm_high != key.confirm_high)) {
    collided = true;
    it = entries_.end();
  }
  // For get, an entry with zero or several arrays counts as a miss too, and its use stamp is not
  // renewed.
  if (it == entries_.end() || (single && it->second.arrays.size() != 1)) {
    lock.unlock();
    if (collided) log(LogLevel::Warn, "mm_cache: key confirmation mismatch; treating as miss", {{"key", key.short_hex()}});
    emit_event("mm_cache_miss", "");
    return std::nullopt;
  }
  Entry& entry = it->second;
  std::vector<mlx::Array> out;
  // An exception here must not reach the request, so it becomes a miss and marks the cache
  // poisoned.
  try {
    out.reserve(entry.arrays.size());
  } catch (...) {
    poisoned_ = true;
    return std::nullopt;
  }
  for (const mlx::Array& array : entry.arrays) {
    auto clone = array.try_clone();
    // A failed clone is an ordinary miss: the entry stays, its stamp is unchanged, the cache is
    // not poisoned and no miss event is sent. Only get_many puts the error into the log line.
    if (!clone) {
      lock.unlock();
      std::vector<LogField> fields;
      if (!single) fields.push_back({"error", clone.error().display()});
      log(LogLevel::Warn, "mm_cache: array try_clone failed; treating as miss", std::move(fields));
      return std::nullopt;  // the handles cloned so far go with `out`
    }
    out.push_back(std::move(clone).value());
  }
  // Renewed only once every handle is cloned. The size and count are copied out because `entry`
  // may be erased by another thread as soon as the lock is released.
  entry.last_used = next_stamp();
  const uint64_t bytes = entry.bytes;
  const size_t count = entry.arrays.size();
  lock.unlock();
  COMMON_LOG(LogLevel::Debug, kLogTarget, "mm_cache: hit",
      {{"key", key.short_hex()}, LogField::number("bytes", bytes), LogField::number("arrays", count)});
  emit_event("mm_cache_hit", "bytes=" + std::to_string(bytes));
  return out;
}

std::optional<mlx::Array> MultimodalCache::get(const MmCacheKey& key) {
  auto found = lookup(key, true, "mm_cache: mutex poisoned on get; treating as miss");
  if (!found) return std::nullopt;
  // front() exists because lookup, called with `single` true, returns only entries of exactly one
  // array.
  return std::move(found->front());
}

std::optional<std::vector<mlx::Array>> MultimodalCache::get_many(const MmCacheKey& key) {
  return lookup(key, false, "mm_cache: mutex poisoned on get_many; treating as miss");
}

void MultimodalCache::put(const MmCacheKey& key, mlx::Array array, uint64_t bytes) {
  std::vector<mlx::Array> arrays;
  arrays.push_back(std::move(array));
  put_inner(key, std::move(arrays), bytes);
}

void MultimodalCache::put_inner(const MmCacheKey& key, std::vector<mlx::Array> arrays, uint64_t bytes) {
  if (budget_bytes_ == 0) return;
  // Must come before anything is removed. It also lets the eviction loop finish: a cost within the
  // budget fits once the total has come down to zero.
  if (bytes > budget_bytes_) {
    COMMON_LOG(LogLevel::Debug, kLogTarget, "mm_cache: entry larger than budget; not inserted",
        {{"key", key.short_hex()}, LogField::number("bytes", bytes), LogField::number("budget", budget_bytes_)});
    return;
  }
  const uint64_t stamp = next_stamp();
  // Declared outside the locked block, so the arrays of replaced and evicted entries are destroyed
  // when the function returns and other threads don't wait on that.
  std::vector<std::vector<mlx::Array>> released;  // freed after the lock is let go
  uint64_t used = 0;
  size_t count = 0;
  {
    std::unique_lock lock(mutex_);
    if (poisoned_) {
      lock.unlock();
      log(LogLevel::Warn, "mm_cache: mutex poisoned on put; dropping entry");
      return;
    }
    try {
      // The old entry of the same digest goes first, so its bytes don't count against the new one.
      // With a budget of 200 and two entries of 100, replacing one gives 100 + 100 = 200 and
      // evicts nothing.
      if (auto same = entries_.find(key.value); same != entries_.end()) {
        used_bytes_ = saturating_sub(used_bytes_, same->second.bytes);
        released.push_back(std::move(same->second.arrays));
        entries_.erase(same);
      }
      // Evicts one entry a round, the one with the lowest stamp, found by a scan of the whole map.
      // At budget 300 with three entries of 100, a new 100 makes 400, so one goes and 300 fits.
      while (saturating_add(used_bytes_, bytes) > budget_bytes_) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (victim == entries_.end() || it->second.last_used < victim->second.last_used) victim = it;
        }
        // An empty map has nothing left to give up; without this the erase below would be handed
        // end().
        if (victim == entries_.end()) break;
        used_bytes_ = saturating_sub(used_bytes_, victim->second.bytes);
        // Only the digest is filled in, which is enough because short_hex reads nothing else.
        COMMON_LOG(LogLevel::Debug, kLogTarget, "mm_cache: evict (lru)",
            {{"key", MmCacheKey{victim->first}.short_hex()}, LogField::number("bytes", victim->second.bytes)});
        released.push_back(std::move(victim->second.arrays));
        entries_.erase(victim);
      }
      entries_[key.value] = Entry{std::move(arrays), bytes, stamp, key.confirm_low, key.confirm_high};
      used_bytes_ = saturating_add(used_bytes_, bytes);
    } catch (...) {
      poisoned_ = true;
      lock.unlock();
      log(LogLevel::Warn, "mm_cache: mutex poisoned on put; dropping entry");
      return;
    }
    used = used_bytes_;
    count = entries_.size();
  }
  COMMON_LOG(LogLevel::Debug, kLogTarget, "mm_cache: insert",
      {{"key", key.short_hex()}, LogField::number("bytes", bytes), LogField::number("used", used),
       LogField::number("entries", count)});
  emit_event("mm_cache_insert", "bytes=" + std::to_string(bytes));
}

void MultimodalCache::emit_event(const char* op, const std::string& notes) {
  // Misses are recorded only under debug logging; hits and inserts go through at any level.
  if (std::string_view(op) == "mm_cache_miss" && !common::log_event_enabled(LogLevel::Debug, kLogTarget)) return;
  // Shared, so several threads can emit at once while set_recorder waits for them and swaps
  // recorder and tag together.
  std::shared_lock lock(recorder_mutex_);
  if (!recorder_) return;
  auto recorded = recorder_->record({model_tag_, "", "mm_cache", op, "count", notes, 1.0});
  if (!recorded) {
    log(LogLevel::Warn, "mm_cache: event emit failed", {{"error", recorded.error().message()}, {"op", op}});
  }
}

// No lock is held while `compute` runs, so two callers that miss on the same key both compute, and
// the later put replaces the earlier entry. Once there is an output, a failure to size or clone it
// costs only the caching: the caller still gets it.
Result<mlx::Array> get_or_compute(MultimodalCache* cache, const MmCacheKey& key,
                                  const std::function<Result<mlx::Array>()>& compute) {
  if (cache == nullptr) return compute();
  if (auto hit = cache->get(key)) return std::move(*hit);
  // On an error TRY returns it from here, before anything is stored.
  mlx::Array output = TRY(compute());
  auto bytes = array_byte_size(output);
  if (!bytes) {
    log(LogLevel::Warn, "mm_cache: array_byte_size failed; not caching",
        {{"error", bytes.error().display()}, {"key", key.short_hex()}});
    return output;
  }
  // put takes its array over, so the cache gets a second handle and the caller keeps the first.
  auto second = output.try_clone();
  if (!second) {
    log(LogLevel::Warn, "mm_cache: try_clone on insert failed; not caching", {{"key", key.short_hex()}});
    return output;
  }
  cache->put(key, std::move(second).value(), *bytes);
  return output;
}

}  // namespace tessel::models::multimodal_cache
