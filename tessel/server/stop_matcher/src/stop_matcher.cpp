/*
 * Finds stop strings in whole texts and in text that arrives in pieces. push adds each piece to
 * the held tail, searches the whole of it, and then keeps back just the part that could still grow
 * into a stop. After a stop, further pushes yield nothing.
 */
#include "tessel/server/stop_matcher/stop_matcher.h"

#include <algorithm>

#include "common/utf8.h"

namespace tessel::server {

std::optional<StopHit> find_first_stop(std::string_view text, std::span<const std::string> stops) {
  std::optional<StopHit> best;
  for (const auto& stop : stops) {
    if (stop.empty()) continue;
    const size_t at = text.find(stop);
    if (at == std::string_view::npos) continue;
    // Strictly less, so on equal offsets the stop listed first stays.
    if (!best || at < best->offset) best = StopHit{at, &stop};
  }
  return best;
}

StopMatcher::StopMatcher(std::vector<std::string> stops) {
  for (auto& s : stops) {
    if (s.empty()) continue;
    max_len_ = std::max(max_len_, s.size());
    stops_.push_back(std::move(s));
  }
}

StopPush StopMatcher::push(std::string_view text) {
  if (stopped_) return {};
  if (stops_.empty()) return {std::string(text), std::nullopt, false};
  pending_.append(text);

  if (auto hit = find_first_stop(pending_, stops_)) {
    StopPush out{pending_.substr(0, hit->offset), *hit->stop, true};
    pending_.clear();
    stopped_ = true;
    return out;
  }

  const size_t n = pending_.size();
  size_t k = n;
  // max_len_ is at least 1 here, so the subtraction can't wrap. With "<end>" and "a <en", start
  // goes from 1 to 2, where "<en" is a prefix, and "a " is passed on.
  for (size_t start = n > max_len_ - 1 ? n - (max_len_ - 1) : 0; start < n; ++start) {
    if (common::is_utf8_continuation(static_cast<unsigned char>(pending_[start]))) continue;  // inside a character
    std::string_view tail(pending_.data() + start, n - start);
    bool is_prefix = std::any_of(stops_.begin(), stops_.end(), [&](const std::string& s) {
      return s.size() >= tail.size() && std::string_view(s).substr(0, tail.size()) == tail;
    });
    if (is_prefix) {
      k = start;
      break;
    }
  }
  StopPush out{pending_.substr(0, k), std::nullopt, false};
  pending_.erase(0, k);
  return out;
}

std::string StopMatcher::take_pending() {
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

}  // namespace tessel::server
