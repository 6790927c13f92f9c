#pragma once
// Cuts generated text at the first client stop string, passing text on as soon as it can no
// longer be the start of one and holding back only the shortest necessary tail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::server {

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
