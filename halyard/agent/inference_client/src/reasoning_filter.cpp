#include "halyard/agent/inference_client/reasoning_filter.h"

namespace halyard {

// Positions are kept in bytes. The marker is plain ASCII, so a byte count past it agrees with a
// character count, and a combining mark that arrives in a later piece than its letter is still
// handed on (counted in characters it would merge into the letter already given and be lost).
std::string ReasoningFilter::feed(std::string_view piece) {
  buffer_.append(piece);
  if (undecided_) {
    if (buffer_.starts_with(kMarker)) {
      skip_ = kMarker.size();
    } else if (kMarker.starts_with(buffer_)) {
      return {};
    } else {
      skip_ = 0;
    }
    undecided_ = false;
  }
  const size_t available = buffer_.size() - skip_;
  if (delivered_ >= available) return {};
  std::string out = buffer_.substr(skip_ + delivered_);
  delivered_ = available;
  return out;
}

std::string_view ReasoningFilter::text() const {
  if (undecided_) return {};
  return std::string_view(buffer_).substr(skip_);
}

}  // namespace halyard
