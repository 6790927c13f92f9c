/*
 * Keeps a bounded set of sessions in a hash map, each stamped with its last use, and finds the one
 * to evict by scanning those stamps. touch makes room before it inserts, and restamps a session
 * already held. Nothing here locks, so calls on one cache must be serialized by its owner.
 */
#include "tessel/server/session_cache/session_cache.h"

#include <algorithm>
#include <functional>

#include "common/lazy_log.h"
#include "common/log.h"

namespace tessel::server {

size_t SessionKeyHash::operator()(const SessionKey& key) const {
  const size_t a = std::hash<std::string>{}(key.model_id);
  const size_t b = std::hash<std::string>{}(key.session_id);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

SessionCache::SessionCache(size_t max_sessions, uint64_t prompt_cache_slots)
    : capacity_(static_cast<size_t>(std::min<uint64_t>(max_sessions, prompt_cache_slots))) {}

void SessionCache::evict_oldest() {
  // Needs a non-empty map, since erasing end() is undefined; touch checks that before calling.
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const LastUse& a = it->second;
    const LastUse& b = oldest->second;
    if (a.at < b.at || (a.at == b.at && a.sequence < b.sequence)) oldest = it;
  }
  COMMON_LOG(common::LogLevel::Debug, "tessel_server::session_cache", "SessionCache: evicted oldest session (LRU)",
             {{"evicted_session", oldest->first.session_id}, {"model_id", oldest->first.model_id}});
  entries_.erase(oldest);
}

bool SessionCache::touch(SessionKey key) {
  // A held key skips eviction. With capacity 0 the first touch finds the map empty and inserts,
  // and the next new key replaces that session.
  if (!entries_.empty() && entries_.size() >= capacity_ && !entries_.contains(key)) evict_oldest();
  const LastUse now{std::chrono::steady_clock::now(), next_sequence_++};
  // try_emplace leaves an existing stamp as it was, hence the explicit update after it.
  auto [it, inserted] = entries_.try_emplace(std::move(key), now);
  if (!inserted) it->second = now;
  return !inserted;
}

size_t SessionCache::remove_model(std::string_view model_id) {
  return std::erase_if(entries_, [&](const auto& entry) { return entry.first.model_id == model_id; });
}

bool is_session_id(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace tessel::server
