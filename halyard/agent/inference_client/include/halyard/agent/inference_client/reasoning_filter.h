#pragma once
// The reasoning channel of some models opens with the marker "thought" and a line feed, which
// is never shown. The filter holds reasoning back only while it could still turn out to be that
// marker, then hands on everything after it; a "thought" later in the text is ordinary text.

#include <cstddef>
#include <string>
#include <string_view>

namespace halyard {

class ReasoningFilter {
 public:
  static constexpr std::string_view kMarker = "thought\n";

  // Takes the next piece of reasoning; returns the text to hand on now (empty: nothing yet).
  std::string feed(std::string_view piece);

  // All the reasoning received after the marker; empty while it is still undecided.
  std::string_view text() const;
  bool undecided() const { return undecided_; }

 private:
  std::string buffer_;     // every piece received
  size_t delivered_ = 0;   // bytes handed on, after the marker
  size_t skip_ = 0;        // bytes of marker at the start of buffer_: 0 or 8
  bool undecided_ = true;  // buffer_ may still become the marker
};

}  // namespace halyard
