#include "halyard/phonelink/wire/line_framer.h"

#include <cstring>

namespace halyard::wire {

std::vector<std::string_view> LineFramer::feed(std::string_view bytes) {
  std::vector<std::string_view> lines;
  // Drop what was returned before growing, but only when it is most of the buffer, so each
  // byte is moved a bounded number of times.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
  while (scanned_ < buffer_.size()) {
    const void* found = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
    if (!found) {
      scanned_ = buffer_.size();
      break;
    }
    const size_t end = static_cast<const char*>(found) - buffer_.data();
    lines.emplace_back(buffer_.data() + start_, end - start_);
    start_ = end + 1;
    scanned_ = start_;
  }
  return lines;
}

}  // namespace halyard::wire
