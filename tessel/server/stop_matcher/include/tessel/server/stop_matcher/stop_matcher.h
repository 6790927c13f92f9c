#pragma once
// Where generated text meets the client's stop strings: the earliest stop in a whole text, and
// a matcher that cuts text arriving in pieces at the first stop string, passing text on as
// soon as it can no longer be the start of one and holding back only the shortest necessary
// tail. Every path that honours stop strings, streamed or blocking, matches them here.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::server {

// A stop string found in a text: where it begins, and which one (pointing into the list).
struct StopHit {
  size_t offset = 0;
  const std::string* stop = nullptr;
};

// The earliest occurrence of any non-empty stop string; on one offset the string listed first
// wins. None without one.
std::optional<StopHit> find_first_stop(std::string_view text, std::span<const std::string> stops);

struct StopPush {
  std::string text;                 // to pass on now (possibly empty)
  std::optional<std::string> stop;  // the stop string found by this push
  bool stopped = false;             // this push stopped the matcher
};

class StopMatcher {
 public:
  // Empty strings are dropped: they would match everywhere.
  explicit StopMatcher(std::vector<std::string> stops);

  StopPush push(std::string_view text);
  // The held text at the end of the answer (empty after a stop).
  std::string take_pending();

  bool has_stops() const { return !stops_.empty(); }
  bool stopped() const { return stopped_; }
  const std::string& pending() const { return pending_; }

 private:
  std::vector<std::string> stops_;
  std::string pending_;
  size_t max_len_ = 0;
  bool stopped_ = false;
};

}  // namespace tessel::server
