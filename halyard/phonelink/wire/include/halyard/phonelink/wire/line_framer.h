#pragma once
// Splits a byte stream into lines at each line feed (0x0A). Only the line feed ends a line: a
// carriage return before it stays in the line, and an empty line is returned as such. A line
// may arrive in any number of pieces; the framer scans each byte once, so a picture of many
// megabytes sent in 64 KiB reads costs no rescans.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halyard::wire {

class LineFramer {
 public:
  // The complete lines (without their line feed) the new bytes finish, in order; the rest waits.
  // The lines are views into the framer, valid until the next feed(): a line of megabytes is
  // handled where it lies instead of being copied out first.
  std::vector<std::string_view> feed(std::string_view bytes);
  // Bytes held while waiting for a line feed.
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;    // the waiting line begins here; what is before it was returned
  size_t scanned_ = 0;  // no line feed at or after start_ before this offset
};

}  // namespace halyard::wire
