#pragma once
// The conversations a client names with "x-session-id", most recently used first out of reach
// of eviction. The server keeps one cache behind a mutex; a request with the header touches
// its session there before it is generated.
//
// The cache holds at most as many sessions as the model's prompt cache has slots, so every
// session the server claims to keep can have its prompt snapshot resident at once. The prompt
// cache's own slot count never follows the session count: it is the server's setting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessel::server {

struct SessionKey {
  std::string model_id;
  std::string session_id;

  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

struct SessionKeyHash {
  size_t operator()(const SessionKey& key) const;
};

class SessionCache {
 public:
  static constexpr size_t kDefaultMaxSessions = 64;

  // Capacity min(max_sessions, prompt_cache_slots); a capacity of 0 still holds the latest
  // session alone.
  SessionCache(size_t max_sessions, uint64_t prompt_cache_slots);

  // Records a use of the session: true when it was held already, false when it is new (the
  // least recently used session makes room when the cache is full).
  bool touch(SessionKey key);

  // Forgets every session of the model (it was unloaded); returns how many there were.
  size_t remove_model(std::string_view model_id);

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  // Last use: the monotonic instant, then the order of touches, so two touches within one
  // clock tick are still told apart.
  struct LastUse {
    std::chrono::steady_clock::time_point at;
    uint64_t sequence = 0;
  };

  void evict_oldest();

  std::unordered_map<SessionKey, LastUse, SessionKeyHash> entries_;
  size_t capacity_;
  uint64_t next_sequence_ = 0;
};

// True when a header value names a session: tab and bytes 0x20 to 0x7E only (possibly empty).
bool is_session_id(std::string_view value);

}  // namespace tessel::server
